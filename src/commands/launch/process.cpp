// Game processes by process id: start an executable, end a process, ask whether one runs; and
// the running-games registry with its watchers.

#include "commands/launch/process.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "commands/dispatch/events.hpp"
#include "commands/dispatch/groups.hpp"
#include "models/json_value.hpp"
#include "models/launch_records.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace ostrel::commands {

// ---- running-games registry ---------------------------------------------------------------------

namespace {

// One RunningGamesState per application run; its mutex orders every registry file access in this
// file.
RunningGamesState& registry_state(const AppHandle& app) { return app->run_state<RunningGamesState>(); }

// One look at the registry under its lock: load, change, save.
template <typename Change>
std::expected<void, std::string> change_running_games(const AppHandle& app, Change change) {
    // The path is resolved before the lock is taken. The lock then spans load through save, so two
    // changes cannot interleave and lose one. A failed load returns before the change is applied.
    auto file = running_games_path(app);
    if (!file) return std::unexpected(file.error());
    std::lock_guard lock(registry_state(app).file_lock);
    auto games = load_running_games(*file);
    if (!games) return std::unexpected(games.error());
    // The file is saved after every change, even one that altered nothing.
    change(*games);
    return save_running_games(*file, *games);
}

// The watcher's body: looks at the process every poll interval until it has gone, then tells the
// page and takes the game out of the registry. Every failure here is ignored.
void watch_running_game(AppHandle app, std::string game_id, std::uint32_t pid) {
    // The floor is applied again here. The sleep comes before the first look, so even a process
    // already gone is reported only after one interval (3 s by default).
    const auto interval = std::max(registry_state(app).poll_interval, RunningGamesState::kMinPollInterval);
    do {
        std::this_thread::sleep_for(interval);
    } while (platform::is_alive(pid));
    (void)emit(app, "game-exited", models::GameExited{game_id});
    (void)change_running_games(app, [&](RunningGames& games) { games.erase(game_id); });
}

}  // namespace

// Examples: "500" gives 500 ms and "5" is raised to 20 ms. "5000" is above 3000 and ignored.
// "12ms" is ignored because parsing must reach the end of the text. "-1" fails the value >= 0
// test.
RunningGamesState::RunningGamesState() {
    if (const char* text = std::getenv("OSTREL_RUNNING_GAME_POLL_MS"); text && *text) {
        const std::string_view ms(text);
        long long value = -1;
        auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
        if (ec == std::errc() && end == ms.data() + ms.size() && value >= 0 && value <= kPollInterval.count())
            poll_interval = std::max(std::chrono::milliseconds(value), kMinPollInterval);
    }
}

std::expected<std::filesystem::path, std::string> running_games_path(const AppHandle& app) {
    return platform::app_data_file(*app, "running_games.json");
}

// A missing file, unparseable text or a non-object all read as an empty map, so the next save
// overwrites that content. A read failure is an error.
std::expected<RunningGames, std::string> load_running_games(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return RunningGames{};
    auto text = platform::read_text_file(file, kMaxRunningGamesBytes);
    if (!text) return std::unexpected(text.error());
    auto value = models::parse_json(*text);
    if (!value || !value->is_object()) return RunningGames{};
    RunningGames games;
    for (const auto& [game_id, pid] : value->items()) {
        auto number = models::read_u32(pid);
        // One value that is not a u32 empties the whole map, not just that entry.
        if (!number) return RunningGames{};
        games[game_id] = *number;
    }
    return games;
}

// The replace handler turns invalid UTF-8 in game ids into replacement characters instead of
// throwing; the file gets the private mode.
std::expected<void, std::string> save_running_games(const std::filesystem::path& file, const RunningGames& games) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [game_id, pid] : games) object[game_id] = pid;
    return platform::write_file_atomic(file, object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
                                       platform::kPrivateFileMode);
}

// Reads under the same lock as the changes, so it never sees a load-change-save in progress.
std::expected<RunningGames, std::string> get_running_games(const AppHandle& app) {
    auto file = running_games_path(app);
    if (!file) return std::unexpected(file.error());
    std::lock_guard lock(registry_state(app).file_lock);
    return load_running_games(*file);
}

std::expected<void, std::string> save_running_game(const AppHandle& app, const std::string& game_id,
                                                   std::uint32_t pid) {
    return change_running_games(app, [&](RunningGames& games) { games[game_id] = pid; });
}

std::expected<void, std::string> remove_running_game(const AppHandle& app, const std::string& game_id) {
    return change_running_games(app, [&](RunningGames& games) { games.erase(game_id); });
}

// std::thread copies app, game_id and pid into the detached watcher, so it outlives this call.
// Monitoring one game twice starts two watchers. Failing to start a thread throws
// std::system_error, which is turned into an error here.
std::expected<void, std::string> monitor_running_game(const AppHandle& app, const std::string& game_id,
                                                      std::uint32_t pid) {
    try {
        std::thread(watch_running_game, app, game_id, pid).detach();
    } catch (const std::system_error& e) {
        return std::unexpected("Failed to start the process watcher: " + std::string(e.what()));
    }
    return {};
}

// ---- commands ---------------------------------------------------------------------------------

namespace {

struct LaunchGameArgs {
    std::string exe_path;
    static constexpr auto fields() { return std::tuple{arg<&LaunchGameArgs::exe_path>("exePath")}; }
};

struct PidArgs {
    std::uint32_t pid = 0;
    static constexpr auto fields() { return std::tuple{arg<&PidArgs::pid>("pid")}; }
};

// std::filesystem::status follows symlinks. A status error or a missing file reads as not found,
// and any type other than a regular file is rejected. On success the process id is returned as
// JSON number text.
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

// Answers with the JSON text true or false.
CommandResult check_process_alive(const AppHandle&, const PidArgs& args) {
    return JsonText{platform::is_alive(args.pid) ? "true" : "false"};
}

struct GameIdArgs {
    std::string game_id;
    static constexpr auto fields() { return std::tuple{arg<&GameIdArgs::game_id>("gameId")}; }
};

struct GamePidArgs {
    std::string game_id;
    std::uint32_t pid = 0;
    static constexpr auto fields() {
        return std::tuple{arg<&GamePidArgs::game_id>("gameId"), arg<&GamePidArgs::pid>("pid")};
    }
};

// Maps success to JSON null and passes any error text through.
CommandResult null_or_error(const std::expected<void, std::string>& done) {
    if (!done) return std::unexpected(done.error());
    return json_null();
}

// std::map keeps the game ids sorted, so the JSON object lists them in key order.
CommandResult get_running_games_command(const AppHandle& app) {
    auto games = get_running_games(app);
    if (!games) return std::unexpected(games.error());
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [game_id, pid] : *games) object[game_id] = pid;
    std::string out;
    models::append_json_value(out, object);
    return JsonText{std::move(out)};
}

CommandResult save_running_game_command(const AppHandle& app, const GamePidArgs& args) {
    return null_or_error(save_running_game(app, args.game_id, args.pid));
}

CommandResult remove_running_game_command(const AppHandle& app, const GameIdArgs& args) {
    return null_or_error(remove_running_game(app, args.game_id));
}

CommandResult monitor_running_game_command(const AppHandle& app, const GamePidArgs& args) {
    return null_or_error(monitor_running_game(app, args.game_id, args.pid));
}

}  // namespace

// All seven registry and process commands run in Task mode.
std::vector<Command> process_commands() {
    return {
        command<LaunchGameArgs>("launch_game", Mode::Task, launch_game),
        command<PidArgs>("kill_game", Mode::Task, kill_game),
        command<PidArgs>("check_process_alive", Mode::Task, check_process_alive),
        command<GamePidArgs>("monitor_running_game", Mode::Task, monitor_running_game_command),
        command("get_running_games", Mode::Task, get_running_games_command),
        command<GamePidArgs>("save_running_game", Mode::Task, save_running_game_command),
        command<GameIdArgs>("remove_running_game", Mode::Task, remove_running_game_command),
    };
}

}  // namespace ostrel::commands
