#pragma once
// The set-up hook and the single-instance callback of the desktop start-up.

#include <expected>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "platform/shell.hpp"

namespace ostrel::app {

// Creates the tray, then puts the drag band in front of window "main"'s hit testing. A tray
// that cannot be made is reported on standard error as "the tray icon is not available: {}", a
// window without a native surface as "Failed to get HWND: {}"; start-up goes on either way.
std::expected<void, std::string> setup(const AppHandle& app, const config::AppContext& context);

// A second start of the program: window "main" comes back. The arguments are not used.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace ostrel::app
