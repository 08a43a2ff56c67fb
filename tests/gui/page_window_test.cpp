// The launcher's real window, driven through WebKitWebDriver under Xvfb against the demo
// services: the catalogue shows, Play walks the whole road (sign-in, Java, game, sync, launch),
// a failing step shows its text with Retry and Retry finishes the road, the game runs and exits,
// and a restart remembers the account and the installed game. Screenshots of the main screens
// land in the build folder (gui-screenshots/).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "demo_services.hpp"
#include "support/invoke.hpp"
#include "support/desktop_session.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ostrel::test::TempDir;
using ostrel::test::Desktop;
using ostrel::test::WebDriver;

const std::filesystem::path kShots = std::filesystem::path(OSTREL_BUILD_DIR) / "gui-screenshots";

class PageWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ostrel::test::require_desktop(desktop);
        if (desktop == nullptr) return;
        ASSERT_TRUE(std::filesystem::exists(OSTREL_LAUNCHER_PATH)) << "the desktop program is not built";

        ostrel::demo::DemoOptions options;
        options.files = OSTREL_DEMO_FILES;
        options.assets = OSTREL_DEMO_ASSETS;
        options.launcher_version = 2.2;  // newer than the program: the update banner shows
        services = std::make_unique<ostrel::demo::DemoServices>(options);
        ASSERT_EQ(services->start(), "");
        install = data.path() + "/Games";
        ASSERT_EQ(ostrel::demo::write_demo_state(data.path(), *services, install), "");
        // English texts, whatever the machine's language.
        state_file = data.path() + "/com.ostrel.launcher/state.json";
        auto state = json::parse(ostrel::test::read_file(state_file));
        state["settings"]["language"] = "en";
        ostrel::test::write_file(state_file, state.dump(2));

        // The driver passes its environment on to the program.
        env = desktop->env(home.path());
        for (const auto& [name, value] : services->environment()) env[name] = value;
        env["XDG_DATA_HOME"] = data.path();
        ::chmod(runtime.path().c_str(), 0700);
        env["XDG_RUNTIME_DIR"] = runtime.path();
        env["OSTREL_DEMO_GAME_SECONDS"] = "3";
        env["TMPDIR"] = data.path();  // where the update download lands
        std::filesystem::create_directories(kShots);
    }

    std::unique_ptr<WebDriver> open() {
        auto s = std::make_unique<WebDriver>(OSTREL_LAUNCHER_PATH, std::vector<std::string>{"--automation"}, env);
        EXPECT_TRUE(s->ok()) << s->error();
        if (!s->ok()) s.reset();
        return s;
    }

    void shot(WebDriver& s, const std::string& name) {
        auto png = s.screenshot_png();
        EXPECT_TRUE(png.starts_with("\x89PNG")) << name << ": " << s.error();
        ostrel::test::write_file((kShots / (name + ".png")).string(), png);
    }

    static std::string text_of(WebDriver& s, const std::string& css) {
        auto v = s.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", json::array({css}));
        return v.is_string() ? v.get<std::string>() : std::string{};
    }

    static std::string exists(const std::string& css) { return "return !!document.querySelector('" + css + "');"; }

    Desktop* desktop = nullptr;
    std::unique_ptr<ostrel::demo::DemoServices> services;
    TempDir home, data, runtime;
    ostrel::test::Env env;
    // The commands of the play road the program does not know.
    static std::string missing_road_commands() {
        std::string missing;
        for (const char* name : {"ms_auth_start", "validate_token", "ms_auth_refresh", "fetch_player_head", "ensure_java",
                                 "install_minecraft", "install_fabric", "launch_minecraft", "save_running_game",
                                 "monitor_running_game", "get_running_games", "check_process_alive", "remove_running_game"}) {
            auto out = ostrel::test::run_invoke({name, "{}"});
            if (out.out.find(std::string("Command ") + name + " not found") != std::string::npos) missing += std::string(missing.empty() ? "" : ", ") + name;
        }
        return missing;
    }

    std::string install;
    std::string state_file;
};

TEST_F(PageWindowTest, ShowsTheCatalogueNewsAndSettingsAndFollowsTheChosenLanguage) {
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << s->error();
    EXPECT_EQ(text_of(*s, "#game-name"), "Sky Islands");
    EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('img')].some(i => i.complete && i.naturalWidth > 0);", 60s))
        << "no picture drawn";
    EXPECT_TRUE(s->wait_for("return document.querySelectorAll('.card').length === 2;"));
    EXPECT_EQ(text_of(*s, "#bell .badge"), "2");
    // Automatic update is on: the newer version is downloaded and offered for a restart.
    EXPECT_TRUE(s->wait_for("return document.querySelector('#update-banner button')?.textContent === 'Restart to update';", 30s))
        << text_of(*s, "#update-banner");

    // The second game, its two modes and its whitelist mark.
    s->click("[data-game=fabric-frontier]");
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[role=tab]').length === 2;"));
    EXPECT_EQ(text_of(*s, ".whitelist"), "Whitelist required");
    EXPECT_TRUE(s->wait_for(exists("#play:not([disabled])")));

    // Notifications: opening the bell reads them.
    s->click("#bell");
    ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.notif').length === 2;"));
    EXPECT_FALSE(s->execute("return !!document.querySelector('#bell .badge');").get<bool>());
    shot(*s, "01-catalogue");
    s->click("#bell");

    // Settings: choose Japanese and save; the page and the saved state follow.
    s->click("#open-settings");
    ASSERT_TRUE(s->wait_for("return document.querySelector('dialog.settings')?.open === true;"));
    EXPECT_EQ(s->execute("return document.querySelector('#set-api').value;"), services->base_url() + "/api");
    s->execute("const sel = document.querySelector('#set-lang'); sel.value = 'ja';"
               "sel.dispatchEvent(new Event('change', {bubbles: true}));");
    shot(*s, "02-settings");
    s->click("#settings-save");
    ASSERT_TRUE(s->wait_for("return document.documentElement.lang === 'ja';"));
    EXPECT_TRUE(s->wait_for("return document.querySelector('#game-name')?.textContent === 'ファブリック・フロンティア';"));
    EXPECT_TRUE(s->wait_for(
        "return document.querySelector('#play')?.textContent === 'プレイ';"));
    ostrel::test::eventually([&] { return json::parse(ostrel::test::read_file(state_file))["settings"]["language"] == "ja"; },
                             60s, 100ms);
    EXPECT_EQ(json::parse(ostrel::test::read_file(state_file))["settings"]["language"], "ja");
    shot(*s, "03-japanese");
}

TEST_F(PageWindowTest, PlaysTheWholeRoadRetriesAFailedStepAndRemembersItAfterARestart) {
    ASSERT_EQ(missing_road_commands(), "") << "commands of the road are not registered";
    {
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << s->error();
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"))) << "no version to play";

        // The version's file manifest fails once: the road stops at the sync with the text.
        services->fail("/api/versions/101/manifest", 1);
        s->click("#play");
        ASSERT_TRUE(s->wait_for(exists("#play-failure"), 120s)) << text_of(*s, ".play-area");
        EXPECT_NE(text_of(*s, "#play-failure").find("error decoding response body"), std::string::npos)
            << text_of(*s, "#play-failure");
        EXPECT_TRUE(s->wait_for(exists("#account-chip"), 30s)) << "signed in on the way";
        shot(*s, "04-failed-step");

        s->click("#retry");
        ASSERT_TRUE(s->wait_for(exists("#running"), 120s)) << text_of(*s, ".play-area");
        shot(*s, "05-running");
        EXPECT_TRUE(std::filesystem::exists(install + "/sky-islands/config/ostrel-demo.properties"));

        // The demo game exits by itself after a few seconds.
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"), 60s)) << text_of(*s, ".play-area");
        EXPECT_NE(ostrel::test::read_file(install + "/sky-islands/ostrel-demo-run.txt").find("--username DemoPlayer"),
                  std::string::npos);
        s->quit();
    }

    auto saved = json::parse(ostrel::test::read_file(data.path() + "/com.ostrel.launcher/state.json"));
    ASSERT_EQ(saved["installed_games"].size(), 1u);
    EXPECT_EQ(saved["installed_games"][0]["game_id"], "sky-islands");
    EXPECT_EQ(saved["account"]["username"], "DemoPlayer");
    EXPECT_EQ(saved["account"]["access_token"], "");  // stored only encrypted

    const int sign_ins = services->request_count("/oauth20_authorize.srf");
    {
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for(exists("#account-chip"), 30s)) << "the account was not remembered";
        ASSERT_TRUE(s->wait_for(exists(".installed"), 30s));
        EXPECT_NE(text_of(*s, ".installed").find("1.2.0"), std::string::npos);
        EXPECT_NE(text_of(*s, "#account-chip").find("DemoPlayer"), std::string::npos);
        shot(*s, "06-after-restart");

        // The Fabric game: its own road, with the loader installed after the game.
        s->click("[data-game=fabric-frontier]");
        ASSERT_TRUE(s->wait_for("return document.querySelector('#game-name')?.textContent === 'Fabric Frontier';"));
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])")));
        s->click("#play");
        ASSERT_TRUE(s->wait_for(exists("#running"), 120s)) << text_of(*s, ".play-area");
        shot(*s, "07-fabric-running");
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"), 60s)) << "the game did not end";
        s->quit();
    }
    EXPECT_EQ(services->request_count("/oauth20_authorize.srf"), sign_ins) << "signed in again after the restart";
    auto run = ostrel::test::read_file(install + "/fabric-frontier/ostrel-demo-run.txt");
    EXPECT_TRUE(run.starts_with("fabric ")) << run;
    EXPECT_NE(run.find("--username DemoPlayer"), std::string::npos) << run;
}

}  // namespace
