// The desktop program's start beside the least GTK 3 + WebKitGTK 4.1 program that shows a page
// whose script makes one request (bench/least_webview.c), both under Xvfb, both fresh processes
// with fresh data and cache folders, run in alternating pairs, no driver in between:
//
//   start   from just before the process is started to the first request reaching the local
//           content server (the launcher: its page's first command, the catalogue; the least
//           program: its page's one fetch)
//   memory  the native process's resident memory once the page has settled (no change over two
//           seconds); the web content runs in WebKit's own processes, reported apart
//
// The launcher's content server forwards to the demo services (tools/demo), so its page settles
// with the demo catalogue as a player sees it. Counters: launcher_ms / least_ms and ratio (goal
// at most 1.1), launcher_rss_MiB / least_rss_MiB and rss_diff_MiB (goal at most 10), the same
// split into anonymous and file-backed pages, and the web processes' resident memory. The
// difference by mapping (library, heap, ...) of the last pair is printed after the run.
// Run: build/bench-shell_start_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "demo_services.hpp"
#include "support/desktop_session.hpp"
#include "support/fake_http_server.hpp"
#include "support/invoke.hpp"
#include "support/timed_run.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace ostrel::test;

// One process's resident memory in KiB, from /proc/PID/status, by field ("VmRSS", "RssAnon", ...).
std::map<std::string, double> memory_of(pid_t pid) {
    std::map<std::string, double> out;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos || !(line.starts_with("VmRSS") || line.starts_with("Rss"))) continue;
        out[line.substr(0, colon)] = std::stod(line.substr(colon + 1));
    }
    return out;
}

// Resident KiB by mapping (a file's name, or [heap], [stack], [anon]) from /proc/PID/smaps.
std::map<std::string, double> resident_by_mapping(pid_t pid) {
    std::map<std::string, double> out;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string name;
    for (std::string line; std::getline(smaps, line);) {
        if (line.starts_with("Rss:")) {
            out[name] += std::stod(line.substr(4));
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields >> std::ws, name);
            if (name.empty()) name = "[anon]";
            name = fs::path(name).filename().string().empty() ? name : fs::path(name).filename().string();
        }
    }
    return out;
}

// The processes `pid` has started (WebKit's web and network processes), with their executables.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t pid) {
    std::vector<std::pair<pid_t, std::string>> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
        std::string stat = read_file(e.path().string() + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != pid) continue;
        std::error_code ec;
        out.emplace_back(std::stoi(n), fs::read_symlink(e.path() / "exe", ec).filename().string());
    }
    return out;
}

struct Sample {
    double start_s = 0;
    std::map<std::string, double> native;        // memory_of the program
    std::map<std::string, double> by_mapping;    // resident_by_mapping of the program
    double web_kib = 0;                          // its web and network processes
};

class Bench {
public:
    Desktop* desktop = Desktop::get();
    ostrel::demo::DemoServices services{[] {
        ostrel::demo::DemoOptions o;
        o.files = OSTREL_DEMO_FILES;
        o.assets = OSTREL_DEMO_ASSETS;
        return o;
    }()};
    std::atomic<Clock::rep> first_request{0};
    std::string error;
    // The content server both pages ask; forwards to the demo services. Declared last, so its
    // threads stop before what its handler reads goes.
    FakeHttpServer content;

    Bench() {
        if (desktop == nullptr) {
            error = "no X display can be made here";
            return;
        }
        error = services.start();
        content.on_prefix("/", [this](const RecordedRequest& r) {
            Clock::rep none = 0;
            first_request.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
            httplib::Client demo("127.0.0.1", services.port());
            auto answer = demo.Get(r.target);
            if (!answer) return Reply::status_only(502);
            Reply reply = Reply::bytes(answer->body, answer->status);
            reply.content_type = answer->get_header_value("Content-Type");
            return reply;
        });
    }

    // One cold start of the launcher (or of the least program) in fresh folders.
    std::optional<Sample> run(bool launcher) {
        TempDir home;
        Env env = desktop->env(home.path());
        if (launcher) {
            for (const auto& [k, v] : services.environment()) env[k] = v;
            if (auto e = point_at_content(home.path() + "/data"); !e.empty()) return fail(e);
        }
        const std::vector<std::string> argv =
            launcher ? std::vector<std::string>{OSTREL_LAUNCHER_PATH}
                     : std::vector<std::string>{OSTREL_LEAST_WEBVIEW_PATH, content.url("/api/groups")};
        first_request = 0;
        const auto started = Clock::now();
        Child program(argv, env, home.path() + "/output.txt");
        const auto deadline = started + std::chrono::seconds(60);
        while (first_request == 0 && Clock::now() < deadline && !program.wait(std::chrono::milliseconds(0)))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (first_request == 0) return fail("no request reached the content server: " + read_file(home.path() + "/output.txt"));
        Sample s;
        s.start_s = std::chrono::duration<double>(Clock::duration(first_request.load()) - started.time_since_epoch()).count();

        // Settled: resident memory unchanged (within 256 KiB) over the last two seconds.
        std::vector<double> rss;
        for (auto limit = Clock::now() + std::chrono::seconds(30); Clock::now() < limit;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            rss.push_back(memory_of(program.pid())["VmRSS"]);
            if (rss.size() >= 9 && *std::max_element(rss.end() - 9, rss.end()) -
                                           *std::min_element(rss.end() - 9, rss.end()) <= 256)
                break;
        }
        s.native = memory_of(program.pid());
        s.by_mapping = resident_by_mapping(program.pid());
        auto helpers = children_of(program.pid());
        for (const auto& [pid, exe] : helpers) s.web_kib += memory_of(pid)["VmRSS"];

        // Ended with all it started, so the next start finds nothing of this one.
        program.terminate();
        for (auto limit = Clock::now() + std::chrono::seconds(10);;) {
            bool left = std::any_of(helpers.begin(), helpers.end(), [](const auto& h) { return ::kill(h.first, 0) == 0; });
            if (!left) break;
            if (Clock::now() > limit) {
                for (const auto& h : helpers) ::kill(h.first, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return s;
    }

private:
    // Fresh settings whose content service is `content` (the page's pictures come from the demo).
    std::string point_at_content(const std::string& data_home) {
        if (auto e = ostrel::demo::write_demo_state(data_home, services, data_home + "/Games"); !e.empty()) return e;
        const std::string file = data_home + "/com.ostrel.launcher/state.json";
        auto state = nlohmann::json::parse(read_file(file));
        state["settings"]["api_base_url"] = content.url("/api");
        write_file(file, state.dump(2));
        return {};
    }
    std::optional<Sample> fail(const std::string& text) {
        error = text;
        return std::nullopt;
    }
};

void print_difference(const Sample& launcher, const Sample& least) {
    std::vector<std::pair<double, std::string>> diff;
    std::map<std::string, double> all = launcher.by_mapping;
    for (const auto& [k, v] : least.by_mapping) all.try_emplace(k, 0);
    for (const auto& [k, v] : all) {
        auto it = least.by_mapping.find(k);
        diff.emplace_back(v - (it == least.by_mapping.end() ? 0 : it->second), k);
    }
    std::sort(diff.rbegin(), diff.rend());
    std::fprintf(stderr, "Resident memory, launcher minus least program, by mapping (KiB, last pair):\n");
    for (std::size_t i = 0; i < diff.size() && i < 16; ++i)
        std::fprintf(stderr, "  %+8.0f  %s\n", diff[i].first, diff[i].second.c_str());
}

void StartAndMemory(benchmark::State& state) {
    static Bench bench;
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    // One pair first, uncounted: both then find the session bus's services started and the same
    // files in the page cache.
    if (!bench.run(true) || !bench.run(false)) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    std::vector<double> start, least_start, rss, least_rss, anon, least_anon, file, least_file, web, least_web;
    Sample last_launcher, last_least;
    for (auto _ : state) {
        std::optional<Sample> l, p;
        if (state.iterations() % 2 == 0) {
            l = bench.run(true);
            if (l) p = bench.run(false);
        } else {
            p = bench.run(false);
            if (p) l = bench.run(true);
        }
        if (!l || !p) {
            state.SkipWithError(bench.error.c_str());
            return;
        }
        state.SetIterationTime(l->start_s);
        std::fprintf(stderr, "pair %zu: launcher %.0f ms, least program %.0f ms\n", start.size() + 1,
                     1000 * l->start_s, 1000 * p->start_s);
        start.push_back(l->start_s);
        least_start.push_back(p->start_s);
        rss.push_back(l->native["VmRSS"]);
        least_rss.push_back(p->native["VmRSS"]);
        anon.push_back(l->native["RssAnon"]);
        least_anon.push_back(p->native["RssAnon"]);
        file.push_back(l->native["RssFile"]);
        least_file.push_back(p->native["RssFile"]);
        web.push_back(l->web_kib);
        least_web.push_back(p->web_kib);
        last_launcher = std::move(*l);
        last_least = std::move(*p);
    }
    state.counters["launcher_ms"] = 1000 * median(start);
    state.counters["least_ms"] = 1000 * median(least_start);
    state.counters["ratio"] = median(start) / median(least_start);
    state.counters["launcher_rss_MiB"] = median(rss) / 1024;
    state.counters["least_rss_MiB"] = median(least_rss) / 1024;
    state.counters["rss_diff_MiB"] = (median(rss) - median(least_rss)) / 1024;
    state.counters["anon_diff_MiB"] = (median(anon) - median(least_anon)) / 1024;
    state.counters["file_diff_MiB"] = (median(file) - median(least_file)) / 1024;
    state.counters["launcher_web_MiB"] = median(web) / 1024;
    state.counters["least_web_MiB"] = median(least_web) / 1024;
    print_difference(last_launcher, last_least);
}

}  // namespace

BENCHMARK(StartAndMemory)->UseManualTime()->Iterations(21)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
