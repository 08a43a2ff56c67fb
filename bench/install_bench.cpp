// A vanilla-sized installation from a local mirror, beside curl fetching the same URLs:
//
//   InstallFresh    install_minecraft into an empty folder: 60 libraries of 96 KiB, 4,000 asset
//                   objects of 1 to 64 KiB, the client jar, profile and index; every file checked
//                   against its SHA-1. cpu_time is the installing thread's (the transfers run on it).
//   CurlParallel    `curl --parallel --parallel-max 32` over the same URLs into an empty folder;
//                   counter curl_cpu_s is curl's own CPU time per run.
//   Recheck         install_minecraft over the complete tree: no request, one metadata read per file.
//
// The mirror runs in this process on 127.0.0.1. Run: build/bench-install_bench

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>

#include "commands/minecraft.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/game_mirror.hpp"
#include "support/invoke.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::test::GameMirror;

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
    std::int64_t bytes = 0;
    std::shared_ptr<ostrel::platform::HeadlessShell> shell = std::make_shared<ostrel::platform::HeadlessShell>(
        [](std::string_view, const ostrel::JsonText&) {});

    Bench() {
        mirror.apply_env();
        std::ofstream config(curl_config);
        std::size_t i = 0;
        for (const auto& [path, body] : mirror.files) {
            config << "url = \"" << mirror.server.url(path) << "\"\noutput = \"" << (curled / std::to_string(i++)).string()
                   << "\"\n";
            bytes += static_cast<std::int64_t>(body.size());
        }
    }

    std::string install(const fs::path& folder) const {
        auto r = ostrel::commands::install_minecraft(shell, {"1.20.1", folder.string()});
        return r ? r->text : r.error();
    }

    static Bench& get() {
        static Bench bench;
        return bench;
    }
};

double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void InstallFresh(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(b.installed);
        state.ResumeTiming();
        auto answer = b.install(b.installed);
        if (answer != "null") state.SkipWithError(answer.c_str());
    }
    state.SetBytesProcessed(state.iterations() * b.bytes);
    state.counters["files"] = static_cast<double>(b.mirror.files.size());
}

void CurlParallel(benchmark::State& state) {
    auto& b = Bench::get();
    const std::string command = "curl --parallel --parallel-max 32 --create-dirs --no-progress-meter -K '" +
                                b.curl_config.string() + "' > /dev/null";
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(b.curled);
        const double before = children_cpu_seconds();
        state.ResumeTiming();
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
        state.PauseTiming();
        cpu += children_cpu_seconds() - before;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * b.bytes);
    state.counters["curl_cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void Recheck(benchmark::State& state) {
    auto& b = Bench::get();
    if (auto first = b.install(b.installed); first != "null") state.SkipWithError(first.c_str());
    b.mirror.server.clear_log();
    for (auto _ : state) {
        auto answer = b.install(b.installed);
        if (answer != "null") state.SkipWithError(answer.c_str());
    }
    if (b.mirror.server.total_requests() != 0) state.SkipWithError("the re-check made requests");
    state.counters["files"] = static_cast<double>(b.mirror.expected_tree().size());
}

BENCHMARK(InstallFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(CurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(Recheck)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
