#pragma once
// The tray icon with its menu "Show" / "Quit", and the relabelling the page asks for.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "platform/shell.hpp"

namespace ostrel::app {

// The tray's two live menu items, under a lock that remembers whether a holder failed inside.
struct TrayMenuItems {
    std::mutex mutex;
    bool poisoned = false;
    std::shared_ptr<MenuItem> show;
    std::shared_ptr<MenuItem> quit;
};

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// Creates the two items, the menu and the icon (the default window icon), and keeps the items
// for set_tray_labels. The first error of a step is returned.
std::expected<void, std::string> create_tray(const AppHandle& app, const config::RgbaImage& icon);

void on_tray_menu_event(const AppHandle& app, std::string_view item_id);
void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event);

// Relabels "show", then "quit". Fails with the poisoned-lock text, or the shell's text when a
// label cannot be set (the other item keeps what it has).
std::expected<void, std::string> set_tray_labels(const AppHandle& app, std::string_view show_label,
                                                 std::string_view quit_label);

// The items create_tray made for this application, or nothing before it ran.
std::shared_ptr<TrayMenuItems> tray_menu_items(const AppHandle& app);

// Brings window "main" back: unminimised, shown, focused; nothing when it does not exist.
void bring_main_window_back(const AppHandle& app);

}  // namespace ostrel::app
