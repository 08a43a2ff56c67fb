#include "app/tray.hpp"


namespace ostrel::app {

namespace {

// Where create_tray leaves the items for this application (run-scoped state).
struct TraySlot {
    std::mutex mutex;
    std::shared_ptr<TrayMenuItems> items;
};

TraySlot& tray_slot(const AppHandle& app) { return app->run_state<TraySlot>(); }

}  // namespace

std::shared_ptr<TrayMenuItems> tray_menu_items(const AppHandle& app) {
    auto& slot = tray_slot(app);
    std::lock_guard lock(slot.mutex);
    return slot.items;
}

void bring_main_window_back(const AppHandle& app) { app->show_window("main"); }

std::expected<void, std::string> create_tray(const AppHandle& app, const config::RgbaImage& icon) {
    auto show = app->create_menu_item("show", "Show");
    if (!show) return std::unexpected(show.error());
    auto quit = app->create_menu_item("quit", "Quit");
    if (!quit) return std::unexpected(quit.error());

    auto items = std::make_shared<TrayMenuItems>();
    items->show = *show;
    items->quit = *quit;
    {
        auto& slot = tray_slot(app);
        std::lock_guard lock(slot.mutex);
        slot.items = items;
    }

    TraySpec spec;
    spec.rgba = icon.rgba;
    spec.width = icon.width;
    spec.height = icon.height;
    spec.menu = {*show, *quit};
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
    if (event.kind == TrayIconEvent::Kind::Click && event.button == MouseButton::Left &&
        event.state == ButtonState::Released) {
        bring_main_window_back(app);
    }
}

std::expected<void, std::string> set_tray_labels(const AppHandle& app, std::string_view show_label,
                                                 std::string_view quit_label) {
    auto items = tray_menu_items(app);
    if (!items) return std::unexpected(std::string("the tray has not been created"));
    std::lock_guard lock(items->mutex);
    if (items->poisoned) return std::unexpected(std::string(kPoisonedLockText));
    try {
        if (auto r = items->show->set_label(show_label); !r) return r;
        if (auto r = items->quit->set_label(quit_label); !r) return r;
    } catch (...) {
        items->poisoned = true;
        throw;
    }
    return {};
}

}  // namespace ostrel::app
