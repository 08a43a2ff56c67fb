#pragma once
// Runs one command in this process through the real dispatcher with a headless shell and waits
// for its answer; the events it emitted are kept in order.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch/dispatcher.hpp"
#include "platform/headless/headless_shell.hpp"

namespace ostrel::test {

struct CallOutcome {
    commands::CommandResult result;
    std::vector<std::pair<std::string, std::string>> events;  // name, payload
    std::optional<int> exit_requested;

    // "ok RESULT" or "err TEXT", as ostrel-invoke prints the answer.
    std::string answer() const { return result ? "ok " + result->text : "err " + result.error(); }
};

// With a fresh application of its own.
CallOutcome call_command(const std::string& name, const nlohmann::json& args);

// With `app`, so that state the application keeps for its run carries from call to call; the
// outcome holds only the events this call emitted.
CallOutcome call_command(const std::shared_ptr<platform::HeadlessShell>& app, const std::string& name,
                         const nlohmann::json& args);

}  // namespace ostrel::test
