#pragma once
// The desktop application on GTK/WebKitGTK, as start-up sees it (no GTK types here).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatch/dispatcher.hpp"
#include "config/app_config.hpp"
#include "platform/shell.hpp"

namespace ostrel::platform::gtk {

struct DesktopHooks {
    // Runs once on the main thread when the windows exist; an error ends start-up.
    std::function<std::expected<void, std::string>(const AppHandle&)> setup;
    // A later start of the program handed over to this one.
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>
        on_second_instance;
    // The program's own commands: true when the name was accepted (and will be answered).
    std::function<bool(commands::CommandCall)> invoke_handler;
};

struct DesktopOptions {
    bool automation = false;          // allow WebDriver to control the web views
    std::vector<std::string> args;    // the command line, for the single-instance hand-over
};

// Builds and runs the application until it exits; returns the exit status. A later copy hands
// over to the running one and returns 0 before it shows anything. Failures to build the
// application are reported on standard error and give 101.
int run_desktop(std::shared_ptr<const config::AppContext> context, DesktopHooks hooks, DesktopOptions options);

}  // namespace ostrel::platform::gtk
