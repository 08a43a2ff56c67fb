// The launcher's own work before Java starts, beside the start of Java itself:
//
//   LauncherOwnWork   for the real 1.20.1 profile with stand-in jars at every library path (the
//                     natives-linux jars hold a manifest, a digest file and a 256 KiB library):
//                     resolve the version, read the profile, build the class path, extract the
//                     natives, build the command line, edit options.txt and write servers.dat
//   JavaDirectStart   `java -cp <tiny jar> Main` started and waited for, the same tiny program
//                     that the launch tests start; the JVM's own start-up and exit
//
// The goal: LauncherOwnWork under 20% of JavaDirectStart. Run: build/bench-launch_bench

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/mc_launch.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/invoke.hpp"
#include "support/launch_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel::commands;
using nlohmann::json;

// An installation folder holding 1.20.1 as the vanilla installation leaves it.
struct Install {
    ostrel::test::TempDir dir;
    std::string path = dir.path();

    Install() {
        std::string fixture = std::string(OSTREL_REAL_FIXTURES) + "/vanilla/1.20.1.json";
        fs::create_directories(path + "/versions/1.20.1");
        fs::copy_file(fixture, path + "/versions/1.20.1/1.20.1.json");
        fs::copy_file(ostrel::test::tiny_game_jar(), path + "/versions/1.20.1/1.20.1.jar");
        json profile = json::parse(ostrel::test::read_file(fixture));
        const std::string library_bytes(256 * 1024, 'L');
        for (const auto& lib : profile["libraries"]) {
            std::string rel = lib["downloads"]["artifact"]["path"].get<std::string>();
            std::string name = lib["name"].get<std::string>();
            if (name.find(":natives-") != std::string::npos) {
                std::string stem = fs::path(rel).stem().string();
                ostrel::test::write_zip(path + "/libraries/" + rel,
                                        {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                         {"linux/x64/org/lwjgl/lib" + stem + ".so", library_bytes},
                                         {"linux/x64/org/lwjgl/lib" + stem + ".so.sha1", std::string(40, 'a')}});
            } else {
                ostrel::test::write_zip(path + "/libraries/" + rel, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}});
            }
        }
    }
};

Install& install() {
    static Install i;
    return i;
}

void LauncherOwnWork(benchmark::State& state) {
    const std::string& folder = install().path;
    const std::string servers = R"([{"name": "Ostrel", "address": "play.example.net"}])";
    for (auto _ : state) {
        auto id = resolve_version_id(folder, "1.20.1", "vanilla", "");
        auto profile = load_version_profile(folder, *id);
        std::string classpath = build_classpath(*profile, folder, *id, "1.20.1");
        std::string natives = join_path(join_path(join_path(folder, "versions"), *id), "natives");
        (void)ostrel::platform::create_folders(natives);
        extract_natives(*profile, folder, natives);
        auto args = build_launch_arguments({.ram_mb = 4096,
                                            .natives_folder = natives,
                                            .classpath = classpath,
                                            .main_class = (*profile)["mainClass"].get<std::string>(),
                                            .version_id = *id,
                                            .mc_version = "1.20.1",
                                            .player_name = "Steve",
                                            .player_uuid = "0123abcd",
                                            .access_token = "token",
                                            .install_path = folder},
                                           *profile);
        apply_first_run_options(folder, "en");
        write_servers_dat(folder, {{"Ostrel", "play.example.net"}});
        benchmark::DoNotOptimize(args);
    }
    state.counters["classpath_entries"] = 52 + 1;
}
BENCHMARK(LauncherOwnWork)->Unit(benchmark::kMillisecond)->UseRealTime();

void JavaDirectStart(benchmark::State& state) {
    ostrel::test::TempDir work;
    std::string jar = ostrel::test::tiny_game_jar().string();
    for (auto _ : state) {
        std::promise<void> ended;
        auto pid = ostrel::platform::spawn({.program = ostrel::test::java_program(),
                                            .args = {"-cp", jar, "Main"},
                                            .working_folder = fs::path(work.path()),
                                            .search_path = true,
                                            .on_exit = [&](const ostrel::platform::ExitStatus&) { ended.set_value(); }});
        if (!pid) {
            state.SkipWithError(pid.error().c_str());
            return;
        }
        ended.get_future().wait();
    }
}
BENCHMARK(JavaDirectStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
