// Real launches: a tiny Java program stands in for the game client, records how it was started,
// and the test follows it to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/launch/mc_launch.hpp"
#include "commands/launch/process.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/temp_file.hpp"
#include "support/archives.hpp"
#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/poll.hpp"
#include "support/shell_events.hpp"
#include "support/invoke.hpp"
#include "support/launch_fixtures.hpp"

namespace fs = std::filesystem;
using namespace ostrel::commands;
using nlohmann::json;
using ostrel::test::eventually;
using ostrel::test::read_file;
using ostrel::test::run_invoke;
using ostrel::test::TempDir;
using ostrel::test::write_file;
using Strings = std::vector<std::string>;

namespace {

constexpr const char* kToken = "secret-access-token-4711";

Strings lines_of(const std::string& text) {
    Strings out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// argv of a running process.
Strings command_line(std::uint32_t pid) {
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    Strings out;
    std::size_t start = 0;
    for (std::size_t end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1)
        out.push_back(raw.substr(start, end - start));
    return out;
}

// An installation with version "tiny": the tiny program as its client jar, one natives library.
struct TinyInstall {
    TempDir dir;
    std::string install = dir.path();
    TinyInstall() {
        fs::create_directories(install + "/versions/tiny");
        fs::copy_file(ostrel::test::tiny_game_jar(), install + "/versions/tiny/tiny.jar");
        ostrel::test::write_zip(install + "/libraries/org/example/native-lib/1.0/native-lib-1.0-natives-linux.jar",
                                {{"META-INF/MANIFEST.MF", "m"}, {"linux/x64/libdemo.so", "elf"}});
        json profile = {{"id", "tiny"},
                        {"mainClass", "Main"},
                        {"assetIndex", {{"id", "5"}}},
                        {"libraries", {{{"name", "org.example:native-lib:1.0:natives-linux"}}}},
                        {"arguments",
                         {{"game",
                           {"--username", "${auth_player_name}", "--gameDir", "${game_directory}", "--assetIndex",
                            "${assets_index_name}", "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}",
                            "--userType", "${user_type}"}}}}};
        write_file(install + "/versions/tiny/tiny.json", profile.dump());
    }
    LaunchRequest request(const std::string& game_id) const {
        return {.game_id = game_id,
                .mc_version = "tiny",
                .loader = "vanilla",
                .loader_version = "",
                .java_path = ostrel::test::java_program(),
                .install_path = install,
                .player_name = "Steve",
                .player_uuid = "0123abcd",
                .access_token = kToken,
                .ram_mb = 256,
                .server_list_json = R"([{"name": "A", "address": "b"}])",
                .launcher_lang = "ja"};
    }
};

// The command's arguments as the page sends them.
json invoke_args(const LaunchRequest& request) {
    return {{"gameId", request.game_id},         {"mcVersion", request.mc_version},
            {"loader", request.loader},          {"loaderVersion", request.loader_version},
            {"javaPath", request.java_path},     {"installPath", request.install_path},
            {"playerName", request.player_name}, {"playerUuid", request.player_uuid},
            {"accessToken", request.access_token}, {"ramMb", request.ram_mb},
            {"serverListJson", request.server_list_json}, {"launcherLang", request.launcher_lang}};
}

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry must not be touched by a launch: point the data folder at a fresh place.
        setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    }
    TempDir data;
    TinyInstall tiny;
    std::shared_ptr<ostrel::platform::HeadlessShell> shell = std::make_shared<ostrel::platform::HeadlessShell>();
    ostrel::AppHandle app = shell;

    std::size_t exits_for(const std::string& game_id) const {
        return ostrel::test::count_events(*shell, "game-exited", json({{"game_id", game_id}}).dump());
    }
};

TEST_F(Launch, StartsJavaWithTheCommandLineAndReportsTheEnd) {
    const std::string& install = tiny.install;
    write_file(install + "/hold", "");
    auto pid = launch_minecraft(app, tiny.request("game-1"));
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(install + "/record.txt"); }));

    EXPECT_EQ(command_line(*pid),
              (Strings{ostrel::test::java_program(), "-Xmx256m", "-Xms256m",
                       "-Djava.library.path=" + install + "/versions/tiny/natives", "-XX:+UnlockExperimentalVMOptions",
                       "-XX:+UseG1GC", "-XX:G1NewSizePercent=20", "-XX:G1ReservePercent=20", "-XX:MaxGCPauseMillis=50",
                       "-XX:G1HeapRegionSize=32M", "-cp",
                       install + "/libraries/org/example/native-lib/1.0/native-lib-1.0-natives-linux.jar:" + install +
                           "/versions/tiny/tiny.jar",
                       "Main", "--username", "Steve", "--gameDir", install, "--assetIndex", "5", "--uuid", "0123abcd",
                       "--accessToken", kToken, "--userType", "msa"}));
    EXPECT_EQ(lines_of(read_file(install + "/record.txt")),
              (Strings{fs::canonical(install).string(), "--username", "Steve", "--gameDir", install, "--assetIndex",
                       "5", "--uuid", "0123abcd", "--accessToken", kToken, "--userType", "msa"}));

    // The game folder was prepared before the start.
    EXPECT_EQ(read_file(install + "/options.txt"), "skipMultiplayerWarning:true\nlang:ja_jp\n");
    EXPECT_TRUE(fs::exists(install + "/.ostrel_init"));
    EXPECT_EQ(fs::file_size(install + "/servers.dat"), 56u);
    EXPECT_EQ(read_file(install + "/versions/tiny/natives/libdemo.so"), "elf");
    EXPECT_EQ(exits_for("game-1"), 0u);
    EXPECT_TRUE(ostrel::platform::is_alive(*pid));

    fs::remove(install + "/hold");
    ASSERT_TRUE(eventually([&] { return exits_for("game-1") == 1; }));
    // Reaped before the event: neither running nor a zombie.
    EXPECT_FALSE(ostrel::platform::is_alive(*pid));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid) + "/stat") &&
                 read_file("/proc/" + std::to_string(*pid) + "/stat").find(") Z") != std::string::npos);

    // The token went to the game's command line only: no file the launcher wrote holds it, and
    // the registry was left alone.
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
        if (!entry.is_regular_file() || entry.path().filename() == "record.txt") continue;
        EXPECT_EQ(read_file(entry.path().string()).find(kToken), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(fs::exists(data.path() + "/com.ostrel.launcher/running_games.json"));
}

TEST_F(Launch, TwoLaunchesTwoProcessesTwoEvents) {
    auto first = launch_minecraft(app, tiny.request("first"));
    auto second = launch_minecraft(app, tiny.request("second"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    ASSERT_TRUE(eventually([&] { return exits_for("first") == 1 && exits_for("second") == 1; }));
    EXPECT_EQ(shell->events().size(), 2u);
}

// What two launches into one folder must leave, whichever came first: the first start's
// options, the natives whole, and no temporary file anywhere.
void expect_one_prepared_folder(const std::string& install) {
    EXPECT_EQ(read_file(install + "/options.txt"), "skipMultiplayerWarning:true\nlang:ja_jp\n");
    EXPECT_TRUE(fs::exists(install + "/.ostrel_init"));
    EXPECT_EQ(read_file(install + "/versions/tiny/natives/libdemo.so"), "elf");
    EXPECT_EQ(fs::file_size(install + "/servers.dat"), 56u);
    for (const auto& entry : fs::recursive_directory_iterator(install))
        EXPECT_FALSE(ostrel::platform::is_temp_name(entry.path().filename().native())) << entry.path();
}

// A first start again: nothing of an earlier launch left in the folder.
void forget_launches(const std::string& install) {
    for (const char* name : {"/options.txt", "/.ostrel_init", "/servers.dat", "/record.txt"}) fs::remove(install + name);
    fs::remove_all(install + "/versions/tiny/natives");
}

TEST_F(Launch, TwoFirstLaunchesIntoOneFolderAtOnce) {
    // The race is in the folder's preparation, before the program starts: rounds of two threads
    // let loose together, each starting "true" so the rounds stay cheap on a loaded machine.
    auto request = tiny.request("together");
    request.java_path = "true";
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        forget_launches(tiny.install);
        std::atomic<int> waiting{2};
        std::expected<std::uint32_t, std::string> answers[2];
        std::vector<std::thread> launches;
        for (auto& answer : answers)
            launches.emplace_back([&] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                answer = launch_minecraft(app, request);
            });
        for (auto& t : launches) t.join();
        for (const auto& answer : answers) ASSERT_TRUE(answer) << answer.error();
        expect_one_prepared_folder(tiny.install);
        if (HasFailure()) break;
    }

    // Two processes, each a whole invoke with a real game, now and again.
    auto args = invoke_args(tiny.request("apart"));
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("processes, round " + std::to_string(round));
        forget_launches(tiny.install);
        std::optional<ostrel::test::InvokeOutput> outs[2];
        std::vector<std::thread> launches;
        for (auto& out : outs)
            launches.emplace_back([&] { out = run_invoke({"launch_minecraft", args.dump()}, {{"XDG_DATA_HOME", data.path()}}); });
        for (auto& t : launches) t.join();
        for (const auto& out : outs) ASSERT_EQ(out->exit_code, 0) << out->out;
        expect_one_prepared_folder(tiny.install);
        ASSERT_TRUE(eventually([&] { return fs::exists(tiny.install + "/record.txt"); }));
        if (HasFailure()) break;
    }
}

TEST_F(Launch, OptionsThatAreNoFileOrHugeAreLeftAloneWithoutDelayOrMemory) {
    auto args = invoke_args(tiny.request("options"));
    args["javaPath"] = "true";
    {
        ostrel::test::StuckPipe pipe(tiny.install + "/options.txt");
        auto out = run_invoke({"launch_minecraft", args.dump()}, {{"XDG_DATA_HOME", data.path()}});
        EXPECT_EQ(out.exit_code, 0) << out.out;
        EXPECT_FALSE(pipe.was_stuck());
    }
    ostrel::test::write_sparse_file(tiny.install + "/options.txt", 200u << 20);
    auto out = run_invoke({"launch_minecraft", args.dump()}, {{"XDG_DATA_HOME", data.path()}});
    EXPECT_EQ(out.exit_code, 0) << out.out;
    EXPECT_LT(out.max_rss_kb, 128 * 1024) << "peak resident memory in KiB (unbounded reading costs hundreds of MiB)";
    EXPECT_EQ(fs::file_size(tiny.install + "/options.txt"), 200u << 20);
    EXPECT_EQ(read_file(tiny.install + "/versions/tiny/natives/libdemo.so"), "elf") << "the launch went on";
}

TEST_F(Launch, ALaunchedGameAlsoMonitoredIsReportedTwice) {
    app->run_state<RunningGamesState>().poll_interval = std::chrono::milliseconds(20);
    write_file(tiny.install + "/hold", "");
    auto pid = launch_minecraft(app, tiny.request("both"));
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(monitor_running_game(app, "both", *pid));
    ASSERT_TRUE(eventually([&] { return fs::exists(tiny.install + "/record.txt"); }));
    fs::remove(tiny.install + "/hold");
    ASSERT_TRUE(eventually([&] { return exits_for("both") == 2; }));
    // The registry's watcher ends by rewriting the (empty) registry.
    ASSERT_TRUE(eventually([&] { return fs::exists(data.path() + "/com.ostrel.launcher/running_games.json"); }));
}

TEST_F(Launch, ZeroMemoryStillStartsAndReportsTheEnd) {
    auto request = tiny.request("zero");
    request.ram_mb = 0;
    auto pid = launch_minecraft(app, request);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(eventually([&] { return exits_for("zero") == 1; }));
    EXPECT_FALSE(fs::exists(tiny.install + "/record.txt"));  // Java refused the heap size
}

TEST_F(Launch, FailuresBeforeAndAtTheStart) {
    const std::string& install = tiny.install;
    // Without a main class nothing is touched.
    write_file(install + "/versions/tiny/tiny.json", R"({"libraries": []})");
    EXPECT_EQ(launch_minecraft(app, tiny.request("g")).error(), "Missing mainClass in profile");
    EXPECT_FALSE(fs::exists(install + "/versions/tiny/natives"));
    EXPECT_FALSE(fs::exists(install + "/options.txt"));
    EXPECT_FALSE(fs::exists(install + "/servers.dat"));

    // A program that does not exist fails the start, after the folder was prepared.
    write_file(install + "/versions/tiny/tiny.json", R"({"mainClass": "Main"})");
    auto request = tiny.request("g");
    request.java_path = install + "/no-such-java";
    EXPECT_EQ(launch_minecraft(app, request).error(), "Failed to launch Minecraft: No such file or directory");
    EXPECT_TRUE(fs::exists(install + "/options.txt"));
    EXPECT_TRUE(fs::exists(install + "/servers.dat"));

    // A server list that is not a non-empty array leaves servers.dat alone.
    for (const char* list : {"[]", "null", "not json", R"([{"name": "A", "address": "b"}] x)"}) {
        write_file(install + "/servers.dat", "player's own list");
        request.server_list_json = list;
        (void)launch_minecraft(app, request);
        EXPECT_EQ(read_file(install + "/servers.dat"), "player's own list") << list;
    }

    request.mc_version = "../tiny";
    EXPECT_NE(launch_minecraft(app, request).error().find("\"../tiny\""), std::string::npos);
    EXPECT_TRUE(shell->events().empty());
}

// A natives jar of half a megabyte whose library inflates to 160 MiB: the library streams to its
// file, so the launch's memory does not grow with it.
TEST_F(Launch, ANativeLibraryStreamsToItsFile) {
    constexpr std::uint64_t kInflated = std::uint64_t{160} << 20;
    ostrel::test::ArchiveItem big{"linux/x64/libdemo.so", ""};
    big.zeros = kInflated;
    write_file(tiny.install + "/libraries/org/example/native-lib/1.0/native-lib-1.0-natives-linux.jar",
               ostrel::test::make_zip({big}));
    auto request = tiny.request("big-natives");
    json args = {{"gameId", request.game_id},         {"mcVersion", request.mc_version},
                 {"loader", request.loader},          {"loaderVersion", request.loader_version},
                 {"javaPath", "/bin/true"},           {"installPath", request.install_path},
                 {"playerName", request.player_name}, {"playerUuid", request.player_uuid},
                 {"accessToken", request.access_token}, {"ramMb", request.ram_mb},
                 {"serverListJson", request.server_list_json}, {"launcherLang", request.launcher_lang}};
    auto out = run_invoke({"launch_minecraft", args.dump()}, {{"XDG_DATA_HOME", data.path()}});
    ASSERT_EQ(out.exit_code, 0) << out.out;
    EXPECT_EQ(fs::file_size(tiny.install + "/versions/tiny/natives/libdemo.so"), kInflated);
    RecordProperty("peak_rss_kb", std::to_string(out.max_rss_kb));
    // The sanitizers' allocator keeps freed memory in quarantine, and ThreadSanitizer's shadow of
    // the memory is resident too; the bound holds for the plain build.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(out.max_rss_kb, 100 * 1024) << "peak resident memory of the launch";
#endif
}

TEST_F(Launch, ThroughOstrelInvoke) {
    auto request = tiny.request("invoked");
    json args = invoke_args(request);
    auto out = run_invoke({"launch_minecraft", args.dump()}, {{"XDG_DATA_HOME", data.path()}});
    ASSERT_EQ(out.exit_code, 0) << out.out;
    // The game may end before the invoke does, and its "game-exited" then follows the answer.
    auto answer = std::find_if(out.lines.begin(), out.lines.end(), [](const std::string& line) {
        return line.starts_with("ok ") || line.starts_with("err ");
    });
    ASSERT_NE(answer, out.lines.end()) << out.out;
    ASSERT_TRUE(answer->starts_with("ok ")) << out.out;
    EXPECT_GT(std::stoul(answer->substr(3)), 0u);
    EXPECT_EQ(out.out.find(kToken), std::string::npos);  // nothing printed carries the token
    ASSERT_TRUE(eventually([&] { return fs::exists(tiny.install + "/record.txt"); }));
    EXPECT_EQ(lines_of(read_file(tiny.install + "/record.txt")).at(10), kToken);

    // A wrong kind of argument is refused before anything runs.
    args["ramMb"] = -1;
    auto refused = run_invoke({"launch_minecraft", args.dump()});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.lines.back().rfind("err invalid args `ramMb` for command `launch_minecraft`: ", 0), 0u)
        << refused.out;
}

// A launch writes servers.dat while the page syncs the same folder: a sync that runs while the
// file is being written (its sweep, and its "full_sync" deletion of what the manifest does not
// list) leaves the file being written, and servers.dat lands whole.
TEST(LaunchBesideSync, ServersDatBeingWrittenOutlivesASyncOfTheFolder) {
    TempDir dir;
    ostrel::test::FakeHttpServer service;
    service.on("/files/a", ostrel::test::Reply::bytes("a"));
    const json manifest = {{"files", {{{"path", "a.txt"}, {"hash", ostrel::platform::sha256_hex("a")}, {"size", 1},
                                       {"url", service.url("/files/a")}}}},
                           {"root_sync_type", "full_sync"}};
    service.on("/api/versions/v1/manifest", ostrel::test::Reply::json(manifest.dump()));
    const std::string bytes = servers_dat_bytes({{"A", "b"}});
    std::string synced;
    auto written = ostrel::platform::write_file_atomic_with(dir.path() + "/servers.dat", [&](int fd) {
        synced = ostrel::test::call_command("sync_files", {{"apiBase", service.url("/api")},
                                                           {"gameId", "g"},
                                                           {"versionId", "v1"},
                                                           {"installPath", dir.path()}})
                     .answer();
        return ostrel::platform::write_fully(fd, bytes);
    });
    EXPECT_EQ(synced, R"(ok {"downloaded":1,"deleted":0,"skipped":0})");
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(dir.path() + "/servers.dat"), bytes);
}

// Java splits its class path at ":" here: a library "ab:/elsewhere/evil.jar" would bring in
// /elsewhere/evil.jar, and an installation folder holding ":" breaks every entry, so the game
// could never start. Both are refused, naming what holds the separator, before anything is
// written or started.
TEST_F(Launch, APathHoldingTheClassPathSeparatorIsRefused) {
    TempDir elsewhere;
    const std::string& install = tiny.install;
    struct Case {
        const char* what;
        std::function<std::string()> arrange;  // answers the installation folder to launch from
        std::function<std::string(const std::string& folder)> error;
    } cases[] = {
        {"library path",
         [&] {
             // As an earlier installation wrote it, and the jar it would bring in.
             const std::string path = "ab:" + elsewhere.path() + "/evil.jar";
             fs::create_directories(fs::path(install + "/libraries/" + path).parent_path());
             write_file(install + "/libraries/" + path, "");
             fs::copy_file(ostrel::test::tiny_game_jar(), elsewhere.path() + "/evil.jar");
             json profile = json::parse(read_file(install + "/versions/tiny/tiny.json"));
             profile["libraries"].push_back({{"downloads", {{"artifact", {{"path", path}}}}}});
             write_file(install + "/versions/tiny/tiny.json", profile.dump());
             return install;
         },
         [&](const std::string& folder) {
             return "Unsafe class path entry: \"" + folder + "/libraries/ab:" + elsewhere.path() +
                    "/evil.jar\" (\":\" separates class path entries)";
         }},
        {"installation folder",
         [&] {
             const std::string folder = elsewhere.path() + "/games:1";
             fs::create_directory_symlink(install, folder);
             return folder;
         },
         [](const std::string& folder) {
             return "The installation folder \"" + folder +
                    "\" holds \":\", which Java reads as a break between class path entries: choose a folder "
                    "whose path has no \":\"";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = tiny.request(c.what);
        request.install_path = c.arrange();
        auto pid = launch_minecraft(app, request);
        if (pid) {
            ADD_FAILURE() << "started as " << *pid;
            continue;
        }
        EXPECT_EQ(pid.error(), c.error(request.install_path));
        for (const char* made : {"/options.txt", "/servers.dat", "/.ostrel_init", "/versions/tiny/natives", "/record.txt"})
            EXPECT_FALSE(fs::exists(install + made)) << made;
        EXPECT_TRUE(shell->events().empty());
    }
}

}  // namespace
