// The desktop program under Xvfb: time from starting the process (a WebDriver session start
// launches it and waits for the page) to the page's first command answer, and the resident memory
// of the native process once the page has loaded (the web content runs in WebKit's own processes,
// reported apart).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/desktop_session.hpp"
#include "support/invoke.hpp"

using namespace ostrel::test;

namespace {

// VmRSS in KiB of every process whose executable ends with `name`.
long long rss_kib(const std::string& exe_suffix, bool exact_path, const std::string& exact) {
    long long total = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(e.path() / "exe", ec);
        if (ec) continue;
        if (exact_path ? exe != std::filesystem::path(exact) : !exe.string().ends_with(exe_suffix)) continue;
        std::ifstream status(e.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) total += std::stoll(line.substr(6));
    }
    return total;
}

void StartToFirstAnswer(benchmark::State& state) {
    Desktop* desktop = Desktop::get();
    if (desktop == nullptr) {
        state.SkipWithError("no X display can be made here");
        return;
    }
    double native_kib = 0, web_kib = 0;
    int runs = 0;
    for (auto _ : state) {
        TempDir home;
        auto env = desktop->env(home.path());
        auto start = std::chrono::steady_clock::now();
        WebDriver wd(OSTREL_LAUNCHER_PATH, {"--automation"}, env);
        if (!wd.ok()) {
            state.SkipWithError(wd.error().c_str());
            return;
        }
        auto answer = wd.invoke("get_path_separator");
        auto end = std::chrono::steady_clock::now();
        if (!answer.contains("ok")) {
            state.SkipWithError("the page got no answer");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        native_kib += static_cast<double>(rss_kib("", true, OSTREL_LAUNCHER_PATH));
        web_kib += static_cast<double>(rss_kib("/WebKitWebProcess", false, ""));
        ++runs;
        wd.quit();
    }
    state.counters["native_rss_MiB"] = native_kib / runs / 1024.0;
    state.counters["web_process_rss_MiB"] = web_kib / runs / 1024.0;
}

}  // namespace

BENCHMARK(StartToFirstAnswer)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
