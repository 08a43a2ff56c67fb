/*
 * Builds the command table once from the group functions and indexes it by name along with the
 * shortest and longest name lengths. Each call is then routed: inline commands run on the caller's
 * thread and task commands run on the global task pool. Either way, `run` answers through
 * `respond` once, and any exception becomes the error text.
 */
#include "commands/dispatch/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "commands/dispatch/groups.hpp"
#include "platform/task_pool.hpp"

namespace ostrel::commands {

std::string command_not_found(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

CommandResult json_null() { return JsonText{"null"}; }

namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

}  // namespace detail

const std::vector<Command>& command_table() {
    // Built on first use in a function-local static, so the table lives for the rest of the
    // program and pointers into it stay valid.
    static const std::vector<Command> table = [] {
        std::vector<Command> all;
        for (auto group : {inline_commands, settings_commands, games_commands, notifications_commands,
                           downloads_commands, sync_commands, updater_commands, process_commands,
                           tray_commands, auth_commands, sign_in_window_commands, minecraft_commands,
                           java_commands, mc_launch_commands}) {
            for (auto& c : group()) all.push_back(std::move(c));
        }
        return all;
    }();
    return table;
}

namespace {

struct Index {
    std::unordered_map<std::string_view, const Command*> by_name;
    std::size_t shortest = 0;
    std::size_t longest = 0;
};

const Index& command_index() {
    static const Index index = [] {
        Index built;
        for (const auto& c : command_table()) {
            // `emplace` keeps the first command for a duplicated name, so an earlier group wins
            // over a later one.
            built.by_name.emplace(c.name, &c);
            if (built.shortest == 0 || c.name.size() < built.shortest) built.shortest = c.name.size();
            built.longest = std::max(built.longest, c.name.size());
        }
        return built;
    }();
    return index;
}

// If the names range from 8 to 24 bytes, a 3-byte name returns nullptr before any hashing.
const Command* find_command(std::string_view name) {
    const Index& index = command_index();
    // No name outside the table's range of lengths can match: such names are not looked up.
    if (name.size() < index.shortest || name.size() > index.longest) return nullptr;
    auto it = index.by_name.find(name);
    return it == index.by_name.end() ? nullptr : it->second;
}

void run(const Command& command, CommandCall& call) {
    CommandResult result;
    // Exceptions thrown while reading arguments or inside the handler are turned into the error
    // result instead of escaping the caller or the task.
    try {
        result = command.call(call.app, call.args);
    } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
    } catch (...) {
        result = std::unexpected(std::string("unknown error"));
    }
    call.respond(std::move(result));
}

}  // namespace

bool invoke_handler(CommandCall call) {
    const Command* command = find_command(call.name);
    if (command == nullptr) return false;
    if (command->mode == Mode::Inline) {
        run(*command, call);
    } else {
        // The call is moved into the task, while `command` points into the static table.
        TaskPool::global().submit([command, call = std::move(call)]() mutable { run(*command, call); });
    }
    return true;
}

}  // namespace ostrel::commands
