#pragma once
// The page's window tests' fixture: the demo services, a fresh data folder whose saved settings
// point at them (in English), and the launcher driven through WebKitWebDriver under Xvfb, with
// what the tests share to read the page and keep screenshots (build/gui-screenshots/).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_services.hpp"
#include "support/desktop_session.hpp"
#include "support/invoke.hpp"

namespace ostrel::test {

using namespace std::chrono_literals;

inline const std::filesystem::path kShots = std::filesystem::path(OSTREL_BUILD_DIR) / "gui-screenshots";

class PageWindowTest : public ::testing::Test {
protected:
    using json = nlohmann::json;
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
    // Every report a sanitizer wrote for the programs the test drove fails it.
    void TearDown() override { ostrel::test::expect_no_sanitizer_reports(home.path()); }

    std::unique_ptr<WebDriver> open() {
        auto s = std::make_unique<WebDriver>(OSTREL_LAUNCHER_PATH, std::vector<std::string>{"--automation"}, env);
        EXPECT_TRUE(s->ok()) << s->error();
        if (!s->ok()) s.reset();
        return s;
    }

    void shot(WebDriver& s, const std::string& name) {
        // After two frames, so the picture holds what the page shows now.
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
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
    std::string missing_road_commands() const {
        std::string missing;
        for (const char* name : {"ms_auth_start", "validate_token", "ms_auth_refresh", "fetch_player_head", "ensure_java",
                                 "install_minecraft", "install_fabric", "launch_minecraft", "save_running_game",
                                 "monitor_running_game", "get_running_games", "check_process_alive", "remove_running_game"}) {
            auto out = ostrel::test::run_invoke({name, "{}"}, ostrel::test::sanitizer_log_env(home.path()));
            if (out.out.find(std::string("Command ") + name + " not found") != std::string::npos) missing += std::string(missing.empty() ? "" : ", ") + name;
        }
        return missing;
    }

    // Changes saved settings before the window opens.
    void set_settings(const json& patch) {
        auto state = json::parse(ostrel::test::read_file(state_file));
        state["settings"].update(patch);
        ostrel::test::write_file(state_file, state.dump(2));
    }

    // The main window's X id (the only window with the launcher's title).
    unsigned long main_window() {
        std::vector<unsigned long> ids;
        ostrel::test::eventually([&] { return (ids = ostrel::test::find_windows(env, "Ostrel Launcher")).size() == 1; },
                                 20s, 100ms);
        return ids.size() == 1 ? ids[0] : 0;
    }

    std::string install;
    std::string state_file;
};

}  // namespace ostrel::test
