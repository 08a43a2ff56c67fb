#pragma once
// The set-up hook and the single-instance callback of the desktop start-up.

#include <expected>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "platform/shell.hpp"

namespace ostrel::app {

// Creates the tray, then puts the drag band in front of window "main"'s hit testing. A tray
// failure is returned; a window without a native surface is reported on standard error as
// "Failed to get HWND: {}" and start-up goes on.
std::expected<void, std::string> setup(const AppHandle& app, const config::AppContext& context);

// A second start of the program: window "main" comes back. The arguments are not used.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace ostrel::app
