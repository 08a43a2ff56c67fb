// The transfer engine through the commands, beside `curl` fetching the same files from the same
// local nginx (started by this benchmark on 127.0.0.1), and beside `sha256sum` for re-checks:
//
//   Sync/Small        sync_files: 2,000 files of 64 KiB into an empty folder, 8 in flight, every
//                     file's SHA-256 checked
//   Curl/Small        the same URLs with `curl --parallel --parallel-max 8` (no digests)
//   CurlSha256sum/Small  the same, then `sha256sum` over the files
//   Sync/Big, Curl/Big, CurlSha256sum/Big   the same for 200 files of 4 MiB
//   StartDownload/Huge   start_download of one 1 GiB file
//   CurlOutput/Huge      `curl -o` of that file
//   Resync/Small         sync_files again over the complete folder ("full_sync": every file hashed)
//   Sha256sum/Small      `sha256sum` over the same files
//   ChildPeak/...        a child ostrel-invoke doing the work: its peak resident memory
//                        (counter peak_rss_kib), which must not grow with the file size
//
// Run: build/bench-transfer_bench (needs nginx: scripts/setup.sh installs it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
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

struct FileSet {
    const char* name;
    int count;
    std::int64_t size;
};
constexpr FileSet kSmall{"small", 2000, 64 << 10};
constexpr FileSet kBig{"big", 200, 4 << 20};
constexpr std::int64_t kHuge = std::int64_t{1} << 30;

std::string content_of(int index, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(index + 1);
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<char>(x);
    }
    return bytes;
}

pid_t spawn(const std::vector<std::string>& command, bool quiet) {
    std::vector<std::string> argv = command;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) throw std::runtime_error("cannot start " + command.at(0));
    return pid;
}

struct ChildRun {
    int status = -1;
    long peak_rss_kib = 0;
};

// Runs a program under GNU time and waits for it; its output goes to /dev/null. The peak
// resident memory comes from time's report: the child's own figure from wait4 would include
// this process's, which a spawned child carries over into its exec.
ChildRun run_child(const std::vector<std::string>& command) {
    static int counter = 0;
    fs::path report = fs::temp_directory_path() / ("transfer-bench-rss-" + std::to_string(getpid()) + "-" +
                                                   std::to_string(counter++));
    std::vector<std::string> argv{"/usr/bin/time", "-f", "%M", "-o", report.string()};
    argv.insert(argv.end(), command.begin(), command.end());
    pid_t pid = spawn(argv, true);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0};
    std::ifstream(report) >> run.peak_rss_kib;
    fs::remove(report);
    return run;
}

ChildRun run_shell(const std::string& command) { return run_child({"/bin/sh", "-c", command}); }

void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// nginx serving a folder of files and manifests on 127.0.0.1, and the folders the runs fill.
struct Bench {
    ostrel::test::TempDir dir;
    fs::path www = fs::path(dir.path()) / "www";
    int port = ostrel::test::unused_port();
    pid_t nginx = -1;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
    fs::path out(const std::string& name) const { return fs::path(dir.path()) / "out" / name; }
    fs::path curl_config(const FileSet& set) const { return fs::path(dir.path()) / (std::string(set.name) + ".curl"); }

    Bench() {
        for (const FileSet& set : {kSmall, kBig}) publish(set);
        // The 1 GiB file: one piece written over and over, its digest for the re-check runs.
        {
            std::ofstream huge(www / "huge.bin", std::ios::binary);
            std::string piece = content_of(7, 1 << 20);
            for (std::int64_t written = 0; written < kHuge; written += static_cast<std::int64_t>(piece.size()))
                huge.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
        start_nginx();
    }
    ~Bench() {
        if (nginx > 0) {
            kill(nginx, SIGQUIT);
            waitpid(nginx, nullptr, 0);
        }
    }

    // The files of `set` under /{name}/, its manifest as version {name}, and a curl config that
    // fetches the same URLs into out/curl-{name}/.
    void publish(const FileSet& set) {
        json files = json::array();
        std::ofstream config(curl_config(set));
        for (int i = 0; i < set.count; ++i) {
            std::string body = content_of(i, static_cast<std::size_t>(set.size));
            std::string name = std::to_string(i) + ".bin";
            write_file(www / set.name / name, body);
            std::string url = base() + "/" + set.name + "/" + name;
            files.push_back({{"path", "data/" + name},
                             {"hash", ostrel::platform::sha256_hex(body)},
                             {"size", set.size},
                             {"url", url}});
            config << "url = \"" << url << "\"\noutput = \"" << (out(std::string("curl-") + set.name) / name).string()
                   << "\"\n";
        }
        write_file(www / "api/versions" / set.name / "manifest",
                   json{{"files", files}, {"root_sync_type", "full_sync"}}.dump());
    }

    void start_nginx() {
        fs::path prefix = fs::path(dir.path()) / "nginx";
        fs::create_directories(prefix / "tmp");
        std::ofstream conf(prefix / "nginx.conf");
        conf << "daemon off;\nmaster_process on;\nworker_processes 4;\n"
             << (getuid() == 0 ? "user root;\n" : "") << "pid " << (prefix / "nginx.pid").string() << ";\n"
             << "error_log " << (prefix / "error.log").string() << " warn;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 100000;\n"
             << "  default_type application/octet-stream;\n"
             << "  client_body_temp_path " << (prefix / "tmp").string() << ";\n"
             << "  proxy_temp_path " << (prefix / "tmp").string() << ";\n"
             << "  fastcgi_temp_path " << (prefix / "tmp").string() << ";\n"
             << "  uwsgi_temp_path " << (prefix / "tmp").string() << ";\n"
             << "  scgi_temp_path " << (prefix / "tmp").string() << ";\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << www.string() << ";\n"
             << "    location /api/ { default_type application/json; }\n  }\n}\n";
        conf.close();
        nginx = spawn({"nginx", "-p", prefix.string(), "-c", (prefix / "nginx.conf").string(), "-e",
                       (prefix / "error.log").string()},
                      false);
        for (int i = 0; i < 500; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("nginx did not start");
    }

    json sync_args(const FileSet& set, const fs::path& install) const {
        return {{"apiBase", base() + "/api"}, {"gameId", "bench"}, {"versionId", set.name}, {"installPath", install.string()}};
    }
    std::string sync(const FileSet& set, const fs::path& install) const {
        return ostrel::test::call_command("sync_files", sync_args(set, install)).answer();
    }

    static Bench& get() {
        static Bench bench;
        return bench;
    }
};

std::string counts(int downloaded, int skipped) {
    return "ok {\"downloaded\":" + std::to_string(downloaded) + ",\"deleted\":0,\"skipped\":" + std::to_string(skipped) +
           "}";
}

const FileSet& set_of(const benchmark::State& state) { return state.range(0) == 0 ? kSmall : kBig; }

void Sync(benchmark::State& state) {
    auto& b = Bench::get();
    const FileSet& set = set_of(state);
    fs::path install = b.out(std::string("sync-") + set.name);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(install);
        state.ResumeTiming();
        auto answer = b.sync(set, install);
        if (answer != counts(set.count, 0)) state.SkipWithError(answer.c_str());
    }
    state.SetBytesProcessed(state.iterations() * set.count * set.size);
}

void Curl(benchmark::State& state, bool then_sha256sum) {
    auto& b = Bench::get();
    const FileSet& set = set_of(state);
    fs::path folder = b.out(std::string("curl-") + set.name);
    std::string command = "curl --parallel --parallel-max 8 --create-dirs --no-progress-meter -K '" +
                          b.curl_config(set).string() + "'";
    if (then_sha256sum) command += " && cd '" + folder.string() + "' && sha256sum *.bin > /dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
        if (run_shell(command).status != 0) state.SkipWithError("curl or sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * set.count * set.size);
}

void StartDownload(benchmark::State& state) {
    auto& b = Bench::get();
    fs::path dest = b.out("huge.bin");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dest);  // both sides write a new file; dropping the old one is not timed
        sync();
        state.ResumeTiming();
        auto out = ostrel::test::call_command(
            "start_download", {{"gameId", "bench"}, {"url", b.base() + "/huge.bin"}, {"dest", dest.string()}});
        if (out.answer() != "ok null") state.SkipWithError(out.answer().c_str());
        state.counters["events"] = static_cast<double>(out.events.size());
    }
    state.SetBytesProcessed(state.iterations() * kHuge);
}

void CurlOutput(benchmark::State& state) {
    auto& b = Bench::get();
    std::string dest = b.out("huge-curl.bin").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(dest);
        sync();
        state.ResumeTiming();
        if (run_child({"curl", "--create-dirs", "--no-progress-meter", "-o", dest, b.base() + "/huge.bin"}).status != 0)
            state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * kHuge);
}

void Resync(benchmark::State& state) {
    auto& b = Bench::get();
    fs::path install = b.out("resync-small");
    b.sync(kSmall, install);
    for (auto _ : state) {
        auto answer = b.sync(kSmall, install);
        if (answer != counts(0, kSmall.count)) state.SkipWithError(answer.c_str());
    }
    state.SetBytesProcessed(state.iterations() * kSmall.count * kSmall.size);
}

void Sha256sum(benchmark::State& state) {
    auto& b = Bench::get();
    std::string command = "cd '" + (b.www / kSmall.name).string() + "' && sha256sum *.bin > /dev/null";
    for (auto _ : state) {
        if (run_shell(command).status != 0) state.SkipWithError("sha256sum failed");
    }
    state.SetBytesProcessed(state.iterations() * kSmall.count * kSmall.size);
}

// Peak memory of a child doing the work: the 1 GiB download, and the two syncs.
void ChildPeak(benchmark::State& state, std::string command, json args) {
    auto& b = Bench::get();
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(b.out("child"));
        state.ResumeTiming();
        std::string text = args.dump();
        for (std::string::size_type at; (at = text.find("BASE")) != std::string::npos;) text.replace(at, 4, b.base());
        for (std::string::size_type at; (at = text.find("OUT")) != std::string::npos;) text.replace(at, 3, b.out("child").string());
        auto run = run_child({OSTREL_INVOKE_PATH, command, text});
        if (run.status != 0) state.SkipWithError("command failed");
        peak = std::max(peak, run.peak_rss_kib);
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

}  // namespace

BENCHMARK(Sync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(Curl, Only, false)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(Curl, Sha256sum, true)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(StartDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(CurlOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Resync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK_CAPTURE(ChildPeak, StartDownloadHuge, std::string("start_download"),
                  json{{"gameId", "b"}, {"url", "BASE/huge.bin"}, {"dest", "OUT/huge.bin"}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(ChildPeak, SyncSmall, std::string("sync_files"),
                  json{{"apiBase", "BASE/api"}, {"gameId", "b"}, {"versionId", "small"}, {"installPath", "OUT"}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(ChildPeak, SyncBig, std::string("sync_files"),
                  json{{"apiBase", "BASE/api"}, {"gameId", "b"}, {"versionId", "big"}, {"installPath", "OUT"}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
