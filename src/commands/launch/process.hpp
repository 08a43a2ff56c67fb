#pragma once
// The running-games registry: running_games.json in the application-data folder, a map from
// game id to process id, changed only under one lock per application.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/shell.hpp"

namespace ostrel::commands {

using RunningGames = std::map<std::string, std::uint32_t>;

// Run-scoped state of the registry: the lock held from each load to the end of its save, and the
// watchers' pause between two looks at their process (3 s; tests lower it, never below
// kMinPollInterval, so a watcher never turns into a busy loop).
struct RunningGamesState {
    static constexpr std::chrono::milliseconds kPollInterval{3000};
    static constexpr std::chrono::milliseconds kMinPollInterval{20};
    // OSTREL_RUNNING_GAME_POLL_MS, a whole number of milliseconds up to kPollInterval, lowers the
    // interval; one below the floor is raised to it, anything else is ignored.
    RunningGamesState();
    std::mutex file_lock;
    std::chrono::milliseconds poll_interval{kPollInterval};
};

// running_games.json in the application-data folder, which is created when missing.
std::expected<std::filesystem::path, std::string> running_games_path(const AppHandle& app);

// The registry holds a few short names; a larger file is not read.
inline constexpr std::size_t kMaxRunningGamesBytes = std::size_t{1} << 20;

// A missing file, and content that is not an object of process ids, read as empty; a read
// failure (a file that is no regular file or is larger than kMaxRunningGamesBytes included), and
// content that is not UTF-8, are errors.
std::expected<RunningGames, std::string> load_running_games(const std::filesystem::path& file);

// The map pretty-printed with a two-space indent ("{}" when empty), replacing the file whole.
std::expected<void, std::string> save_running_games(const std::filesystem::path& file, const RunningGames& games);

// The four registry operations as the commands run them.
std::expected<RunningGames, std::string> get_running_games(const AppHandle& app);
std::expected<void, std::string> save_running_game(const AppHandle& app, const std::string& game_id, std::uint32_t pid);
std::expected<void, std::string> remove_running_game(const AppHandle& app, const std::string& game_id);
// Starts a watcher that looks at `pid` every poll interval and, once it has gone, sends
// "game-exited" and removes the game from the registry. Returns at once.
std::expected<void, std::string> monitor_running_game(const AppHandle& app, const std::string& game_id,
                                                      std::uint32_t pid);

}  // namespace ostrel::commands
