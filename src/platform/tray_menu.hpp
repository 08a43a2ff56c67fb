#pragma once
// The tray menu's two live items, kept with the running application so that whoever holds the
// application handle can relabel them: the tray's creator stores them, the page's relabelling
// command reaches them here without knowing how the tray was made.

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace ostrel::platform {

// The tray's two live menu items, under a lock that remembers whether a holder failed inside.
struct TrayMenuItems {
    std::mutex mutex;
    bool poisoned = false;
    std::shared_ptr<MenuItem> show;
    std::shared_ptr<MenuItem> quit;
};

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

// Keeps `items` as this application's tray items (replacing any kept before).
void keep_tray_menu_items(const AppHandle& app, std::shared_ptr<TrayMenuItems> items);

// The items kept for this application, or nothing before the tray was made.
std::shared_ptr<TrayMenuItems> tray_menu_items(const AppHandle& app);

// Relabels "show", then "quit". Fails with the poisoned-lock text, or the shell's text when a
// label cannot be set (the other item keeps what it has).
std::expected<void, std::string> set_tray_labels(const AppHandle& app, std::string_view show_label,
                                                 std::string_view quit_label);

}  // namespace ostrel::platform
