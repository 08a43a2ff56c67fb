#pragma once
// The tray icon with its menu "Show" / "Quit" and what its clicks do.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "platform/shell.hpp"

namespace ostrel::app {

// Creates the two items, the menu and the icon (the default window icon), and keeps the items
// with the application (platform/tray_menu.hpp), where the page's relabelling reaches them. The
// first error of a step is returned.
std::expected<void, std::string> create_tray(const AppHandle& app, const config::RgbaImage& icon);

void on_tray_menu_event(const AppHandle& app, std::string_view item_id);
void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event);

// Brings window "main" back: unminimised, shown, focused; nothing when it does not exist.
void bring_main_window_back(const AppHandle& app);

}  // namespace ostrel::app
