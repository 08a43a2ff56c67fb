#pragma once
// Runs one command in this process through the real dispatcher with a headless shell and waits
// for its answer; the events it emitted are kept in order.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"

namespace ostrel::test {

struct CallOutcome {
    commands::CommandResult result;
    std::vector<std::pair<std::string, std::string>> events;  // name, payload
    std::optional<int> exit_requested;

    // "ok RESULT" or "err TEXT", as ostrel-invoke prints the answer.
    std::string answer() const { return result ? "ok " + result->text : "err " + result.error(); }
};

CallOutcome call_command(const std::string& name, const nlohmann::json& args);

}  // namespace ostrel::test
