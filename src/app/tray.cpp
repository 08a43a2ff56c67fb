/*
 * Builds the tray icon with Show and Quit menu items and routes its events. Show, or a released
 * left click on the icon, brings window "main" back. Quit asks the application to exit with status
 * 0.
 */
#include "app/tray.hpp"

#include "platform/tray_menu.hpp"

namespace ostrel::app {

void bring_main_window_back(const AppHandle& app) { app->show_window("main"); }

std::expected<void, std::string> create_tray(const AppHandle& app, const config::RgbaImage& icon) {
    auto show = app->create_menu_item("show", "Show");
    if (!show) return std::unexpected(show.error());
    auto quit = app->create_menu_item("quit", "Quit");
    if (!quit) return std::unexpected(quit.error());

    // The items are handed to the application before the icon is made, so they stay kept even if
    // create_tray below fails.
    auto items = std::make_shared<platform::TrayMenuItems>();
    items->show = *show;
    items->quit = *quit;
    platform::keep_tray_menu_items(app, std::move(items));

    TraySpec spec;
    spec.rgba = icon.rgba;
    spec.width = icon.width;
    spec.height = icon.height;
    spec.menu = {*show, *quit};
    // A left click does not open the menu; on_tray_icon_event handles it instead.
    spec.menu_on_left_click = false;
    // The handlers hold the application weakly: the shell keeps the icon, the icon must not
    // keep the shell.
    std::weak_ptr<Shell> weak = app;
    spec.on_menu_event = [weak](const std::string& id) {
        if (auto a = weak.lock()) on_tray_menu_event(a, id);
    };
    spec.on_icon_event = [weak](const TrayIconEvent& event) {
        if (auto a = weak.lock()) on_tray_icon_event(a, event);
    };
    return app->create_tray(std::move(spec));
}

void on_tray_menu_event(const AppHandle& app, std::string_view item_id) {
    if (item_id == "show") {
        bring_main_window_back(app);
    } else if (item_id == "quit") {
        app->request_exit(0);
    }
}

void on_tray_icon_event(const AppHandle& app, const TrayIconEvent& event) {
    // Only the release of a left click counts, so a click acts once.
    if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Released) {
        bring_main_window_back(app);
    }
}

}  // namespace ostrel::app
