// The tray: its two items, the menu and icon handlers, relabelling through update_tray_menu,
// and the set-up hook and second-start callback around it.

#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "app/tray.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/tray_menu.hpp"

using namespace ostrel;

namespace {

// A headless shell that records window requests and, optionally, has a window "main".
class RecordingShell : public platform::HeadlessShell {
public:
    // When false, has_window answers no for every label, so show_window and the tray handlers find
    // no window.
    bool main_exists = false;
    // Makes set_hit_test fail the way a window without a native surface would.
    bool hit_test_fails = false;
    // Makes create_tray fail, so setup has to carry on without a tray.
    bool tray_fails = false;
    // Counts only the show_window calls that found "main". Requests for a missing window are not
    // counted.
    int shown = 0;
    // Keeps the last hit-test function set up, so the tests can call it directly.
    HitTestFn hit_test;
    // Keeps the last tray spec, so the tests can fire its menu and icon handlers by hand.
    TraySpec tray;

    // Only the exact label "main" exists, and only while main_exists is set.
    bool has_window(std::string_view label) override { return main_exists && label == "main"; }
    void show_window(std::string_view label) override {
        if (has_window(label)) ++shown;
    }
    std::expected<void, std::string> create_tray(TraySpec spec) override {
        if (tray_fails) return std::unexpected(std::string("no place for the icon"));
        tray = std::move(spec);
        return {};
    }
    std::expected<void, std::string> set_hit_test(std::string_view, HitTestFn fn) override {
        if (hit_test_fails) return std::unexpected(std::string("no native surface"));
        hit_test = std::move(fn);
        return {};
    }
};

// The default icon is built once and shared by every test. `tray.rgba` is compared against it.
const config::RgbaImage& icon() {
    static const auto i = config::default_window_icon();
    return i;
}

// Runs update_tray_menu through the command dispatcher. The handler must answer inside
// invoke_handler, or `out` is still empty when it is read.
commands::CommandResult update(const AppHandle& app, const nlohmann::json& args) {
    std::optional<commands::CommandResult> out;
    EXPECT_TRUE(commands::invoke_handler({"update_tray_menu", args, [&](commands::CommandResult r) { out = r; }, app}));
    EXPECT_TRUE(out.has_value());  // inline: answered inside the call
    return *out;
}

// Reads the labels of the live show and quit items that update_tray_menu changes.
std::pair<std::string, std::string> labels(const AppHandle& app) {
    auto items = platform::tray_menu_items(app);
    return {items->show->label(), items->quit->label()};
}

}  // namespace

// The menu must hold exactly two items, show then quit. The left click must not open the menu, and
// the tray must get the default icon's pixels at width 32.
TEST(Tray, CreatesShowThenQuitWithTheDefaultIcon) {
    auto shell = std::make_shared<RecordingShell>();
    ASSERT_TRUE(app::create_tray(shell, icon()).has_value());
    ASSERT_EQ(shell->tray.menu.size(), 2u);
    EXPECT_EQ(shell->tray.menu[0]->id(), "show");
    EXPECT_EQ(shell->tray.menu[0]->label(), "Show");
    EXPECT_EQ(shell->tray.menu[1]->id(), "quit");
    EXPECT_EQ(shell->tray.menu[1]->label(), "Quit");
    EXPECT_FALSE(shell->tray.menu_on_left_click);
    EXPECT_EQ(shell->tray.rgba, icon().rgba);
    EXPECT_EQ(shell->tray.width, 32u);
}

// The show item is matched by its exact id, so "other" and "Show" do nothing. Choosing quit sets
// the exit code to 0.
TEST(Tray, MenuAndIconEvents) {
    auto shell = std::make_shared<RecordingShell>();
    ASSERT_TRUE(app::create_tray(shell, icon()).has_value());
    // Without a window "main" nothing happens and nothing fails.
    shell->tray.on_menu_event("show");
    EXPECT_EQ(shell->shown, 0);
    shell->main_exists = true;
    shell->tray.on_menu_event("show");
    EXPECT_EQ(shell->shown, 1);
    shell->tray.on_menu_event("other");
    shell->tray.on_menu_event("Show");
    EXPECT_EQ(shell->shown, 1);
    EXPECT_FALSE(shell->exit_requested().has_value());

    using K = TrayIconEvent::Kind;
    // Only a left click that is released shows the window. Press, right, middle, double-click and
    // enter events leave the count at 1.
    shell->tray.on_icon_event({K::Click, MouseButton::Left, ButtonState::Pressed});
    shell->tray.on_icon_event({K::Click, MouseButton::Right, ButtonState::Released});
    shell->tray.on_icon_event({K::Click, MouseButton::Middle, ButtonState::Released});
    shell->tray.on_icon_event({K::DoubleClick, MouseButton::Left, ButtonState::Released});
    shell->tray.on_icon_event({K::Enter, MouseButton::Left, ButtonState::Released});
    EXPECT_EQ(shell->shown, 1);
    shell->tray.on_icon_event({K::Click, MouseButton::Left, ButtonState::Released});
    EXPECT_EQ(shell->shown, 2);

    shell->tray.on_menu_event("quit");
    EXPECT_EQ(shell->exit_requested(), 0);
}

// Unknown keys such as "extra" are ignored. A successful relabel answers the JSON text null.
TEST(Tray, UpdateTrayMenuRelabels) {
    auto shell = std::make_shared<RecordingShell>();
    ASSERT_TRUE(app::create_tray(shell, icon()).has_value());
    auto r = update(shell, {{"showLabel", "顯示"}, {"quitLabel", "結束"}, {"extra", 1}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text, "null");
    EXPECT_EQ(labels(shell), (std::pair<std::string, std::string>{"顯示", "結束"}));
    // The identifiers stay, so the handlers keep working.
    shell->tray.on_menu_event("quit");
    EXPECT_EQ(shell->exit_requested(), 0);
    // Empty labels are accepted and set as they are.
    ASSERT_TRUE(update(shell, {{"showLabel", ""}, {"quitLabel", ""}}).has_value());
    EXPECT_EQ(labels(shell), (std::pair<std::string, std::string>{"", ""}));
}

// A missing key or a key of the wrong type fails with the key named. Neither failing call changes
// a label, including the valid showLabel in the second call.
TEST(Tray, BadArgumentsRelabelNothing) {
    auto shell = std::make_shared<RecordingShell>();
    ASSERT_TRUE(app::create_tray(shell, icon()).has_value());
    auto r = update(shell, {{"quitLabel", "Q"}});
    EXPECT_EQ(r.error(), "invalid args `showLabel` for command `update_tray_menu`: "
                         "command update_tray_menu missing required key showLabel");
    r = update(shell, {{"showLabel", "S"}, {"quitLabel", 5}});
    EXPECT_EQ(r.error(), "invalid args `quitLabel` for command `update_tray_menu`: "
                         "invalid type: integer `5`, expected a string");
    EXPECT_EQ(labels(shell), (std::pair<std::string, std::string>{"Show", "Quit"}));
}

// With the items' lock marked poisoned, update answers an error and both labels stay at their
// defaults.
TEST(Tray, PoisonedLockRefusesAndChangesNothing) {
    auto shell = std::make_shared<RecordingShell>();
    ASSERT_TRUE(app::create_tray(shell, icon()).has_value());
    platform::tray_menu_items(shell)->poisoned = true;
    auto r = update(shell, {{"showLabel", "S"}, {"quitLabel", "Q"}});
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(labels(shell), (std::pair<std::string, std::string>{"Show", "Quit"}));
}

// With a window "main", setup both creates the tray and installs the hit test. For the sample
// point given, a client-area result is turned into Caption.
TEST(Setup, TrayThenDragBandOnMain) {
    auto context = config::build_app_context(config::EmbeddedAssets());
    auto shell = std::make_shared<RecordingShell>();
    shell->main_exists = true;
    ASSERT_TRUE(app::setup(shell, context).has_value());
    ASSERT_TRUE(shell->hit_test);
    EXPECT_EQ(shell->hit_test(HitTest::Client, 81, 0, 1100), HitTest::Caption);
    EXPECT_EQ(shell->tray.menu.size(), 2u);

    // No window "main": tray only, no band, nothing written.
    auto bare = std::make_shared<RecordingShell>();
    // Standard error is captured to prove the bare case writes nothing.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(app::setup(bare, context).has_value());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(bare->hit_test);

    // A window without a native surface: one line on standard error, start-up goes on.
    auto surfaceless = std::make_shared<RecordingShell>();
    surfaceless->main_exists = true;
    surfaceless->hit_test_fails = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(app::setup(surfaceless, context).has_value());
    // The hit-test failure is reported as exactly one line, and setup still succeeds.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to get HWND: no native surface\n");

    // A tray that cannot be made: one line on standard error, the band still comes, and the page
    // may still relabel the (unshown) items.
    auto trayless = std::make_shared<RecordingShell>();
    trayless->main_exists = true;
    trayless->tray_fails = true;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(app::setup(trayless, context).has_value());
    // The tray failure is reported as one line, yet the hit test is still installed and
    // update_tray_menu still works on the items.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "the tray icon is not available: no place for the icon\n");
    EXPECT_TRUE(trayless->hit_test);
    EXPECT_TRUE(update(trayless, {{"showLabel", "S"}, {"quitLabel", "Q"}}).has_value());
}

// A second start only shows "main". Its arguments and folder are not used here, and with no window
// nothing is shown.
TEST(Setup, SecondStartBringsMainBack) {
    auto shell = std::make_shared<RecordingShell>();
    app::on_second_instance(shell, {"--x"}, "/tmp");
    EXPECT_EQ(shell->shown, 0);
    shell->main_exists = true;
    app::on_second_instance(shell, {}, "");
    EXPECT_EQ(shell->shown, 1);
}
