#pragma once
// The single entry for the launcher's own commands: the command table, the matching of
// names, the reading of named arguments and the answering of the page.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"

namespace ostrel::commands {

using CommandResult = std::expected<JsonText, std::string>;

enum class ArgType { Text, U32, I32, I64, Record };

// Reads a record argument on the value path; the value is handed to the handler in a std::any.
using RecordReader = std::expected<std::any, std::string> (*)(const nlohmann::json&);

struct ArgSpec {
    std::string_view key;
    ArgType type;
    RecordReader record = nullptr;  // only for ArgType::Record
};

// The arguments of one call, converted in the order the command declares them.
class Args {
public:
    using Value = std::variant<std::string, std::uint32_t, std::int32_t, std::int64_t, std::any>;

    explicit Args(std::vector<Value> values) : values_(std::move(values)) {}

    const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
    std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(values_.at(i)); }
    std::int32_t i32(std::size_t i) const { return std::get<std::int32_t>(values_.at(i)); }
    std::int64_t i64(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
    template <typename T>
    const T& record(std::size_t i) const {
        return std::any_cast<const T&>(std::get<std::any>(values_.at(i)));
    }

private:
    std::vector<Value> values_;
};

struct CommandContext {
    AppHandle app;
    Args args;
};

using Handler = std::function<CommandResult(const CommandContext&)>;

enum class Mode { Inline, Task };

struct Command {
    std::string_view name;
    std::vector<ArgSpec> args;  // in the order they are read
    Mode mode;
    Handler handler;
};

using Responder = std::function<void(CommandResult)>;

struct CommandCall {
    std::string name;
    nlohmann::json args;  // the page's object of named arguments
    Responder respond;    // called exactly once for an accepted name
    AppHandle app;
};

// Accepts a call whose name is in the table and answers it (inline at once, otherwise
// from a task). Returns false, without answering, for any other name.
bool invoke_handler(CommandCall call);

// The shell's answer to a name the dispatcher declined.
std::string command_not_found(std::string_view name);

// Reads the arguments a command declares; the error is the page's whole error text.
std::expected<Args, std::string> read_args(const Command& command, const nlohmann::json& args);

// Helpers for handlers.
CommandResult json_null();

const std::vector<Command>& command_table();

}  // namespace ostrel::commands
