// ostrel-invoke: runs launcher commands through the real dispatcher with the headless shell.
//
//   ostrel-invoke NAME [JSON-ARGS]     one command
//   ostrel-invoke < commands           one "NAME [JSON-ARGS]" per line, in one process
//   ostrel-invoke --commands           the command table as one JSON line:
//                                      [{"name": NAME, "keys": [KEY, ...]}, ...]
//   ostrel-invoke --time-limits        the HTTP time limits in force, as JSON (milliseconds)
//
// Prints each event as "event NAME PAYLOAD", then "ok RESULT" or "err TEXT".
// Exit status: 0 all answered ok, 1 a command failed, 2 usage.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/tray.hpp"
#include "commands/dispatch/dispatcher.hpp"
#include "config/app_config.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/http.hpp"

namespace {

std::mutex out_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Runs one command and waits for its answer. Returns 0 on success, 1 on a command error,
// 2 on a usage error.
int run_command(const ostrel::AppHandle& app, const std::string& name, const std::string& args_text) {
    nlohmann::json args = nlohmann::json::object();
    if (!args_text.empty()) {
        try {
            args = nlohmann::json::parse(args_text);
        } catch (const std::exception& e) {
            print_line(std::string("err usage: arguments are not JSON: ") + e.what());
            return 2;
        }
        if (!args.is_object()) {
            print_line("err usage: arguments must be a JSON object");
            return 2;
        }
    }

    std::mutex m;
    std::condition_variable cv;
    std::optional<ostrel::commands::CommandResult> answer;
    bool accepted = ostrel::commands::invoke_handler(
        {name, std::move(args),
         [&](ostrel::commands::CommandResult r) {
             std::lock_guard lock(m);
             answer = std::move(r);
             cv.notify_one();
         },
         app});
    if (!accepted) {
        print_line("err " + ostrel::commands::command_not_found(name));
        return 1;
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return answer.has_value(); });
    if (*answer) {
        print_line("ok " + (*answer)->text);
        return 0;
    }
    print_line("err " + answer->error());
    return 1;
}

// The command table with the argument keys each command reads, in table order, so the page's
// tests can hold what the page sends against it.
void print_commands() {
    nlohmann::json table = nlohmann::json::array();
    for (const auto& command : ostrel::commands::command_table()) {
        nlohmann::json keys = nlohmann::json::array();
        for (auto key : command.keys) keys.push_back(key);
        table.push_back({{"keys", std::move(keys)}, {"name", command.name}});
    }
    print_line(table.dump());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--commands") {
        print_commands();
        return 0;
    }
    // For the tests of the limits' environment variables: what a request of this process would get.
    if (argc == 2 && std::string_view(argv[1]) == "--time-limits") {
        const auto limits = ostrel::http::time_limits();
        print_line(nlohmann::json{{"connect", limits.connect.count()},
                                  {"stall", limits.stall.count()},
                                  {"document", limits.document.count()},
                                  {"sign_in", limits.sign_in.count()},
                                  {"file", limits.file.count()}}
                       .dump());
        return 0;
    }
    auto shell = std::make_shared<ostrel::platform::HeadlessShell>(
        [](std::string_view name, const ostrel::JsonText& payload) {
            print_line("event " + std::string(name) + " " + payload.text);
        });
    ostrel::AppHandle app = shell;
    // The tray's items live in memory here, so update_tray_menu answers as in the desktop program.
    (void)ostrel::app::create_tray(app, ostrel::config::default_window_icon());

    if (argc > 3) {
        std::fprintf(stderr, "usage: ostrel-invoke [NAME [JSON-ARGS] | --commands]\n");
        return 2;
    }
    if (argc >= 2) {
        int status = run_command(app, argv[1], argc == 3 ? argv[2] : "");
        if (auto exit = shell->exit_requested(); exit && status == 0) return *exit;
        return status;
    }

    int status = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        auto space = line.find(' ');
        std::string name = line.substr(0, space);
        std::string args = space == std::string::npos ? "" : line.substr(space + 1);
        int s = run_command(app, name, args);
        if (s > status) status = s;
        if (auto exit = shell->exit_requested()) return *exit;
    }
    return status;
}
