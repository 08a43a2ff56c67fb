// sync_files against a local content service, beside the command-line tools that do the same work:
//
//   SyncEmptyFolder         2,000 files of 64 KiB downloaded (and checked) into an empty folder
//   CurlParallel/Sha256sum  the same URLs with `curl --parallel --parallel-max 8`, then `sha256sum`
//   CurlParallel/Only       the same without the hashing
//   ResyncFullSync          the complete folder again under "full_sync": every file hashed, none fetched
//   Sha256sumAll            `sha256sum` over the same files
//   ResyncOneFile/<size>    a child ostrel-invoke re-syncing one present file (64 KiB, 1 GiB):
//                           time and the child's peak resident memory (counter peak_rss_kib)
//   Sha256sumOneFile/<size> `sha256sum` of that file
//
// Every server runs in this process on 127.0.0.1. Run: build/bench-sync_bench

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/invoke.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ostrel::test::FakeHttpServer;
using ostrel::test::RecordedRequest;
using ostrel::test::Reply;

constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 64 * 1024;

// Each index gives its own seed: index + 1 keeps index 0 from a zero seed, which the shift-and-xor
// steps would never leave, and an odd multiplier sends different indexes to different seeds, so
// every file body differs.
std::string content_of(int index, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(index + 1);
    for (auto& b : bytes) {
        // One shift-and-xor step per byte; the byte takes the low 8 bits of the new state, so the
        // same index and size always give the same bytes.
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<char>(x);
    }
    return bytes;
}

struct ChildRun {
    int status = -1;
    long peak_rss_kib = 0;
};

// Runs a program under GNU time and waits for it; its output goes to /dev/null. The peak
// resident memory comes from time's report: the child's own figure from wait4 would include
// this process's, which a spawned child carries over into its exec.
ChildRun run_child(const std::vector<std::string>& command) {
    // The pid keeps report names apart between processes, and the counter keeps them apart between
    // calls in this one.
    static int counter = 0;
    fs::path report = fs::temp_directory_path() / ("sync-bench-rss-" + std::to_string(getpid()) + "-" +
                                                   std::to_string(counter++));
    // GNU time writes only the child's maximum resident set size in KiB (%M) into the report file,
    // so the report holds a single number.
    std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", report.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does no PATH search, which is why argv[0] is the absolute path of time; the
    // spawned child keeps this process's environment.
    int started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) throw std::runtime_error("cannot start " + command.at(0));
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal reports status -1, which callers treat as a failure like any
    // nonzero exit.
    ChildRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0};
    // When the report is missing or holds no number, peak_rss_kib stays 0.
    std::ifstream(report) >> run.peak_rss_kib;
    fs::remove(report);
    return run;
}

// A shell is used only where the command needs `&&`, `cd` or a glob.
ChildRun run_shell(const std::string& command) { return run_child({"/bin/sh", "-c", command}); }

// The service and the folders, made once for the whole run.
struct Bench {
    FakeHttpServer server{32};
    ostrel::test::TempDir dir;
    // These paths are built from dir, which is declared above them and so is made first.
    fs::path synced = fs::path(dir.path()) / "synced";
    fs::path curled = fs::path(dir.path()) / "curled";
    fs::path curl_config = fs::path(dir.path()) / "curl.cfg";
    // bodies[i] is the body served for /files/i and hashed into the manifest entry for f<i>.bin.
    std::vector<std::string> bodies;

    Bench() {
        json files = json::array();
        std::ofstream config(curl_config);
        for (int i = 0; i < kFiles; ++i) {
            bodies.push_back(content_of(i, kFileSize));
            std::string name = "f" + std::to_string(i) + ".bin";
            std::string url = server.url("/files/" + std::to_string(i));
            files.push_back({{"path", "data/" + name},
                             {"hash", ostrel::platform::sha256_hex(bodies.back())},
                             {"size", kFileSize},
                             {"url", url}});
            // One url/output pair per file, in curl's config syntax, so `curl -K` fetches all
            // 2,000 files into curled/ under the same names.
            config << "url = \"" << url << "\"\noutput = \"" << (curled / name).string() << "\"\n";
        }
        // The handler captures this; Bench lives as a function-local static until the program
        // ends, so the pointer stays valid for every request.
        server.on_prefix("/files/", [this](const RecordedRequest& r) {
            // substr(7) drops "/files/" and leaves the index, e.g. "/files/42" gives 42; a
            // non-number makes stoul throw, and an index of 2000 or more makes at throw.
            return Reply::bytes(bodies.at(std::stoul(r.path.substr(7))));
        });
        // "full_sync" makes a sync of a complete folder hash every present file and fetch none,
        // which is what ResyncFullSync times.
        server.on("/api/versions/v1/manifest",
                  Reply::json(json{{"files", files}, {"root_sync_type", "full_sync"}}.dump()));
    }

    std::string sync(const fs::path& install, const std::string& version = "v1") const {
        auto out = ostrel::test::call_command("sync_files", {{"apiBase", server.url("/api")},
                                                             {"gameId", "bench"},
                                                             {"versionId", version},
                                                             {"installPath", install.string()}});
        return out.answer();
    }

    static Bench& get() {
        // The first benchmark to call get builds all 2,000 bodies and their digests. Each
        // benchmark calls it before its timed loop, so that cost is not timed.
        static Bench bench;
        return bench;
    }
};

void SyncEmptyFolder(benchmark::State& state) {
    auto& b = Bench::get();
    for (auto _ : state) {
        // Removing the folder is untimed, so each timed sync starts from an empty folder and must
        // fetch all 2,000 files.
        state.PauseTiming();
        fs::remove_all(b.synced);
        state.ResumeTiming();
        auto answer = b.sync(b.synced);
        // The whole answer must match exactly, so a change in key order or spacing also counts as
        // an error.
        if (answer != "ok {\"downloaded\":2000,\"deleted\":0,\"skipped\":0}") state.SkipWithError(answer.c_str());
    }
    // 5 iterations × 2,000 × 65,536 gives 655,360,000 bytes.
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}

// `curl` alone (no hashing) as a second reference: the transfer part of the work.
void CurlParallel(benchmark::State& state, bool then_sha256sum) {
    auto& b = Bench::get();
    std::string command = "curl --parallel --parallel-max 8 --create-dirs --no-progress-meter -K '" +
                          b.curl_config.string() + "'";
    // `&&` runs the hashing only when curl exits 0, and the shell's status is that of the last
    // command it ran.
    if (then_sha256sum) command += " && cd '" + b.curled.string() + "' && sha256sum *.bin > /dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(b.curled);
        state.ResumeTiming();
        if (run_shell(command).status != 0) state.SkipWithError("curl or sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}

void ResyncFullSync(benchmark::State& state) {
    auto& b = Bench::get();
    // This untimed sync makes sure every file is present, so each timed sync should answer skipped
    // 2000; its own answer is not checked.
    b.sync(b.synced);
    for (auto _ : state) {
        auto answer = b.sync(b.synced);
        if (answer != "ok {\"downloaded\":0,\"deleted\":0,\"skipped\":2000}") state.SkipWithError(answer.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}

void Sha256sumAll(benchmark::State& state) {
    auto& b = Bench::get();
    b.sync(b.synced);
    // The manifest paths are data/f<i>.bin, so the synced files lie under synced/data.
    std::string command = "cd '" + (b.synced / "data").string() + "' && sha256sum *.bin > /dev/null";
    for (auto _ : state) {
        if (run_shell(command).status != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}

// One present file of the given size, listed with its digest under "full_sync" as version
// "big-<size>"; answers its path.
fs::path one_file_version(std::int64_t size) {
    auto& b = Bench::get();
    fs::path folder = fs::path(b.dir.path()) / ("one-" + std::to_string(size));
    fs::path file = folder / "big.bin";
    std::string version = "big-" + std::to_string(size);
    // The file is written, and its manifest registered, only on the first call for a size; later
    // calls with that size return the same file.
    if (!fs::exists(file)) {
        fs::create_directories(folder);
        std::ofstream out(file, std::ios::binary);
        ostrel::platform::Sha256 digest;
        // The piece is at most 1 MiB and is repeated: 64 KiB gives one piece of 65,536 bytes, and
        // 1 GiB gives 1,024 pieces of 1 MiB.
        std::string piece = content_of(7, std::min<std::int64_t>(size, 1 << 20));
        for (std::int64_t written = 0; written < size; written += static_cast<std::int64_t>(piece.size())) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            // The digest is fed the same pieces that are written, so it matches the file's hash
            // without reading the file back.
            digest.update(piece);
        }
        json files = json::array({{{"path", "big.bin"},
                                   {"hash", digest.hex_digest()},
                                   {"size", size},
                                   {"url", b.server.url("/nothing")}}});
        b.server.on("/api/versions/" + version + "/manifest",
                    Reply::json(json{{"files", files}, {"root_sync_type", "full_sync"}}.dump()));
    }
    return file;
}

void ResyncOneFile(benchmark::State& state) {
    auto& b = Bench::get();
    fs::path file = one_file_version(state.range(0));
    json args = {{"apiBase", b.server.url("/api")},
                 {"gameId", "bench"},
                 {"versionId", "big-" + std::to_string(state.range(0))},
                 {"installPath", file.parent_path().string()}};
    long peak = 0;
    for (auto _ : state) {
        // A separate process is used so that its peak memory can be measured apart from this
        // process and its server.
        auto run = run_child({OSTREL_INVOKE_PATH, "sync_files", args.dump()});
        if (run.status != 0) state.SkipWithError("sync failed");
        // The counter is the highest peak over all iterations, not a mean.
        peak = std::max(peak, run.peak_rss_kib);
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void Sha256sumOneFile(benchmark::State& state) {
    fs::path file = one_file_version(state.range(0));
    long peak = 0;
    for (auto _ : state) {
        auto run = run_child({"sha256sum", file.string()});
        if (run.status != 0) state.SkipWithError("sha256sum failed");
        peak = std::max(peak, run.peak_rss_kib);
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(SyncEmptyFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(CurlParallel, Sha256sum, true)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(CurlParallel, Only, false)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(ResyncFullSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(Sha256sumAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
// The arguments are 65,536 and 1,073,741,824; the int64 literal keeps 1 << 30 in 64-bit
// arithmetic.
BENCHMARK(ResyncOneFile)->Arg(64 << 10)->Arg(std::int64_t{1} << 30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Sha256sumOneFile)->Arg(64 << 10)->Arg(std::int64_t{1} << 30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Supplies main, which runs the registered benchmarks in the order they are registered.
BENCHMARK_MAIN();
