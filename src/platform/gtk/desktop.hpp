#pragma once
// The desktop application on GTK/WebKitGTK, as start-up sees it (no GTK types here).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "platform/shell.hpp"

namespace ostrel::platform::gtk {

// The answer to one call of the page: the text of a JSON value, or the error text. Safe to call
// from any thread, once.
using PageResponder = std::function<void(std::expected<std::string, std::string>)>;

// The message shown instead of loading the page again when its process keeps ending: a line
// that says what happened, what it means and what to do, and the labels of its two buttons.
struct PageStoppedMessage {
    std::string title = "The launcher's page keeps stopping";
    std::string text =
        "The page stopped several times in a short while. Games that are running keep running. "
        "Retry to load the page again, or quit the launcher and start it again.";
    std::string retry = "Retry";
    std::string quit = "Quit";
};

struct DesktopHooks {
    // Runs once on the main thread when the windows exist; an error ends start-up.
    std::function<std::expected<void, std::string>(const AppHandle&)> setup;
    // A later start of the program handed over to this one.
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>
        on_second_instance;
    // The program's own commands: `name` with the page's object of named arguments, answered
    // exactly once through `respond`, a name the program does not know included.
    std::function<void(const AppHandle&, std::string name, nlohmann::json args, PageResponder respond)>
        invoke_handler;
    // The message for a page whose process keeps ending, in the page's language; the system's
    // language names come in order of preference.
    std::function<PageStoppedMessage(const AppHandle&, const std::vector<std::string>& system_languages)>
        page_stopped_message;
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
