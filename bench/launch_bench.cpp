// A game start as the player pays for it, beside a direct start of the same Java command; both
// sides are fresh processes, run in alternating pairs, each ending when the game has ended:
//
//   launcher  `ostrel-invoke launch_minecraft` for the real 1.20.1 profile: resolve the version,
//             read the profile, build the class path, extract the natives, build the command
//             line, edit options.txt, write servers.dat, then start Java (a fresh JVM)
//   java      the same command line (JVM options, class path, main class, game arguments)
//             started directly (a fresh JVM)
//
// Every library on disk is a stand-in of the real artifact's size made of class-sized entries,
// the natives jars hold a library of their size, and the client jar holds the game's Main (which
// the profile names as the main class) among entries of the real client jar's size: the JVM
// searches the class path in order, so it opens every jar before it finds Main in the last one.
// The game records its arguments and returns.
//
// Counters: launcher_ms and java_ms (medians of the wall times), launcher_cpu_ms and java_cpu_ms
// (of the whole trees' CPU time), overhead_ms (median of the pairs' differences: the launcher's own
// work as a process, start-up included), overhead_pct (of java_ms; goal under 20%), bare_invoke_ms
// (ostrel-invoke running a command that does nothing: the part of the overhead that is the
// process's own start), classpath_entries (counted on the class path the launcher builds).
// Run: build/bench-launch_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/install/library_rules.hpp"
#include "commands/launch/mc_launch.hpp"
#include "support/archives.hpp"
#include "support/game_mirror.hpp"
#include "support/invoke.hpp"
#include "support/launch_fixtures.hpp"
#include "support/timed_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::commands;
using nlohmann::json;
using ostrel::test::ArchiveItem;

constexpr std::size_t kClassBytes = 3 * 1024;  // about the size of a packed class file
constexpr const char* kServers = R"([{"name": "Ostrel", "address": "play.example.net"}])";

// A jar of `size` bytes holding `first` followed by class-sized entries named after `stem`.
void write_standin_jar(const fs::path& path, std::size_t size, std::vector<ArchiveItem> first, std::size_t seed) {
    std::size_t used = 0;
    for (const auto& item : first) used += item.content.size();
    std::vector<ArchiveItem> items = std::move(first);
    const std::string stem = path.stem().string();
    for (std::size_t i = 0; used < size; ++i) {
        std::size_t n = std::min(kClassBytes, size - used);
        items.push_back({.name = "net/standin/" + stem + "/C" + std::to_string(i) + ".class",
                         .content = ostrel::test::filler(seed++, n)});
        used += n;
    }
    ostrel::test::write_file(path.string(), ostrel::test::make_zip(items));
}

// An installation folder holding 1.20.1 as the vanilla installation leaves it.
struct Install {
    ostrel::test::TempDir dir;
    ostrel::test::TempDir data;
    std::string path = dir.path();
    std::vector<std::string> java_command;  // what the launcher starts, for the direct side
    std::size_t classpath_entries = 0;
    std::string invoke_args;
    std::string log = data.path() + "/output.txt";  // what the last start printed

    Install() {
        const std::string fixture = std::string(OSTREL_REAL_FIXTURES) + "/vanilla/1.20.1.json";
        json profile = json::parse(ostrel::test::read_file(fixture));
        profile["mainClass"] = "Main";  // the stand-in game's
        ostrel::test::write_file(path + "/versions/1.20.1/1.20.1.json", profile.dump());
        std::size_t seed = 1;
        write_standin_jar(path + "/versions/1.20.1/1.20.1.jar", profile["downloads"]["client"]["size"].get<std::size_t>(),
                          {{.name = "Main.class", .content = ostrel::test::tiny_game_main_class()}}, seed);
        for (const auto& lib : profile["libraries"]) {
            if (!library_allowed(lib, ostrel::kHostPlatform)) continue;
            const auto& artifact = lib["downloads"]["artifact"];
            const fs::path jar = fs::path(path) / "libraries" / artifact["path"].get<std::string>();
            const auto size = artifact["size"].get<std::size_t>();
            std::vector<ArchiveItem> first{{.name = "META-INF/MANIFEST.MF", .content = "Manifest-Version: 1.0\n"}};
            if (lib["name"].get<std::string>().find(":natives-") != std::string::npos) {
                // A native library of the jar's size, and its digest file, where the real ones are.
                const std::string lib_name = "linux/x64/org/lwjgl/lib" + jar.stem().string() + ".so";
                first.push_back({.name = lib_name, .content = ostrel::test::filler(seed++, size * 9 / 10)});
                first.push_back({.name = lib_name + ".sha1", .content = std::string(40, 'a')});
            }
            seed += 100000;
            write_standin_jar(jar, size, std::move(first), seed);
        }

        // The command line the launcher builds, made once here for the direct side.
        auto id = resolve_version_id(path, "1.20.1", "vanilla", "");
        auto loaded = load_version_profile(path, *id);
        const std::string classpath = build_classpath(*loaded, path, *id, "1.20.1");
        classpath_entries = static_cast<std::size_t>(std::count(classpath.begin(), classpath.end(), ':')) + 1;
        java_command = {ostrel::test::java_program()};
        auto args = build_launch_arguments({.ram_mb = 4096,
                                            .natives_folder = join_path(join_path(join_path(path, "versions"), *id), "natives"),
                                            .classpath = classpath,
                                            .main_class = (*loaded)["mainClass"].get<std::string>(),
                                            .version_id = *id,
                                            .mc_version = "1.20.1",
                                            .player_name = "Steve",
                                            .player_uuid = "0123abcd",
                                            .access_token = "token",
                                            .install_path = path},
                                           *loaded);
        java_command.insert(java_command.end(), args.begin(), args.end());
        invoke_args = json{{"gameId", "bench"},        {"mcVersion", "1.20.1"},
                           {"loader", "vanilla"},      {"loaderVersion", ""},
                           {"javaPath", ostrel::test::java_program()},
                           {"installPath", path},      {"playerName", "Steve"},
                           {"playerUuid", "0123abcd"}, {"accessToken", "token"},
                           {"ramMb", 4096},            {"serverListJson", kServers},
                           {"launcherLang", "en"}}
                          .dump();
    }

    // One side's start; false when the game did not run to its end.
    bool run(bool through_launcher, ostrel::test::TimedRun& out) const {
        fs::remove(path + "/record.txt");
        fs::remove(log);
        out = through_launcher
                  ? ostrel::test::run_timed({OSTREL_INVOKE_PATH, "launch_minecraft", invoke_args},
                                            {{"XDG_DATA_HOME", data.path()}}, {.working_folder = "", .output_file = log})
                  : ostrel::test::run_timed(java_command, {}, {.working_folder = path, .output_file = log});
        return out.exit_code == 0 && fs::exists(path + "/record.txt");
    }
    // ostrel-invoke's own start and end around a command that does nothing, for the split.
    double bare_invoke_s() const {
        return ostrel::test::run_timed({OSTREL_INVOKE_PATH, "get_path_separator"}, {{"XDG_DATA_HOME", data.path()}})
            .wall_s;
    }
    std::string failure() const { return "a start failed: " + ostrel::test::read_file(log).substr(0, 600); }
};

void Launch(benchmark::State& state) {
    Install install;
    std::vector<double> launcher, java, overhead, launcher_cpu, java_cpu, bare;
    // One pair first, uncounted: both sides then find the same files in the page cache.
    ostrel::test::TimedRun l, j;
    if (!install.run(true, l) || !install.run(false, j)) {
        state.SkipWithError(install.failure().c_str());
        return;
    }
    for (auto _ : state) {
        const bool launcher_first = state.iterations() % 2 == 0;
        const bool ok = launcher_first ? install.run(true, l) && install.run(false, j)
                                       : install.run(false, j) && install.run(true, l);
        if (!ok) {
            state.SkipWithError(install.failure().c_str());
            return;
        }
        launcher.push_back(l.wall_s);
        java.push_back(j.wall_s);
        overhead.push_back(l.wall_s - j.wall_s);
        launcher_cpu.push_back(l.cpu_s);
        java_cpu.push_back(j.cpu_s);
        bare.push_back(install.bare_invoke_s());
        state.SetIterationTime(l.wall_s);
    }
    const double java_ms = 1000 * ostrel::test::median(java);
    const double overhead_ms = 1000 * ostrel::test::median(overhead);
    state.counters["launcher_ms"] = 1000 * ostrel::test::median(launcher);
    state.counters["java_ms"] = java_ms;
    state.counters["overhead_ms"] = overhead_ms;
    state.counters["overhead_pct"] = 100 * overhead_ms / java_ms;
    state.counters["launcher_cpu_ms"] = 1000 * ostrel::test::median(launcher_cpu);
    state.counters["java_cpu_ms"] = 1000 * ostrel::test::median(java_cpu);
    state.counters["bare_invoke_ms"] = 1000 * ostrel::test::median(bare);
    state.counters["classpath_entries"] = static_cast<double>(install.classpath_entries);
}
BENCHMARK(Launch)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
