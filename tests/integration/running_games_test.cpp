// The running-games registry: running_games.json through the commands, its watchers, and the
// same commands through ostrel-invoke.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/launch/process.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/process.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/shell_events.hpp"
#include "support/invoke.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ostrel::test::call_command;
using ostrel::test::eventually;
using ostrel::test::read_file;
using ostrel::test::run_invoke;
using ostrel::test::TempDir;
using ostrel::test::write_file;

namespace {

// A process id that names no process: a child that has ended and been reaped.
std::uint32_t gone_pid() {
    // The child runs `true` through a PATH search and exits at once; polling until `is_alive` is
    // false ensures the id no longer names a running process before a watcher is given it.
    auto pid = ostrel::platform::spawn({.program = "true", .args = {}, .working_folder = {}, .search_path = true,
                                        .on_exit = nullptr});
    EXPECT_TRUE(pid);
    EXPECT_TRUE(eventually([&] { return !ostrel::platform::is_alive(*pid); }));
    return *pid;
}

// Each test gets its own data folder, through XDG_DATA_HOME, and its own headless shell, so
// registry state never carries over between tests.
class RunningGames : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable is set before any command runs, and the overwrite flag 1 replaces whatever
        // value an earlier test left behind.
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
        // A 20 ms interval lets the watcher tests see an exit within a few polls. 20 ms is also
        // the lowest interval RunningGamesState accepts, as the environment test below shows.
        app->run_state<ostrel::commands::RunningGamesState>().poll_interval = 20ms;
    }
    TempDir data;
    // This initializer relies on `data` being declared above `file`, so the temporary folder
    // already exists when its path is read. Reordering these members would read an unconstructed
    // TempDir.
    std::string file = data.path() + "/com.ostrel.launcher/running_games.json";
    std::shared_ptr<ostrel::platform::HeadlessShell> app = std::make_shared<ostrel::platform::HeadlessShell>();

    // Answers the command's reply text, either "ok <json>" or "err <message>".
    std::string call(const std::string& name, const json& args = json::object()) {
        return call_command(app, name, args).answer();
    }
    // Counts only "game-exited" events whose payload equals exactly {"game_id": id}, so an event
    // that carried any other field would not be counted.
    std::size_t exits_for(const std::string& game_id) const {
        return ostrel::test::count_events(*app, "game-exited", json({{"game_id", game_id}}).dump());
    }
};

TEST_F(RunningGames, SaveGetRemove) {
    // Reading an empty registry answers an empty object and does not create the file.
    EXPECT_EQ(call("get_running_games"), "ok {}");
    EXPECT_FALSE(fs::exists(file));

    EXPECT_EQ(call("save_running_game", {{"gameId", "alpha"}, {"pid", 100}}), "ok null");
    // A second save under the same id replaces the pid. 4294967295 is the largest 32-bit unsigned
    // value, and it is kept exactly.
    EXPECT_EQ(call("save_running_game", {{"gameId", "alpha"}, {"pid", 4294967295u}}), "ok null");
    EXPECT_EQ(call("save_running_game", {{"gameId", "beta"}, {"pid", 7}}), "ok null");
    // The file is written with a two-space indent, its keys in sorted order and no trailing
    // newline.
    EXPECT_EQ(read_file(file), "{\n  \"alpha\": 4294967295,\n  \"beta\": 7\n}");
    EXPECT_EQ(call("get_running_games"), R"(ok {"alpha":4294967295,"beta":7})");

    EXPECT_EQ(call("remove_running_game", {{"gameId", "alpha"}}), "ok null");
    // Removing an id that is not present is not an error.
    EXPECT_EQ(call("remove_running_game", {{"gameId", "unknown"}}), "ok null");
    EXPECT_EQ(read_file(file), "{\n  \"beta\": 7\n}");
    EXPECT_EQ(call("remove_running_game", {{"gameId", "beta"}}), "ok null");
    // Removing the last entry leaves "{}" in place rather than deleting the file.
    EXPECT_EQ(read_file(file), "{}");
}

TEST_F(RunningGames, RemovingFromNoFileCreatesAnEmptyOne) {
    EXPECT_EQ(call("remove_running_game", {{"gameId", "x"}}), "ok null");
    EXPECT_EQ(read_file(file), "{}");
}

// Each content is unusable: a negative value, a fraction, 2^32 (one past the 32-bit range), a
// string, an array, text that is not JSON, an empty file, trailing text, and 1.0 written as a
// float. Every one reads as empty, and a save then rewrites the file with only the new entry, so
// the bad content is dropped rather than merged.
TEST_F(RunningGames, UnusableContentReadsEmpty) {
    fs::create_directories(fs::path(file).parent_path());
    for (const char* content : {R"({"a": -1})", R"({"a": 1.5})", R"({"a": 4294967296})", R"({"a": "5"})", "[1]",
                                "not json", "", R"({"a": 1} x)", R"({"a": 1.0})"}) {
        write_file(file, content);
        EXPECT_EQ(call("get_running_games"), "ok {}") << content;
        EXPECT_EQ(call("save_running_game", {{"gameId", "b"}, {"pid", 2}}), "ok null");
        EXPECT_EQ(read_file(file), "{\n  \"b\": 2\n}") << content;
    }
}

TEST_F(RunningGames, NotUtf8FailsAndLeavesTheFile) {
    fs::create_directories(fs::path(file).parent_path());
    // The lone byte 0xE9 is not valid UTF-8.
    const std::string latin1 = "{\"caf\xE9\": 5}";
    write_file(file, latin1);
    // Unlike unusable content, invalid UTF-8 is an error for every command, and the file keeps its
    // bytes.
    EXPECT_EQ(call("get_running_games"), "err stream did not contain valid UTF-8");
    EXPECT_EQ(call("save_running_game", {{"gameId", "b"}, {"pid", 2}}), "err stream did not contain valid UTF-8");
    EXPECT_EQ(call("remove_running_game", {{"gameId", "b"}}), "err stream did not contain valid UTF-8");

    // A watcher reports the end but leaves the file alone too.
    EXPECT_EQ(call("monitor_running_game", {{"gameId", "b"}, {"pid", gone_pid()}}), "ok null");
    // The 50 ms pause gives the watcher time to attempt its removal before the file is compared.
    ASSERT_TRUE(eventually([&] { return exits_for("b") == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_file(file), latin1);
}

TEST_F(RunningGames, ARegistryThatIsNoFileOrHugeIsNeverWaitedOnNorRead) {
    {
        // The helper places a FIFO at the registry path for the length of this block. Its checks
        // show that no command blocks trying to read the FIFO.
        ostrel::test::StuckPipe pipe(file);
        // Each command answers, so none waits behind another holding the lock.
        EXPECT_EQ(call("get_running_games"), "err Not a regular file");
        EXPECT_EQ(call("save_running_game", {{"gameId", "b"}, {"pid", 2}}), "err Not a regular file");
        EXPECT_EQ(call("remove_running_game", {{"gameId", "b"}}), "err Not a regular file");
        // The watcher still answers ok and reports the exit even though it cannot touch the
        // registry.
        EXPECT_EQ(call("monitor_running_game", {{"gameId", "b"}, {"pid", gone_pid()}}), "ok null");
        ASSERT_TRUE(eventually([&] { return exits_for("b") == 1; }));
        EXPECT_EQ(call("get_running_games"), "err Not a regular file");
        EXPECT_FALSE(pipe.was_stuck());
        // The FIFO is still a FIFO, so no command replaced it with a regular file.
        EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
    }
    // 200u << 20 is 209715200 bytes, far over the 1048576-byte cap in the message. A sparse file
    // of that size takes almost no disk space.
    ostrel::test::write_sparse_file(file, 200u << 20);
    EXPECT_EQ(call("get_running_games"), "err File too large (209715200 bytes, at most 1048576)");
    EXPECT_EQ(call("save_running_game", {{"gameId", "b"}, {"pid", 2}}), "err File too large (209715200 bytes, at most 1048576)");
    // The refused save leaves the oversized file at its size instead of truncating it.
    EXPECT_EQ(fs::file_size(file), 200u << 20);
}

TEST_F(RunningGames, AFolderThatCannotBeMadeIsTheError) {
    // A regular file where the application folder belongs makes creating that folder fail, and
    // both reads and saves report the failure.
    write_file(data.path() + "/com.ostrel.launcher", "a file where the folder belongs");
    EXPECT_EQ(call("get_running_games"), "err Not a directory");
    EXPECT_EQ(call("save_running_game", {{"gameId", "a"}, {"pid", 1}}), "err Not a directory");
}

TEST_F(RunningGames, AWatcherReportsAGoneProcessAndRemovesTheGame) {
    EXPECT_EQ(call("save_running_game", {{"gameId", "gone"}, {"pid", 1}}), "ok null");
    EXPECT_EQ(call("save_running_game", {{"gameId", "kept"}, {"pid", 2}}), "ok null");
    std::uint32_t pid = gone_pid();
    EXPECT_EQ(call("monitor_running_game", {{"gameId", "gone"}, {"pid", pid}}), "ok null");
    // Two watchers of the same game and pid each report the exit, so two events are expected. Only
    // "gone" is removed. The second removal finds the id already gone, which SaveGetRemove shows
    // is harmless.
    EXPECT_EQ(call("monitor_running_game", {{"gameId", "gone"}, {"pid", pid}}), "ok null");
    ASSERT_TRUE(eventually([&] { return exits_for("gone") == 2; }));
    ASSERT_TRUE(eventually([&] { return read_file(file) == "{\n  \"kept\": 2\n}"; }));
}

TEST_F(RunningGames, AWatcherWaitsWhileTheProcessRuns) {
    // `sleep 30` stays alive well past the 200 ms of observation below.
    auto pid = ostrel::platform::spawn({.program = "sleep", .args = {"30"}, .working_folder = {}, .search_path = true,
                                        .on_exit = nullptr});
    ASSERT_TRUE(pid);
    EXPECT_EQ(call("save_running_game", {{"gameId", "live"}, {"pid", *pid}}), "ok null");
    EXPECT_EQ(call("monitor_running_game", {{"gameId", "live"}, {"pid", *pid}}), "ok null");
    std::this_thread::sleep_for(200ms);  // ten looks at the running process
    EXPECT_EQ(exits_for("live"), 0u);
    // While the process lives, its entry stays in the registry.
    EXPECT_EQ(call("get_running_games"), "ok {\"live\":" + std::to_string(*pid) + "}");

    // After the kill, exactly one exit is reported and the entry is removed.
    ostrel::platform::kill_process(*pid);
    ASSERT_TRUE(eventually([&] { return exits_for("live") == 1; }));
    ASSERT_TRUE(eventually([&] { return call("get_running_games") == "ok {}"; }));
}

// Sixteen threads save distinct ids at the same time. A read-modify-write that was not serialized
// would drop some of them, so a final size of 16 shows that every save was kept.
TEST_F(RunningGames, ConcurrentChangesAreNotLost) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 16; ++i)
        writers.emplace_back([&, i] {
            EXPECT_EQ(call("save_running_game", {{"gameId", "g" + std::to_string(i)}, {"pid", i}}), "ok null");
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(json::parse(read_file(file)).size(), 16u);
}

TEST(RunningGamesState, LooksEveryThreeSecondsUnlessLoweredNeverIntoABusyLoop) {
    // The state reads the variable when it is constructed, so the variable is cleared first to get
    // the default.
    unsetenv("OSTREL_RUNNING_GAME_POLL_MS");
    EXPECT_EQ(ostrel::commands::RunningGamesState{}.poll_interval, 3000ms);
    struct Case {
        const char* text;
        std::chrono::milliseconds interval;
    };
    // The cases trace the rules: 25 is kept; 19 and 0 are raised to the 20 ms floor; 5000, a
    // negative value, text and an overflowing number all yield 3000 ms, the same as the unset
    // default.
    for (const Case c : {Case{"25", 25ms}, Case{"20", 20ms}, Case{"19", 20ms}, Case{"0", 20ms}, Case{"5000", 3000ms}, Case{"-5", 3000ms},
                         Case{"x", 3000ms}, Case{"9999999999999999999999", 3000ms}}) {
        setenv("OSTREL_RUNNING_GAME_POLL_MS", c.text, 1);
        EXPECT_EQ(ostrel::commands::RunningGamesState{}.poll_interval, c.interval) << c.text;
    }
    // Cleared again so later tests construct states with the default interval.
    unsetenv("OSTREL_RUNNING_GAME_POLL_MS");
}

TEST(RunningGamesInvoke, EachCommand) {
    TempDir data;
    // The commands go to stdin one per line. A poll value of "0" is raised to the 20 ms floor.
    auto out = run_invoke({}, {{"XDG_DATA_HOME", data.path()}, {"OSTREL_RUNNING_GAME_POLL_MS", "0"}},
                          "get_running_games\n"
                          "save_running_game {\"gameId\": \"g\", \"pid\": 42}\n"
                          "save_running_game {\"gameId\": \"h\", \"pid\": 43}\n"
                          "remove_running_game {\"gameId\": \"h\"}\n"
                          "get_running_games\n"
                          "save_running_game {\"gameId\": \"g\", \"pid\": -1}\n"
                          "monitor_running_game {\"gameId\": \"g\", \"pid\": 42}\n");
    // At least one answer line is expected per command.
    ASSERT_GE(out.lines.size(), 7u) << out.out;
    EXPECT_EQ(out.lines[0], "ok {}");
    EXPECT_EQ(out.lines[1], "ok null");
    EXPECT_EQ(out.lines[2], "ok null");
    EXPECT_EQ(out.lines[3], "ok null");
    // "h" was removed, so only "g" remains.
    EXPECT_EQ(out.lines[4], R"(ok {"g":42})");
    // A pid of -1 fails argument parsing. Only the message prefix is compared.
    EXPECT_EQ(out.lines[5].rfind("err invalid args `pid` for command `save_running_game`: ", 0), 0u) << out.lines[5];
    EXPECT_EQ(out.lines[6], "ok null");
    // This run, whose answers include one err, is expected to exit with code 1.
    EXPECT_EQ(out.exit_code, 1);
}

}  // namespace
