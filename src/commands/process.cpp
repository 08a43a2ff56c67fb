// Game processes by process id: start an executable, end a process, ask whether one runs.

#include <filesystem>
#include <system_error>

#include "commands/groups.hpp"
#include "platform/process.hpp"

namespace ostrel::commands {

namespace {

struct LaunchGameArgs {
    std::string exe_path;
    static constexpr auto fields() { return std::tuple{arg<&LaunchGameArgs::exe_path>("exePath")}; }
};

struct PidArgs {
    std::uint32_t pid = 0;
    static constexpr auto fields() { return std::tuple{arg<&PidArgs::pid>("pid")}; }
};

CommandResult launch_game(const AppHandle&, const LaunchGameArgs& args) {
    const std::string& exe_path = args.exe_path;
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

CommandResult kill_game(const AppHandle&, const PidArgs& args) {
    // Whether a process was ended is not reported.
    platform::kill_process(args.pid);
    return json_null();
}

CommandResult check_process_alive(const AppHandle&, const PidArgs& args) {
    return JsonText{platform::is_alive(args.pid) ? "true" : "false"};
}

}  // namespace

std::vector<Command> process_commands() {
    return {
        command<LaunchGameArgs>("launch_game", Mode::Task, launch_game),
        command<PidArgs>("kill_game", Mode::Task, kill_game),
        command<PidArgs>("check_process_alive", Mode::Task, check_process_alive),
    };
}

}  // namespace ostrel::commands
