// The message for a page whose process keeps ending: in the language the page shows, chosen as
// the page chooses it (the saved setting, else the system's languages, else zh-TW).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/page_stopped.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/invoke.hpp"

using ostrel::app::page_stopped_message;

TEST(PageStoppedMessage, FollowsThePagesChoiceOfLanguage) {
    struct Case {
        const char* setting;
        std::vector<std::string> system;
        const char* retry;
    };
    const Case cases[] = {
        {"ja", {"en_US.UTF-8", "en"}, "再試行"},
        {"en", {"ko_KR.UTF-8"}, "Retry"},
        {"system", {"zh_TW.UTF-8", "zh_TW", "zh"}, "重試"},
        {"system", {"zh_HK.UTF-8"}, "重試"},
        {"system", {"zh-Hant"}, "重試"},
        {"system", {"zh_CN.UTF-8", "zh"}, "重试"},
        {"system", {"fr_FR.UTF-8", "fr", "ko_KR.UTF-8"}, "다시 시도"},
        {"fr", {"en@quot", "C"}, "Retry"},
        {"system", {"C.UTF-8", "C"}, "重試"},
        {"", {}, "重試"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + (c.system.empty() ? "" : c.system[0]));
        const auto message = page_stopped_message(c.setting, c.system);
        EXPECT_EQ(message.retry, c.retry);
        EXPECT_FALSE(message.title.empty() || message.text.empty() || message.quit.empty());
    }
}

TEST(PageStoppedMessage, ReadsTheLanguageFromTheSavedState) {
    ostrel::test::TempDir data;
    const char* before = std::getenv("XDG_DATA_HOME");
    const std::string kept = before ? before : "";
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto app = std::make_shared<ostrel::platform::HeadlessShell>();

    // No state yet: the page follows the system.
    EXPECT_EQ(page_stopped_message(app, {"ja_JP.UTF-8"}).retry, "再試行");
    ostrel::test::write_file(data.path() + "/com.ostrel.launcher/state.json",
                             R"({"settings":{"api_base_url":"https://api.example.test","install_path":"",)"
                             R"("auto_update":true,"minimize_to_tray":true,"r2_public_url":"","language":"ko"},)"
                             R"("installed_games":[],"account":null})");
    EXPECT_EQ(page_stopped_message(app, {"ja_JP.UTF-8"}).retry, "다시 시도");
    // A state that cannot be read counts as none.
    ostrel::test::write_file(data.path() + "/com.ostrel.launcher/state.json", "{");
    EXPECT_EQ(page_stopped_message(app, {"ja_JP.UTF-8"}).retry, "再試行");

    if (before) {
        setenv("XDG_DATA_HOME", kept.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}
