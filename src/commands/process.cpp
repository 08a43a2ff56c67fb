// Game processes by process id: start an executable, end a process, ask whether one runs.

#include <filesystem>
#include <system_error>

#include "commands/groups.hpp"
#include "platform/process.hpp"

namespace ostrel::commands {

namespace {

CommandResult launch_game(const CommandContext& ctx) {
    const std::string& exe_path = ctx.args.text(0);
    std::error_code ec;
    auto status = std::filesystem::status(exe_path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found)
        return std::unexpected("Executable not found: " + exe_path);
    if (status.type() != std::filesystem::file_type::regular) return std::unexpected("Not a file: " + exe_path);

    // The exact path, never a PATH search: a bare name means the file just checked in the
    // working folder.
    auto pid = platform::spawn({.program = exe_path, .args = {}, .working_folder = {}, .search_path = false,
                                .on_exit = nullptr});
    if (!pid) return std::unexpected("Failed to launch game: " + pid.error());
    return JsonText{std::to_string(*pid)};
}

CommandResult kill_game(const CommandContext& ctx) {
    // Whether a process was ended is not reported.
    platform::kill_process(ctx.args.u32(0));
    return json_null();
}

CommandResult check_process_alive(const CommandContext& ctx) {
    return JsonText{platform::is_alive(ctx.args.u32(0)) ? "true" : "false"};
}

}  // namespace

std::vector<Command> process_commands() {
    return {
        {"launch_game", {{"exePath", ArgType::Text}}, Mode::Task, launch_game},
        {"kill_game", {{"pid", ArgType::U32}}, Mode::Task, kill_game},
        {"check_process_alive", {{"pid", ArgType::U32}}, Mode::Task, check_process_alive},
    };
}

}  // namespace ostrel::commands
