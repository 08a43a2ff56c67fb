// The launcher's real window, driven through WebKitWebDriver under Xvfb against the demo
// services: the catalogue shows, Play walks the whole road (sign-in, Java, game, sync, launch),
// a failing step shows its text with Retry and Retry finishes the road, the game runs and exits,
// and a restart remembers the account and the installed game. Screenshots of the main screens
// land in the build folder (gui-screenshots/).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "demo_services.hpp"
#include "support/invoke.hpp"
#include "support/webdriver.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ostrel::test::TempDir;
using ostrel::test::VirtualDisplay;
using ostrel::test::WebDriverSession;

const std::filesystem::path kShots = std::filesystem::path(OSTREL_BUILD_DIR) / "gui-screenshots";

class PageWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(OSTREL_LAUNCHER_PATH)) GTEST_SKIP() << "no desktop program built";
        if (!ostrel::test::find_program("WebKitWebDriver")) GTEST_SKIP() << "WebKitWebDriver is not installed";
        display = std::make_unique<VirtualDisplay>();
        ASSERT_EQ(display->error(), "");

        ostrel::demo::DemoOptions options;
        options.files = OSTREL_DEMO_FILES;
        options.assets = OSTREL_DEMO_ASSETS;
        services = std::make_unique<ostrel::demo::DemoServices>(options);
        ASSERT_EQ(services->start(), "");
        install = data.path() + "/Games";
        ASSERT_EQ(ostrel::demo::write_demo_state(data.path(), *services, install), "");

        // The driver starts the program with this process's environment.
        for (const auto& [name, value] : services->environment()) ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        ::chmod(runtime.path().c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::setenv("OSTREL_DEMO_GAME_SECONDS", "3", 1);
        ::setenv("LANGUAGE", "en", 1);
        std::filesystem::create_directories(kShots);
    }

    std::unique_ptr<WebDriverSession> open() {
        std::string error;
        auto s = WebDriverSession::start(OSTREL_LAUNCHER_PATH, {"--automation"}, error);
        EXPECT_TRUE(s) << error;
        return s;
    }

    void shot(WebDriverSession& s, const std::string& name) {
        auto png = s.screenshot_png();
        EXPECT_TRUE(png.starts_with("\x89PNG")) << name << ": " << s.last_error();
        ostrel::test::write_file((kShots / (name + ".png")).string(), png);
    }

    static std::string text_of(WebDriverSession& s, const std::string& css) {
        auto v = s.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", json::array({css}));
        return v.is_string() ? v.get<std::string>() : std::string{};
    }

    static std::string exists(const std::string& css) { return "return !!document.querySelector('" + css + "');"; }

    std::unique_ptr<VirtualDisplay> display;
    std::unique_ptr<ostrel::demo::DemoServices> services;
    TempDir data, runtime;
    std::string install;
};

TEST_F(PageWindowTest, PlaysTheWholeRoadRetriesAFailedStepAndRemembersItAfterARestart) {
    {
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->wait_for("return document.querySelectorAll('[data-game]').length === 2;")) << s->last_error();
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"))) << "no version to play";
        EXPECT_EQ(text_of(*s, "#game-name"), "Sky Islands");
        EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('img')].some(i => i.complete && i.naturalWidth > 0);", 20s))
            << "no picture drawn";
        shot(*s, "01-catalogue");

        // The version's file manifest fails once: the road stops at the sync with the text.
        services->fail("/api/versions/101/manifest", 1);
        s->click("#play");
        ASSERT_TRUE(s->wait_for(exists("#play-failure"), 120s)) << text_of(*s, ".play-area");
        EXPECT_NE(text_of(*s, "#play-failure").find("error decoding response body"), std::string::npos)
            << text_of(*s, "#play-failure");
        EXPECT_TRUE(s->wait_for(exists("#account-chip"), 5s)) << "signed in on the way";
        shot(*s, "02-failed-step");

        s->click("#retry");
        ASSERT_TRUE(s->wait_for(exists("#running"), 120s)) << text_of(*s, ".play-area");
        shot(*s, "03-running");
        EXPECT_TRUE(std::filesystem::exists(install + "/sky-islands/config/ostrel-demo.properties"));

        // The demo game exits by itself after a few seconds.
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])"), 60s)) << text_of(*s, ".play-area");
        EXPECT_NE(ostrel::test::read_file(install + "/sky-islands/ostrel-demo-run.txt").find("--username DemoPlayer"),
                  std::string::npos);
        s->end();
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
        shot(*s, "04-after-restart");

        // The Fabric game: its own road, with the loader installed after the game.
        s->click("[data-game=fabric-frontier]");
        ASSERT_TRUE(s->wait_for("return document.querySelector('#game-name')?.textContent === 'Fabric Frontier';"));
        ASSERT_TRUE(s->wait_for(exists("#play:not([disabled])")));
        s->click("#play");
        ASSERT_TRUE(s->wait_for(exists("#running"), 120s)) << text_of(*s, ".play-area");
        shot(*s, "05-fabric-running");
        s->end();
    }
    EXPECT_EQ(services->request_count("/oauth20_authorize.srf"), sign_ins) << "signed in again after the restart";
    auto run = ostrel::test::read_file(install + "/fabric-frontier/ostrel-demo-run.txt");
    EXPECT_TRUE(run.starts_with("fabric ")) << run;
}

}  // namespace
