// The page's figures: the time from starting the launcher to the first game tile drawn (the real
// window under Xvfb, driven by WebKitWebDriver, against the demo services; the driver is up before
// the clock starts, which runs from the session request, when the driver starts the program, each
// start with fresh data and cache folders), and the page's size once compressed with Brotli as
// the program embeds it (goal: under 150 KB).
#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "demo_services.hpp"
#include "support/desktop_session.hpp"
#include "support/invoke.hpp"
#include "support/timed_run.hpp"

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

    std::vector<double> tile, session;
    for (auto _ : state) {
        // Fresh folders each start, as a first start finds them.
        ostrel::test::TempDir home;
        auto env = desktop->env(home.path());
        for (const auto& [name, value] : services.environment()) env[name] = value;
        ostrel::demo::write_demo_state(env["XDG_DATA_HOME"], services, home.path() + "/Games");
        // The driver starts first; the clock runs from the moment it is asked for the session,
        // when it starts the program.
        ostrel::test::WebDriver driver(OSTREL_LAUNCHER_PATH, {"--automation"}, env);
        if (!driver.ok()) {
            state.SkipWithError(driver.error().c_str());
            return;
        }
        const auto start = driver.session_requested();
        const auto session_ready = Clock::now();
        // A tile counts as drawn once its picture (or its fallback) has been laid out; the page
        // looks at every frame and answers once it is.
        auto drawn = driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const look = () => {"
            "  const t = document.querySelector('[data-game] .tile-cover');"
            "  if (t && t.getBoundingClientRect().width > 0 && (t.tagName !== 'IMG' || t.complete)) done(true);"
            "  else requestAnimationFrame(look);"
            "};"
            "look();");
        const auto end = Clock::now();
        if (drawn != true) {
            state.SkipWithError(("no game tile drawn: " + drawn.dump()).c_str());
            return;
        }
        const double elapsed = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(elapsed);
        tile.push_back(elapsed);
        session.push_back(std::chrono::duration<double>(session_ready - start).count());
        driver.quit();
    }
    // Of that, the program's start and the page's load until the driver's session was ready.
    state.counters["first_tile_ms"] = 1000 * ostrel::test::median(tile);
    state.counters["session_ready_ms"] = 1000 * ostrel::test::median(session);
}
BENCHMARK(BM_StartToFirstGameTile)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
