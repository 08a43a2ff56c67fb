/*
 * Keeps each running application's tray items in a run-scoped slot and relabels them. The slot's
 * mutex guards only reading or swapping the shared pointer; set_tray_labels gets its copy through
 * tray_menu_items first and only then takes the items' own mutex, so the two locks are never held
 * together.
 */
#include "platform/tray_menu.hpp"

namespace ostrel::platform {

namespace {

// Where the tray's items are kept for this application (run-scoped state).
struct TraySlot {
    std::mutex mutex;
    std::shared_ptr<TrayMenuItems> items;
};

TraySlot& tray_slot(const AppHandle& app) { return app->run_state<TraySlot>(); }

}  // namespace

void keep_tray_menu_items(const AppHandle& app, std::shared_ptr<TrayMenuItems> items) {
    auto& slot = tray_slot(app);
    std::lock_guard lock(slot.mutex);
    slot.items = std::move(items);
}

std::shared_ptr<TrayMenuItems> tray_menu_items(const AppHandle& app) {
    auto& slot = tray_slot(app);
    std::lock_guard lock(slot.mutex);
    return slot.items;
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
        // A throw from the shell marks the items poisoned before passing on, so every later
        // relabel fails at once with kPoisonedLockText.
        items->poisoned = true;
        throw;
    }
    return {};
}

}  // namespace ostrel::platform
