/*
 * Gives the base Shell's tray and window services their answers for a shell without a desktop:
 * creating menu items, trays, outside windows and hit tests fails with an error text, has_window
 * reports false, and showing or closing a window does nothing.
 */
#include "platform/shell.hpp"

namespace ostrel {

std::expected<std::shared_ptr<MenuItem>, std::string> Shell::create_menu_item(std::string, std::string) {
    return std::unexpected(std::string("menus are not available in a shell without a desktop"));
}

std::expected<void, std::string> Shell::create_tray(TraySpec) {
    return std::unexpected(std::string("the tray is not available in a shell without a desktop"));
}

bool Shell::has_window(std::string_view) { return false; }

void Shell::show_window(std::string_view) {}

std::expected<void, std::string> Shell::open_external_window(ExternalWindowSpec) {
    return std::unexpected(std::string(kNoWindowsText));
}

void Shell::close_window(std::string_view) {}

std::expected<void, std::string> Shell::set_hit_test(std::string_view, HitTestFn) {
    return std::unexpected(std::string(kNoWindowsText));
}

}  // namespace ostrel
