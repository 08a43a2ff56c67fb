// The page's figures: the time from starting the launcher to the first game tile drawn (the real
// window under Xvfb, driven by WebKitWebDriver, against the demo services), and the page's size
// once compressed with Brotli as the program embeds it (goal: under 150 KB).
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "demo_services.hpp"
#include "support/desktop_session.hpp"
#include "support/invoke.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_PageCompressedSize(benchmark::State& state) {
    std::size_t raw = 0, packed = 0;
    for (auto _ : state) {
        raw = packed = 0;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(OSTREL_BUILD_DIR) / "dist")) {
            auto bytes = ostrel::test::read_file(entry.path().string());
            std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
            std::string out(size, '\0');
            BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                  reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
            raw += bytes.size();
            packed += size;
        }
    }
    state.counters["page_bytes"] = static_cast<double>(raw);
    state.counters["brotli_bytes"] = static_cast<double>(packed);
}
BENCHMARK(BM_PageCompressedSize)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartToFirstGameTile(benchmark::State& state) {
    ostrel::test::Desktop* desktop = ostrel::test::Desktop::get();
    if (desktop == nullptr) {
        state.SkipWithError("no X display can be made here");
        return;
    }
    ostrel::demo::DemoOptions options;
    options.files = OSTREL_DEMO_FILES;
    options.assets = OSTREL_DEMO_ASSETS;
    ostrel::demo::DemoServices services(options);
    if (auto error = services.start(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    ostrel::test::TempDir home, data, runtime;
    ostrel::demo::write_demo_state(data.path(), services, data.path() + "/Games");
    auto env = desktop->env(home.path());
    for (const auto& [name, value] : services.environment()) env[name] = value;
    env["XDG_DATA_HOME"] = data.path();
    ::chmod(runtime.path().c_str(), 0700);
    env["XDG_RUNTIME_DIR"] = runtime.path();

    double session_total = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        ostrel::test::WebDriver session(OSTREL_LAUNCHER_PATH, {"--automation"}, env);
        if (!session.ok()) {
            state.SkipWithError(session.error().c_str());
            return;
        }
        session_total += std::chrono::duration<double>(Clock::now() - start).count();
        // A tile counts as drawn once its picture (or its fallback) has been laid out.
        bool drawn = session.wait_for(
            "const t = document.querySelector('[data-game] .tile-cover');"
            "return !!t && t.getBoundingClientRect().width > 0 && (t.tagName !== 'IMG' || t.complete);",
            std::chrono::seconds(60));
        auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!drawn) {
            state.SkipWithError("no game tile drawn");
            return;
        }
        state.SetIterationTime(elapsed);
        session.quit();
    }
    // Of that, the driver's start and the session (program start and page load) alone.
    state.counters["session_start_ms"] = 1000 * session_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartToFirstGameTile)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
