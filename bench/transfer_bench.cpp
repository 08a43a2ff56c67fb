// The transfer engine as a player's launcher meets it: `ostrel-invoke` started cold for every
// run, beside a peer program started the same way (posix_spawn, no shell, no wrapper) on the
// same files, from the same local nginx (started by this benchmark on 127.0.0.1), with the same
// cache state: each run's output is removed and the disk synced before it, untimed. The two
// sides take turns, one pair after another, and each benchmark reports both medians and their
// ratio (ours / peer) from the same run:
//
//   Sync/small    sync_files of 2,000 files of 64 KiB into an empty folder, 8 in flight, every
//                 file's SHA-256 checked; peer `curl --parallel --parallel-max 8` of the same URLs
//   Sync/tiny     the same for 20,000 files of 4 KiB (asset-sized)
//   Sync/big      the same for 100 files of 4 MiB
//   Download/huge start_download of one 512 MiB file; peer `curl -o`
//   Resync/0, /1  sync_files over the complete 2,000-file folder ("full_sync": every file hashed);
//                 peer `xargs -P8 sha256sum` over the same files (as written it runs one
//                 sha256sum for all 2,000 names), and with `-n 250` (eight at once)
//   Memory/...    peak resident memory of a sync into an empty folder, read from /proc while it
//                 runs (VmHWM, which starts afresh at exec), beside the start-up size of an
//                 idle ostrel-invoke that has answered one inline command; bytes_per_entry is
//                 (peak - start-up) / files. Most of that difference is library code paged in
//                 by the first request and the hashing, so the program's own (anonymous) memory
//                 is also given, from a sync of one of the files to a sync of them all
//                 (anon_bytes_per_entry)
//
// Run: build/bench-transfer_bench (needs nginx and curl: scripts/setup.sh installs them). Best on
// an otherwise idle machine; the ratios are what to read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "support/fake_http_server.hpp"
#include "support/invoke.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct FileSet {
    const char* name;
    int count;
    std::int64_t size;
};
constexpr FileSet kSmall{"small", 2000, 64 << 10};
constexpr FileSet kTiny{"tiny", 20000, 4 << 10};
constexpr FileSet kBig{"big", 100, 4 << 20};
constexpr FileSet kSets[] = {kSmall, kTiny, kBig};
constexpr std::int64_t kHuge = std::int64_t{512} << 20;

std::string content_of(int index, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(index + 1);
    for (auto& b : bytes) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        b = static_cast<char>(x);
    }
    return bytes;
}

void write_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Starts `argv` directly: its standard input from `input` (a file) or /dev/null, its output to
// /dev/null unless `output_fd` is given.
pid_t spawn(const std::vector<std::string>& argv, const std::string& input = "/dev/null", int input_fd = -1,
            int output_fd = -1) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0) posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) throw std::runtime_error("cannot start " + argv.at(0));
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Wall time of one run of `argv`, from spawn to its exit; throws when it fails.
double run_ms(const std::vector<std::string>& argv, const std::string& input = "/dev/null") {
    auto start = Clock::now();
    pid_t pid = spawn(argv, input);
    int status = wait_for(pid);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (status != 0) throw std::runtime_error(argv.at(0) + " " + (argv.size() > 1 ? argv[1] : "") + " failed");
    return ms;
}

// Resident memory (KiB) of the program running as `pid`: its peak so far (VmHWM, of its own
// address space, so nothing of the spawning process counts) and its anonymous part now
// (RssAnon: its own data, without the pages of the libraries it maps); zeros once it has gone.
struct Resident {
    long peak = 0;
    long anon = 0;
};
Resident resident_kib(pid_t pid) {
    Resident r;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) r.peak = std::stol(line.substr(6));
        if (line.starts_with("RssAnon:")) r.anon = std::stol(line.substr(8));
    }
    return r;
}

// Runs `argv` and follows its resident memory until it ends: the peak, and the most
// anonymous memory seen (sampled every half millisecond).
Resident peak_kib(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    Resident most;
    for (;;) {
        Resident now = resident_kib(pid);
        most.peak = std::max(most.peak, now.peak);
        most.anon = std::max(most.anon, now.anon);
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (wait_for(pid) != 0) throw std::runtime_error(argv.at(0) + " failed");
    return most;
}

// The start-up size: an ostrel-invoke reading commands, once it has answered one inline command.
Resident startup_kib() {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = spawn({OSTREL_INVOKE_PATH}, "", to_child[0], from_child[1]);
    close(to_child[0]);
    close(from_child[1]);
    const std::string line = "get_path_separator\n";
    if (write(to_child[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    char answer[64];
    if (read(from_child[0], answer, sizeof answer) <= 0) throw std::runtime_error("no answer");
    Resident r = resident_kib(pid);
    close(to_child[1]);
    close(from_child[0]);
    wait_for(pid);
    return r;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
    fs::path file_list(const std::string& name) const { return fs::path(dir.path()) / (name + ".list"); }

    Bench() {
        for (const FileSet& set : kSets) publish(set);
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

    // The files of `set` under /{name}/, its manifest as version {name} ("full_sync", so a second
    // sync hashes every file), and a curl config that fetches the same URLs into out/curl-{name}/.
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
        // One of its files alone, for the size of a sync that holds next to nothing.
        write_file(www / "api/versions" / (std::string(set.name) + "-one") / "manifest",
                   json{{"files", json::array({files[0]})}, {"root_sync_type", "full_sync"}}.dump());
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
                       (prefix / "error.log").string()});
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

    std::vector<std::string> sync_command(const std::string& version, const fs::path& install) const {
        return {OSTREL_INVOKE_PATH, "sync_files",
                json{{"apiBase", base() + "/api"}, {"gameId", "bench"}, {"versionId", version}, {"installPath", install.string()}}
                    .dump()};
    }

    static Bench& get() {
        static Bench bench;
        return bench;
    }
};

// Nothing of an earlier run's output, and no dirty pages of it still being written back.
void clear(const fs::path& path) {
    fs::remove_all(path);
    sync();
}

struct Side {
    std::function<void()> prepare;  // untimed
    std::vector<std::string> command;
    std::string input = "/dev/null";
};

// One warm-up pair, then `pairs` pairs taking turns (ours first, then the peer first); reports
// both medians, their ratio, and each side's best. The benchmark's own time is ours.
void compare(benchmark::State& state, int pairs, const Side& ours, const Side& peer) {
    std::vector<double> ours_ms, peer_ms;
    auto once = [](const Side& side) {
        if (side.prepare) side.prepare();
        return run_ms(side.command, side.input);
    };
    for (auto _ : state) {
        try {
            once(ours);
            once(peer);
            for (int i = 0; i < pairs; ++i) {
                if (i % 2 == 0) {
                    ours_ms.push_back(once(ours));
                    peer_ms.push_back(once(peer));
                } else {
                    peer_ms.push_back(once(peer));
                    ours_ms.push_back(once(ours));
                }
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(median(ours_ms) / 1000);
    }
    state.counters["ours_ms"] = median(ours_ms);
    state.counters["peer_ms"] = median(peer_ms);
    state.counters["ratio"] = median(ours_ms) / median(peer_ms);
    state.counters["ours_best_ms"] = *std::min_element(ours_ms.begin(), ours_ms.end());
    state.counters["peer_best_ms"] = *std::min_element(peer_ms.begin(), peer_ms.end());
}

const FileSet& set_of(const benchmark::State& state) { return kSets[state.range(0)]; }

void Sync(benchmark::State& state) {
    auto& b = Bench::get();
    const FileSet& set = set_of(state);
    state.SetLabel(std::string(set.name) + " vs curl --parallel --parallel-max 8");
    const fs::path ours = b.out(std::string("sync-") + set.name), peer = b.out(std::string("curl-") + set.name);
    compare(state, 5, {[&] { clear(ours); }, b.sync_command(set.name, ours)},
            {[&] { clear(peer); },
             {"curl", "--parallel", "--parallel-max", "8", "--create-dirs", "--no-progress-meter", "-K",
              b.curl_config(set).string()}});
}

void Download(benchmark::State& state) {
    auto& b = Bench::get();
    state.SetLabel("512 MiB vs curl -o");
    const fs::path ours = b.out("huge.bin"), peer = b.out("huge-curl.bin");
    compare(state, 3,
            {[&] { clear(ours); },
             {OSTREL_INVOKE_PATH, "start_download",
              json{{"gameId", "bench"}, {"url", b.base() + "/huge.bin"}, {"dest", ours.string()}}.dump()}},
            {[&] { clear(peer); }, {"curl", "--create-dirs", "--no-progress-meter", "-o", peer.string(), b.base() + "/huge.bin"}});
}

// Peer 0 is `xargs -P8 sha256sum` as written, which hands all 2,000 names to one sha256sum;
// peer 1 adds `-n 250`, so that eight of them hash at once.
void Resync(benchmark::State& state) {
    auto& b = Bench::get();
    const bool eight = state.range(0) == 1;
    state.SetLabel(std::string("2,000 x 64 KiB present vs xargs -P8 ") + (eight ? "-n 250 " : "") + "sha256sum");
    const fs::path install = b.out("resync-small");
    if (!fs::exists(b.file_list("resync-small"))) {
        clear(install);
        run_ms(b.sync_command(kSmall.name, install));
        std::ofstream list(b.file_list("resync-small"));
        for (int i = 0; i < kSmall.count; ++i) list << (install / "data" / (std::to_string(i) + ".bin")).string() << "\n";
    }
    std::vector<std::string> peer{"xargs", "-P8"};
    if (eight) peer.insert(peer.end(), {"-n", std::to_string(kSmall.count / 8)});
    peer.push_back("sha256sum");
    compare(state, 10, {nullptr, b.sync_command(kSmall.name, install)}, {nullptr, peer, b.file_list("resync-small").string()});
}

void Memory(benchmark::State& state) {
    auto& b = Bench::get();
    const FileSet& set = set_of(state);
    state.SetLabel(std::string(set.name) + ": peak of a sync into an empty folder");
    const fs::path install = b.out("memory");
    Resident startup, one, peak;
    auto most = [](Resident& into, Resident r) {
        into.peak = std::max(into.peak, r.peak);
        into.anon = std::max(into.anon, r.anon);
    };
    for (auto _ : state) {
        try {
            startup = startup_kib();
            for (int i = 0; i < 3; ++i) {
                clear(install);
                most(one, peak_kib(b.sync_command(std::string(set.name) + "-one", install)));
                clear(install);
                most(peak, peak_kib(b.sync_command(set.name, install)));
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
    }
    state.counters["startup_kib"] = static_cast<double>(startup.peak);
    state.counters["one_file_kib"] = static_cast<double>(one.peak);
    state.counters["peak_kib"] = static_cast<double>(peak.peak);
    state.counters["bytes_per_entry"] = static_cast<double>(peak.peak - startup.peak) * 1024 / set.count;
    // What the list itself costs: the growth of the program's own memory from a sync of one of
    // the files to a sync of all of them.
    state.counters["anon_one_file_kib"] = static_cast<double>(one.anon);
    state.counters["anon_peak_kib"] = static_cast<double>(peak.anon);
    state.counters["anon_bytes_per_entry"] = static_cast<double>(peak.anon - one.anon) * 1024 / (set.count - 1);
}

}  // namespace

BENCHMARK(Sync)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(Download)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(Resync)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(Memory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
