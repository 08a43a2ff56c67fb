/*
 * Resolves a page call by name against one command table, reads its named JSON arguments into
 * typed values, runs the handler and answers once. command_table joins the groups' lists a single
 * time, and find_command indexes that table by name. invoke_handler then runs the command either
 * on the calling thread or as a task on the global pool. In both cases run turns bad arguments and
 * thrown exceptions into error results before calling respond.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <unordered_map>

#include "commands/groups.hpp"
#include "models/json_value.hpp"
#include "platform/paths.hpp"
#include "platform/sysinfo.hpp"
#include "platform/target.hpp"
#include "platform/task_pool.hpp"

namespace ostrel::commands {

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

CommandResult json_null() { return JsonText{"null"}; }

std::vector<Command> inline_commands() {
    return {
        {"get_total_memory", {}, Mode::Inline,
         [](const CommandContext&) -> CommandResult {
             // Whole mebibytes, rounded down by integer division: 17179869184 bytes answers 16384.
             return JsonText{std::to_string(platform::total_memory_bytes() / 1048576)};
         }},
        {"get_default_install_path", {}, Mode::Inline,
         [](const CommandContext&) -> CommandResult {
             return JsonText{models::json_string(platform::default_install_path())};
         }},
        {"get_path_separator", {}, Mode::Inline,
         [](const CommandContext&) -> CommandResult {
             return JsonText{models::json_string(kHostPlatform.path_separator)};
         }},
    };
}

const std::vector<Command>& command_table() {
    // Built once on first use by a thread-safe static initialiser, with groups appended in the
    // listed order; after that its entries never move, which find_command and queued tasks rely
    // on.
    static const std::vector<Command> table = [] {
        std::vector<Command> all;
        for (auto group : {inline_commands, settings_commands, games_commands, notifications_commands,
                           downloads_commands, sync_commands, updater_commands, process_commands,
                           tray_commands}) {
            for (auto& c : group()) all.push_back(std::move(c));
        }
        return all;
    }();
    return table;
}

namespace {

const Command* find_command(std::string_view name) {
    // Keys are string_views into the table's own names and values point into the table, both valid
    // for the whole program. emplace keeps the first entry for a name, so a duplicate name in a
    // later group is never found.
    static const auto index = [] {
        std::unordered_map<std::string_view, const Command*> map;
        for (const auto& c : command_table()) map.emplace(c.name, &c);
        return map;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

std::expected<Args::Value, std::string> read_one(const ArgSpec& spec, const nlohmann::json& value) {
    // Each reader returns its own expected type; widen lifts the value into the Args variant and
    // passes the error text through unchanged.
    auto widen = [](auto r) -> std::expected<Args::Value, std::string> {
        if (!r) return std::unexpected(r.error());
        return Args::Value(std::move(*r));
    };
    switch (spec.type) {
        case ArgType::Text: return widen(models::read_text(value));
        case ArgType::U32: return widen(models::read_u32(value));
        case ArgType::I32: return widen(models::read_i32(value));
        case ArgType::I64: return widen(models::read_i64(value));
        case ArgType::Record: return widen(spec.record(value));
    }
    return std::unexpected(std::string("unsupported argument type"));
}

void run(const Command& command, CommandCall& call) {
    CommandResult result;
    // Anything thrown while reading arguments or in the handler becomes an error result, so
    // respond below runs exactly once whatever happens.
    try {
        auto args = read_args(command, call.args);
        if (!args) {
            result = std::unexpected(args.error());
        } else {
            result = command.handler(CommandContext{call.app, std::move(*args)});
        }
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    } catch (...) {
        result = std::unexpected(std::string("unknown error"));
    }
    call.respond(std::move(result));
}

}  // namespace

// Keys are read in declared order and the first failure stops the read; extra keys are ignored. A
// missing key, or args that are not an object, gives "invalid args `k` for command `c`: command c
// missing required key k". A value the reader rejects puts the reader's text after the colon
// instead.
std::expected<Args, std::string> read_args(const Command& command, const nlohmann::json& args) {
    std::vector<Args::Value> values;
    values.reserve(command.args.size());
    for (const auto& spec : command.args) {
        auto fail = [&](const std::string& reason) {
            return std::unexpected("invalid args `" + std::string(spec.key) + "` for command `" +
                                   std::string(command.name) + "`: " + reason);
        };
        const nlohmann::json* value = nullptr;
        if (args.is_object()) {
            auto it = args.find(spec.key);
            if (it != args.end()) value = &*it;
        }
        if (value == nullptr)
            return fail("command " + std::string(command.name) + " missing required key " + std::string(spec.key));
        auto read = read_one(spec, *value);
        if (!read) return fail(read.error());
        values.push_back(std::move(*read));
    }
    return Args(std::move(values));
}

bool invoke_handler(CommandCall call) {
    // Names shorter than 9 or longer than 24 characters are declined without a lookup, just like
    // an unknown name.
    if (call.name.size() < 9 || call.name.size() > 24) return false;
    const Command* command = find_command(call.name);
    if (command == nullptr) return false;
    if (command->mode == Mode::Inline) {
        run(*command, call);
    } else {
        // The call is moved into the task so its responder and arguments outlive this function;
        // the command pointer stays valid because the table is static.
        TaskPool::global().submit([command, call = std::move(call)]() mutable { run(*command, call); });
    }
    return true;
}

}  // namespace ostrel::commands
