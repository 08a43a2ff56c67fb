// A vanilla-sized installation from a local mirror beside curl fetching the same files, both as
// fresh processes against the same mirror, run in alternating pairs into empty folders:
//
//   InstallFresh  `ostrel-invoke install_minecraft` into an empty folder: 60 libraries of 96 KiB,
//                 4,000 asset objects of 1 to 64 KiB, the client jar, profile and index; every
//                 file checked against its SHA-1
//                 peer: `curl --parallel --parallel-max 32` over the same URLs into an empty folder
//   Recheck       `ostrel-invoke install_minecraft` over the complete tree: no request, one
//                 metadata read per file
//                 peer: `find` reading the metadata of every file of the same tree
//
// Counters per benchmark: ostrel_ms / peer_ms (medians of the wall times), ostrel_cpu_ms /
// peer_cpu_ms (medians of the processes' total CPU time, user + system), ratio (ostrel_ms /
// peer_ms; goal for InstallFresh: within 1.2x).
// The mirror runs in this process on 127.0.0.1. Run: build/bench-install_bench

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "support/game_mirror.hpp"
#include "support/invoke.hpp"
#include "support/timed_run.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::test::GameMirror;
using ostrel::test::TimedRun;

ostrel::test::MirrorOptions vanilla_sized() {
    ostrel::test::MirrorOptions o;
    o.synthetic_libraries = 60;
    o.library_bytes = 96 * 1024;
    o.assets = 4000;
    o.asset_min_bytes = 1024;
    o.asset_max_bytes = 64 * 1024;
    o.shared_hash_names = 0;
    return o;
}

struct Bench {
    GameMirror mirror{vanilla_sized()};
    ostrel::test::TempDir dir;
    fs::path installed = fs::path(dir.path()) / "installed";
    fs::path curled = fs::path(dir.path()) / "curled";
    fs::path curl_config = fs::path(dir.path()) / "curl.cfg";
    ostrel::test::Env env;

    Bench() {
        for (const auto& [k, v] : mirror.env()) env[k] = v;
        env["XDG_DATA_HOME"] = dir.path() + "/data";
        std::ofstream config(curl_config);
        std::size_t i = 0;
        for (const auto& [path, body] : mirror.files)
            config << "url = \"" << mirror.server.url(path) << "\"\noutput = \"" << (curled / std::to_string(i++)).string()
                   << "\"\n";
    }

    TimedRun install() const {
        const std::string args = nlohmann::json{{"mcVersion", "1.20.1"}, {"installPath", installed.string()}}.dump();
        return ostrel::test::run_timed({OSTREL_INVOKE_PATH, "install_minecraft", args}, env);
    }
    TimedRun curl() const {
        return ostrel::test::run_timed({"curl", "--parallel", "--parallel-max", "32", "--create-dirs",
                                        "--no-progress-meter", "--fail", "-K", curl_config.string()});
    }
    TimedRun find() const {
        return ostrel::test::run_timed({"find", installed.string(), "-type", "f", "-printf", "%s\n"});
    }

    static Bench& get() {
        static Bench bench;
        return bench;
    }
};

// Alternating pairs of the project's run and the peer's; `before` readies both sides' folders.
void compare(benchmark::State& state, const std::function<TimedRun()>& ours, const std::function<TimedRun()>& peer,
             const std::function<void()>& before) {
    std::vector<double> wall, peer_wall, cpu, peer_cpu;
    for (auto _ : state) {
        before();
        TimedRun a, b;
        if (state.iterations() % 2 == 0) {
            a = ours();
            b = peer();
        } else {
            b = peer();
            a = ours();
        }
        if (a.exit_code != 0 || b.exit_code != 0) {
            state.SkipWithError(a.exit_code != 0 ? "the project's run failed" : "the peer's run failed");
            return;
        }
        state.SetIterationTime(a.wall_s);
        wall.push_back(a.wall_s);
        peer_wall.push_back(b.wall_s);
        cpu.push_back(a.cpu_s);
        peer_cpu.push_back(b.cpu_s);
    }
    using ostrel::test::median;
    state.counters["ostrel_ms"] = 1000 * median(wall);
    state.counters["peer_ms"] = 1000 * median(peer_wall);
    state.counters["ratio"] = median(wall) / median(peer_wall);
    state.counters["ostrel_cpu_ms"] = 1000 * median(cpu);
    state.counters["peer_cpu_ms"] = 1000 * median(peer_cpu);
}

void InstallFresh(benchmark::State& state) {
    auto& b = Bench::get();
    compare(state, [&] { return b.install(); }, [&] { return b.curl(); },
            [&] {
                fs::remove_all(b.installed);
                fs::remove_all(b.curled);
            });
    state.counters["files"] = static_cast<double>(b.mirror.files.size());
}

void Recheck(benchmark::State& state) {
    auto& b = Bench::get();
    fs::remove_all(b.installed);
    if (b.install().exit_code != 0) {
        state.SkipWithError("the first installation failed");
        return;
    }
    b.mirror.server.clear_log();
    compare(state, [&] { return b.install(); }, [&] { return b.find(); }, [] {});
    if (b.mirror.server.total_requests() != 0) state.SkipWithError("the re-check made requests");
    state.counters["files"] = static_cast<double>(b.mirror.expected_tree().size());
}

BENCHMARK(InstallFresh)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(Recheck)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
