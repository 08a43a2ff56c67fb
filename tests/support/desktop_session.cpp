/*
 * Test scaffolding for the window tests. It starts and reaps child processes, brings up one Xvfb
 * display and one D-Bus session bus shared by the whole test process, and drives the program under
 * test through WebKitWebDriver's HTTP WebDriver interface. Child wraps fork and exec and holds its
 * pid until it is reaped; Desktop::get starts the servers once, and Desktop::env gives each test
 * an environment that points at them with its own home folders. WebDriver finds the program's
 * processes beneath its driver in /proc. Pointer input goes through xdotool, while XSession talks
 * to the X server directly.
 */
#include "support/desktop_session.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <httplib.h>

#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "support/fake_http_server.hpp"

// Last: Xlib's macros (None, Status, Bool, ...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Read by merged_env to start each child from this process's own environment.
extern char** environ;

namespace ostrel::test {

namespace {

// Copies the parent's environment, then lets env override it key by key. A parent HOME=/a with env
// HOME=/b yields HOME=/b. Parent entries without '=' are dropped, and an empty value such as
// WAYLAND_DISPLAY="" stays set but empty.
std::vector<std::string> merged_env(const Env& env) {
    Env all;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

// strings holds the environment first and the arguments after. All inserting is finished before
// any pointer is taken, because growing the vector could move the strings and leave argv and envp
// dangling. The pointers refer to this object's own strings.
ExecArgs::ExecArgs(const std::vector<std::string>& args, const Env& env) : strings(merged_env(env)) {
    const std::size_t env_count = strings.size();
    strings.insert(strings.end(), args.begin(), args.end());
    for (std::size_t i = env_count; i < strings.size(); ++i) argv.push_back(strings[i].data());
    argv.push_back(nullptr);
    for (std::size_t i = 0; i < env_count; ++i) envp.push_back(strings[i].data());
    envp.push_back(nullptr);
}

namespace {

// fork + exec with the given environment: standard output goes to `stdout_fd` (standard error
// to /dev/null), or both to `output_file`. Throws when the program cannot be started.
pid_t start(const std::vector<std::string>& argv, const Env& env, const std::string& output_file, int stdout_fd = -1) {
    if (argv.empty()) throw std::invalid_argument("start: no program");
    ExecArgs exec_args(argv, env);
    // Either the caller's descriptor or a log file opened for appending. If the open fails, out is
    // -1 and the child keeps the inherited standard output and error.
    int out = stdout_fd >= 0 ? stdout_fd : ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // The child writes exec's errno here; a successful exec closes it empty.
    int failed[2];
    // Both ends are close-on-exec. A successful exec closes the child's write end with nothing
    // written, and the parent's read then sees end of file.
    if (::pipe2(failed, O_CLOEXEC) != 0) throw std::runtime_error("start: pipe: " + std::string(std::strerror(errno)));
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child reads end of file on standard input instead of sharing the test's input.
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            // A captured output carries standard output alone; a log file takes both.
            ::dup2(stdout_fd >= 0 ? ::open("/dev/null", O_WRONLY) : out, 2);
        }
        ::execvpe(exec_args.argv[0], exec_args.argv.data(), exec_args.envp.data());
        // errno is saved first because the write could change it.
        int e = errno;
        (void)!::write(failed[1], &e, sizeof e);
        // _exit skips the atexit handlers and static destructors copied from the parent.
        _exit(127);
    }
    ::close(failed[1]);
    // Only a log file opened here is closed; a descriptor the caller passed stays the caller's.
    if (stdout_fd < 0 && out >= 0) ::close(out);
    int e = 0;
    ssize_t n;
    // Blocks until the child has either exec'd, which gives 0 bytes, or reported its errno. EINTR
    // is retried.
    do n = ::read(failed[0], &e, sizeof e); while (n < 0 && errno == EINTR);
    ::close(failed[0]);
    // pid < 0 means the fork failed, with errno set by fork. n > 0 means exec failed, and that
    // child is reaped before the throw.
    if (pid < 0 || n > 0) {
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(pid < 0 ? errno : e));
    }
    return pid;
}

// Reads one byte at a time so nothing after the newline is taken from the descriptor. Polls in 100
// ms slices to keep checking the deadline. End of file, an error or a timeout gives nothing, and a
// partial line is dropped.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// The state letter and the parent of a process (from /proc/PID/stat), or nothing once it is gone.
std::optional<std::pair<char, pid_t>> process_state(const std::filesystem::path& proc_entry) {
    std::ifstream stat(proc_entry / "stat");
    std::string line;
    if (!std::getline(stat, line)) return std::nullopt;
    // The command name in parentheses may itself hold spaces or ')', so the last ')' is searched
    // for. For example, "1234 (my prog) S 1 ..." gives ('S', 1).
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) return std::nullopt;
    return std::pair{state, parent};
}

// Whether a process still runs (a zombie has ended: it holds nothing any more).
bool running(pid_t pid) {
    auto s = process_state("/proc/" + std::to_string(pid));
    return s && s->first != 'Z';
}

// The processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
    // A parent of 0 or below, as an empty or moved-from Child reports, has no children. Errors
    // reading /proc are ignored and give an empty or shorter list.
    std::vector<pid_t> children;
    if (parent <= 0) return children;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto s = process_state(entry.path());
        // A process that ended between the listing and this read gives nothing and is skipped.
        if (s && s->second == parent) children.push_back(std::stoi(name));
    }
    return children;
}

// The key under which W3C WebDriver returns an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// JavaScript-like truthiness for a script's result: false, 0, "" and null are no, while any object
// or array, even an empty one, is yes.
bool truthy(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) return !v.get<std::string>().empty();
    return !v.is_null();
}

}  // namespace

// Walks PATH, defaulting when it is unset. The loop runs while from <= size, so an empty segment,
// such as the one after a trailing ':', is tried as a name relative to the working directory:
// "/usr/bin:" checks "/usr/bin/name" and then "name".
std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= dirs.size()) {
        auto end = dirs.find(':', from);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(from, end - from)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        from = end + 1;
    }
    return std::nullopt;
}

Child::Child(const std::vector<std::string>& argv, const Env& env, const std::string& output_file)
    : pid_(start(argv, env, output_file)) {}

Child::Child(const std::vector<std::string>& argv, const Env& env, int output_fd)
    : pid_(start(argv, env, "", output_fd)) {}

// other gets pid -1, so its destructor and terminate do nothing.
Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

// The child held before is terminated and reaped first, so it is neither left running nor left a
// zombie.
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        terminate();
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

// Only a child never reaped is killed and waited for; one whose status is known is gone already.
Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

// The status is kept once seen, so later calls return it at once. It is the exit code, or 128 plus
// the signal number (SIGKILL gives 137). A limit of 0 makes a single check; otherwise the child is
// polled every 20 ms.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (status_ || pid_ <= 0) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Asks politely first and waits up to 5 s, then kills and waits up to another 5 s.
void Child::terminate() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

// Runs a program to its end and returns its standard output; its standard error goes to /dev/null.
// There is no time limit, and exit_code may be null.
std::string run_capture(const std::vector<std::string>& argv, const Env& env, int* exit_code) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("run_capture: pipe: " + std::string(std::strerror(errno)));
    pid_t pid = -1;
    try {
        pid = start(argv, env, "", fds[1]);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        // Both pipe ends are closed before rethrowing, so a failed start leaks no descriptors.
        throw;
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (exit_code) *exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

namespace {
// Why Desktop::get returned null, kept for Desktop::failure.
std::string desktop_failure;
}

Desktop* Desktop::get() {
    // A function-local static is initialised once, even with several threads, so the servers start
    // once per test process. A failure gives null for every later call and is never retried.
    static std::unique_ptr<Desktop> desktop = []() -> std::unique_ptr<Desktop> {
        auto fail = [](const std::string& why) -> std::unique_ptr<Desktop> {
            desktop_failure = "no desktop session for the window tests: " + why;
            return nullptr;
        };
        for (const char* program : {"Xvfb", "dbus-daemon"})
            if (!find_program(program)) return fail(std::string(program) + " is not installed (not found in PATH)");
        // Generous waits: on a loaded machine a server can take many seconds to come up.
        const auto limit = std::chrono::seconds(60);
        auto d = std::make_unique<Desktop>();
        // Xvfb picks a free display and writes its number to the given descriptor when ready. It
        // never resets: by default it does whenever its last client leaves, and a program that
        // connects during the reset is refused ("cannot open the display").
        int fds[2];
        // No close-on-exec here: Xvfb must inherit the write end to report its display number.
        if (::pipe(fds) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
        d->xvfb_ = Child({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten",
                          "tcp", "-noreset"},
                         {});
        ::close(fds[1]);
        // The parent's copy of the write end is closed first, so if Xvfb exits without writing,
        // the read sees end of file instead of waiting the full minute.
        auto number = read_line(fds[0], limit);
        ::close(fds[0]);
        if (!number || number->empty()) {
            // A zero wait tells a server that ended apart from one that is only slow.
            auto ended = d->xvfb_.wait(std::chrono::milliseconds(0));
            return fail(ended ? "Xvfb ended with status " + std::to_string(*ended) + " before giving a display"
                              : "Xvfb gave no display within 60 s");
        }
        // A reported "1" becomes the display name ":1".
        d->display_ = ":" + *number;

        int bus[2];
        // Close-on-exec is fine here because Child moves the write end onto the daemon's standard
        // output, which --print-address=1 writes to.
        if (::pipe2(bus, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
        d->dbus_ = Child({"dbus-daemon", "--session", "--nofork", "--print-address=1",
                          "--address=unix:dir=" + d->bus_folder_.path()},
                         {}, bus[1]);
        ::close(bus[1]);
        auto address = read_line(bus[0], limit);
        ::close(bus[0]);
        if (!address || address->empty()) {
            auto ended = d->dbus_.wait(std::chrono::milliseconds(0));
            return fail(ended ? "dbus-daemon ended with status " + std::to_string(*ended) + " before giving an address"
                              : "dbus-daemon gave no bus address within 60 s");
        }
        d->bus_ = *address;
        return d;
    }();
    return desktop.get();
}

const std::string& Desktop::failure() { return desktop_failure; }

bool window_tests_opted_out() {
    const char* v = std::getenv("OSTREL_SKIP_WINDOW_TESTS");
    return v != nullptr && std::string(v) == "1";
}

void require_desktop(Desktop*& desktop) {
    // Set first so the caller sees null on any early return. GTEST_SKIP and the ASSERT macros
    // return only from this function, so the caller must check desktop, or the test's skip or
    // failure state, before going on.
    desktop = nullptr;
    if (window_tests_opted_out()) GTEST_SKIP() << "window tests switched off on this machine (OSTREL_SKIP_WINDOW_TESTS=1)";
    std::string missing;
    // More programs than Desktop::get checks, because the tests also need the driver and the
    // pointer and bus tools.
    for (const char* program : {"Xvfb", "dbus-daemon", "WebKitWebDriver", "xdotool", "gdbus"})
        if (!find_program(program)) missing += std::string(missing.empty() ? "" : ", ") + program;
    ASSERT_EQ(missing, "") << "the window tests need these programs, not found in PATH";
    Desktop* made = Desktop::get();
    ASSERT_NE(made, nullptr) << Desktop::failure();
    desktop = made;
}

Env Desktop::env(const std::string& home) const {
    for (const char* sub : {"run", "data", "config", "cache"}) {
        // Each test's home gets its own XDG folders, so tests do not share settings, data or
        // caches.
        std::filesystem::create_directories(home + "/" + sub);
    }
    ::chmod((home + "/run").c_str(), 0700);
    // GDK_BACKEND=x11 together with an empty WAYLAND_DISPLAY keeps GTK on Xvfb even when the test
    // runs under Wayland. NO_AT_BRIDGE=1 stops GTK from connecting to an accessibility bus.
    Env env{{"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_},
            {"GDK_BACKEND", "x11"},
            {"WAYLAND_DISPLAY", ""},
            {"HOME", home},
            {"XDG_RUNTIME_DIR", home + "/run"},
            {"XDG_DATA_HOME", home + "/data"},
            {"XDG_CONFIG_HOME", home + "/config"},
            {"XDG_CACHE_HOME", home + "/cache"},
            {"NO_AT_BRIDGE", "1"}};
    env.merge(sanitizer_log_env(home));
    return env;
}

namespace {

// Prefix of the report files that expect_no_sanitizer_reports looks for.
constexpr const char* kSanitizerReport = "sanitizer-report";  // the sanitizers add ".PID"

}  // namespace

Env sanitizer_log_env(const std::string& home) {
    // Keeps any options already set and appends this one after a ':'. For example,
    // ASAN_OPTIONS=detect_leaks=1 becomes "detect_leaks=1:log_path=HOME/sanitizer-report".
    auto with = [&](const char* name, const std::string& option) {
        const char* given = std::getenv(name);
        return (given != nullptr && *given != '\0' ? std::string(given) + ":" : "") + option;
    };
    // Reports go to files in the test's home rather than to standard error, which started programs
    // may not show.
    const std::string log = "log_path=" + home + "/" + kSanitizerReport;
    const std::string suppressions = std::string(OSTREL_SOURCE_DIR) + "/tests/support/system-leaks.supp";
    return {{"ASAN_OPTIONS", with("ASAN_OPTIONS", log)},
            {"UBSAN_OPTIONS", with("UBSAN_OPTIONS", log)},
            // The desktop libraries are not built with ThreadSanitizer: it would see their calls of
            // the C library (memcpy, free, ...) but none of their own locks and atomics, and take
            // every hand-over between their threads for a race. Their calls are left unchecked;
            // their locks, and every access of the program's own code, are still followed.
            {"TSAN_OPTIONS", with("TSAN_OPTIONS", log + ":ignore_noninstrumented_modules=1")},
            {"LSAN_OPTIONS", with("LSAN_OPTIONS", "print_suppressions=0:suppressions=" + suppressions)}};
}

void expect_no_sanitizer_reports(const std::string& home) {
    std::error_code ec;
    // Only the top level of home is scanned; a home that cannot be listed reports nothing.
    for (const auto& e : std::filesystem::directory_iterator(home, ec))
        if (e.path().filename().string().starts_with(kSanitizerReport))
            ADD_FAILURE() << "a program this test started reported (" << e.path().filename().string() << "):\n"
                          << platform::read_whole_file(e.path()).value_or("(unreadable)");
}

WebDriver::WebDriver(const std::string& binary, const std::vector<std::string>& args, const Env& env) : env_(env) {
    // On failure error_ is set and session_ stays empty, and later requests then fail.
    if (!start_driver(driver_, {})) return;
    // WebKitWebDriver starts binary with args for the session through this webkitgtk capability.
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    session_requested_ = std::chrono::steady_clock::now();
    auto r = request("POST", "/session", &caps);
    if (r.contains("sessionId")) {
        session_ = r["sessionId"];
    } else {
        error_ = "no session: " + r.dump();
    }
}

// Up to three attempts, retried only when the driver ended, which is how a taken port shows. A
// driver that stays up but never answers fails at once.
bool WebDriver::start_driver(Child& driver, const std::vector<std::string>& options) {
    if (!find_program("WebKitWebDriver")) {
        error_ = "WebKitWebDriver is not installed";
        return false;
    }
    // The driver binds the port itself: when another process took it first, the driver ends at
    // once and another port is tried.
    for (int attempt = 1;; ++attempt) {
        port_ = unused_port();
        std::vector<std::string> argv{"WebKitWebDriver", "--port=" + std::to_string(port_)};
        argv.insert(argv.end(), options.begin(), options.end());
        // Assigning a new Child reaps the attempt before it, whose status is already known.
        driver = Child(argv, env_);
        bool up = eventually([&] {
            if (driver.wait(std::chrono::milliseconds(0))) return true;  // ended: no use waiting
            httplib::Client c("127.0.0.1", port_);
            c.set_connection_timeout(1, 0);
            auto r = c.Get("/status");
            return r && r->status == 200;
        }, std::chrono::seconds(60), std::chrono::milliseconds(50));
        auto ended = driver.wait(std::chrono::milliseconds(0));
        if (up && !ended) return true;
        if (!ended || attempt == 3) {
            error_ = ended ? "WebKitWebDriver ended with status " + std::to_string(*ended) + " three times"
                           : "WebKitWebDriver did not answer within 60 s";
            return false;
        }
    }
}

// Needs exactly one program under the first driver. It reads that program's inspector server
// address from /proc and attaches a second driver to it with --target.
bool WebDriver::reconnect() {
    // The first driver started the program with its inspector server's address in the environment.
    const auto programs = this->programs();
    std::string target;
    if (programs.size() == 1) {
        std::ifstream environ_file("/proc/" + std::to_string(programs[0]) + "/environ");
        const std::string key = "WEBKIT_INSPECTOR_SERVER=";
        // If the key appears more than once, the last entry wins.
        for (std::string entry; std::getline(environ_file, entry, '\0');)
            if (entry.starts_with(key)) target = entry.substr(key.size());
    }
    if (target.empty()) {
        error_ = "reconnect: no program with an inspector server";
        return false;
    }
    // The program takes a new session only once the old one has ended, which the driver reports
    // as the page's crash on the next request.
    const bool old_ended = eventually([&] {
        auto r = request("GET", "/session/" + session_ + "/url", nullptr);
        return r.contains("value") && r["value"].is_object() && r["value"].value("error", "") == "invalid session id";
    }, std::chrono::seconds(20), std::chrono::milliseconds(50));
    if (!old_ended) {
        error_ = "reconnect: the old session did not end";
        return false;
    }
    session_.clear();
    // The assignment terminates any driver attached by an earlier reconnect before a new one
    // starts.
    attached_driver_ = Child();  // a session attached before ends with its driver
    if (!start_driver(attached_driver_, {"--target=" + target})) return false;
    // Empty capabilities, since the session attaches to a program that is already running instead
    // of launching one.
    const nlohmann::json caps = {{"capabilities", nlohmann::json::object()}};
    auto r = request("POST", "/session", &caps);
    if (!r.contains("sessionId")) {
        error_ = "no session: " + r.dump();
        return false;
    }
    session_ = r["sessionId"];
    return true;
}

// quit needs both drivers still running to send its requests, so it comes first. The attached
// driver ends before the one that launched the program.
WebDriver::~WebDriver() {
    quit();
    attached_driver_.terminate();
    driver_.terminate();
}

// The direct children of the first driver, which are the programs it launched.
std::vector<pid_t> WebDriver::programs() const { return children_of(driver_.pid()); }

void WebDriver::quit() {
    if (session_.empty()) return;
    // The program ends with its session. Waiting until it has keeps a start right after this
    // from finding the old program still holding the single-instance socket and handing over
    // to it (then the new session never comes up); one that does not end is killed.
    const auto programs = this->programs();
    // A session attached to a running program leaves it running when it ends: its window is
    // closed first, which ends the program.
    if (attached_driver_.pid() > 0) request("DELETE", "/session/" + session_ + "/window", nullptr);
    request("DELETE", "/session/" + session_, nullptr);
    session_.clear();
    // Zombies count as ended, since running treats them so.
    auto ended = [&] {
        return std::none_of(programs.begin(), programs.end(), [](pid_t p) { return running(p); });
    };
    if (!eventually(ended, std::chrono::seconds(60), std::chrono::milliseconds(20)))
        for (pid_t p : programs) ::kill(p, SIGKILL);
}

// A fresh client per request, with a 5 s connect and 60 s read limit; every method but GET and
// DELETE is sent as POST. last_failed_ is cleared only by a 200 with valid JSON. Failures return
// an object with "error" and no "value". A new-session reply is unwrapped from "value" so callers
// read sessionId directly.
nlohmann::json WebDriver::request(const std::string& method, const std::string& path, const nlohmann::json* body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    c.set_connection_timeout(5, 0);
    httplib::Result r = method == "GET"      ? c.Get(path)
                        : method == "DELETE" ? c.Delete(path)
                                             : c.Post(path, body ? body->dump() : "{}", "application/json");
    last_failed_ = true;
    if (!r) {
        error_ = method + " " + path + ": no answer from the driver (" + httplib::to_string(r.error()) + ")";
        return {{"error", "no answer from the driver"}};
    }
    auto parsed = nlohmann::json::parse(r->body, nullptr, false);
    if (r->status != 200 || parsed.is_discarded()) {
        error_ = method + " " + path + ": " + std::to_string(r->status) + " " + r->body.substr(0, 400);
    } else {
        last_failed_ = false;
    }
    if (parsed.is_discarded()) return {{"error", r->body}};
    if (parsed.contains("value") && parsed["value"].is_object() && parsed["value"].contains("sessionId"))
        return parsed["value"];
    return parsed;
}

nlohmann::json WebDriver::get(const std::string& path) {
    // operator[] on a reply without "value" gives null, so failures come back as null. Callers
    // check last_failed_ to tell that apart from a script that returned null.
    return request("GET", "/session/" + session_ + path, nullptr)["value"];
}

nlohmann::json WebDriver::post(const std::string& path, const nlohmann::json& body) {
    return request("POST", "/session/" + session_ + path, &body)["value"];
}

nlohmann::json WebDriver::execute(const std::string& script, const nlohmann::json& args) {
    return post("/execute/sync", {{"script", script}, {"args", args}});
}

nlohmann::json WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
    // The async script must call the callback passed as its last argument; its argument becomes
    // the value.
    return post("/execute/async", {{"script", script}, {"args", args}});
}

nlohmann::json WebDriver::invoke(const std::string& name, const nlohmann::json& args) {
    // Resolves to {"ok": value} or {"err": text}. undefined becomes null because it has no JSON
    // form, and a non-string rejection is turned into text.
    return execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__OSTREL__.invoke(arguments[0], arguments[1]).then("
        "  v => done({ok: v === undefined ? null : v}), e => done({err: typeof e === 'string' ? e : 'not a string: ' + String(e)}));",
        {name, args});
}

// Runs the script every 100 ms until it returns a truthy value or the limit passes. A failed
// request counts as no. A slow script can run past the deadline by its own duration.
bool WebDriver::wait_for(const std::string& script, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // A script error answers with an error object: that is not a yes.
        auto value = execute(script);
        if (!last_failed_ && truthy(value)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

ScreenPoint WebDriver::window_origin() {
    auto rect = get("/window/rect");
    // Any failure gives a value-initialised ScreenPoint.
    if (last_failed_ || !rect.is_object() || !rect["x"].is_number() || !rect["y"].is_number()) return {};
    return {rect["x"].get<int>(), rect["y"].get<int>()};
}

std::optional<ScreenPoint> WebDriver::centre_of(const std::string& css) {
    // Takes the first match that has layout boxes, so hidden elements are passed over, and returns
    // its centre in page coordinates, rounded down.
    auto centre = execute(
        "const e = [...document.querySelectorAll(arguments[0])].find(e => e.getClientRects().length > 0);"
        "if (!e) return null;"
        "const r = e.getBoundingClientRect();"
        "return [Math.floor(r.left + r.width / 2), Math.floor(r.top + r.height / 2)];",
        {css});
    if (last_failed_ || !centre.is_array() || centre.size() != 2) return std::nullopt;
    auto origin = window_origin();
    // The window origin plus the page centre: a window at (100, 50) with an element centred at
    // (20, 30) gives (120, 80).
    return ScreenPoint{origin.x + centre[0].get<int>(), origin.y + centre[1].get<int>()};
}

bool WebDriver::pointer_click(const std::string& css) {
    // Unlike click, this moves the real pointer through the X server instead of sending a
    // WebDriver click.
    auto at = centre_of(css);
    if (!at) return false;
    ostrel::test::pointer_click(env_, *at);
    return true;
}

void WebDriver::click(const std::string& css) {
    // W3C find-element, then an element click, each failing with an exception that carries the
    // driver's error.
    auto found = post("/element", {{"using", "css selector"}, {"value", css}});
    if (last_failed_ || !found.is_object() || !found.contains(kElementKey))
        throw std::runtime_error("click: nothing matches " + css + " (" + error_ + ")");
    post("/element/" + found[kElementKey].get<std::string>() + "/click", nlohmann::json::object());
    if (last_failed_) throw std::runtime_error("click on " + css + " refused: " + error_);
}

// Grandchildren of the first driver whose command name is a prefix of "WebKitWebProcess". The
// kernel cuts names to 15 characters, so "WebKitWebProces" matches. An empty name is excluded,
// because it would be a prefix of anything.
std::vector<pid_t> WebDriver::web_processes() const {
    std::vector<pid_t> found;
    for (pid_t program : programs()) {
        for (pid_t child : children_of(program)) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;  // cut to 15 characters by the kernel
            const bool page = std::getline(comm, name) && !name.empty() &&
                              std::string_view("WebKitWebProcess").starts_with(name);
            if (page && running(child)) found.push_back(child);
        }
    }
    return found;
}

std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
    // The environ file is NUL-separated. The first matching entry is returned, and an unreadable
    // file or a missing name gives nothing.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string prefix = name + "=";
    for (std::string entry; std::getline(in, entry, '\0');)
        if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    return std::nullopt;
}

void WebDriver::abandon() {
    const pid_t driver = driver_.pid();
    if (driver <= 0) return;
    // Killed without being reaped: driver_ still holds the pid and reaps it when terminated or
    // destroyed.
    for (pid_t program : programs()) ::kill(program, SIGKILL);
    ::kill(driver, SIGKILL);
}

std::string WebDriver::screenshot_png() {
    // W3C screenshots arrive as base64 PNG. Any failure or bad encoding gives an empty string.
    auto value = get("/screenshot");
    if (last_failed_ || !value.is_string()) return {};
    auto bytes = platform::base64_decode(value.get<std::string>());
    return bytes ? *bytes : std::string{};
}

// ---- pointer and X11 ------------------------------------------------------------------------

void pointer_click(const Env& env, ScreenPoint at) {
    // XTEST events are handled in order, so the click lands where the move went (mousemove --sync
    // would wait long when the pointer is there already).
    run_capture({"xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"}, env);
}

// Presses at from, moves in steps straight-line moves, and releases. From (0,0) to (10,0) in 3
// steps moves to x = 3, 6 and then 10, so the last step lands exactly on to. With steps at 0 or
// below, the release happens at from.
void pointer_drag(const Env& env, ScreenPoint from, ScreenPoint to, int steps) {
    run_capture({"xdotool", "mousemove", std::to_string(from.x), std::to_string(from.y), "mousedown", "1"}, env);
    for (int i = 1; i <= steps; ++i) {
        run_capture({"xdotool", "mousemove", std::to_string(from.x + (to.x - from.x) * i / steps),
                     std::to_string(from.y + (to.y - from.y) * i / steps)},
                    env);
    }
    run_capture({"xdotool", "mouseup", "1"}, env);
}

std::vector<unsigned long> find_windows(const Env& env, const std::string& title, bool only_visible) {
    std::string pattern = "^";
    for (char c : title) {
        // Regex metacharacters are escaped and the pattern is anchored, so the title matches whole
        // and literally: "a.b" becomes "^a\.b$".
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    pattern += "$";
    std::vector<std::string> argv{"xdotool", "search"};
    if (only_visible) argv.push_back("--onlyvisible");
    argv.insert(argv.end(), {"--name", pattern});
    std::vector<unsigned long> ids;
    std::istringstream in(run_capture(argv, env));
    // xdotool prints one decimal window id per line; no match gives an empty list.
    for (unsigned long id; in >> id;) ids.push_back(id);
    return ids;
}

namespace {

// Xlib ends the process on a protocol error by default; a window that went away meanwhile is
// an ordinary outcome here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// Counts a mask's trailing zero bits, for example 0xFF0000 gives 16. A zero mask gives 0.
int shift_of(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1UL) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

XSession::XSession(const std::string& display) {
    // The handler is process-wide and set before the first request.
    XSetErrorHandler(ignore_x_error);
    display_ = XOpenDisplay(display.c_str());
    // When the display cannot be opened, display_ stays null, and every method then returns its
    // empty result.
    if (display_ == nullptr) return;
    // Minimise requests go to the root window for the window manager (ICCCM WM_CHANGE_STATE);
    // any client that listens for substructure changes of the root receives them too.
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    // Makes sure the root's event selection is in effect before a test asks a window to minimise.
    XSync(display_, False);
}

XSession::~XSession() {
    if (display_ == nullptr) return;
    release_tray_selection();
    XCloseDisplay(display_);
}

std::optional<platform::RgbaImage> XSession::capture(unsigned long window) {
    if (display_ == nullptr) return std::nullopt;
    XWindowAttributes attributes{};
    // Only a viewable window can be read; one that is unmapped or gone gives nothing.
    if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    platform::RgbaImage out(static_cast<std::uint32_t>(image->width), static_cast<std::uint32_t>(image->height));
    // Each channel is masked and shifted down to its own byte, which assumes 8-bit channels. For
    // example, 0x336699 with a red mask of 0xFF0000 gives red 0x33, and alpha is always 255.
    const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask), bs = shift_of(image->blue_mask);
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            out.set_pixel(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                          {static_cast<std::uint8_t>((p & image->red_mask) >> rs),
                           static_cast<std::uint8_t>((p & image->green_mask) >> gs),
                           static_cast<std::uint8_t>((p & image->blue_mask) >> bs), 255});
        }
    }
    XDestroyImage(image);
    return out;
}

std::optional<platform::RgbaImage> XSession::capture_screen() {
    if (display_ == nullptr) return std::nullopt;
    return capture(DefaultRootWindow(display_));
}

bool XSession::minimise_requested(unsigned long window) {
    if (display_ == nullptr) return false;
    const Atom change_state = XInternAtom(display_, "WM_CHANGE_STATE", False);
    // Drains every event Xlib has received so far, not just the ones for this window.
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == change_state &&
            event.xclient.data.l[0] == IconicState) {
            // minimised_ keeps growing across calls, so a request seen in an earlier call still
            // counts.
            minimised_.push_back(event.xclient.window);
        }
    }
    return std::find(minimised_.begin(), minimised_.end(), window) != minimised_.end();
}

bool XSession::own_tray_selection() {
    if (display_ == nullptr) return false;
    if (tray_owner_ == 0) {
        // A 1 by 1 window that is never mapped, created once and reused to own the selection.
        tray_owner_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    }
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(display_, selection, tray_owner_, CurrentTime);
    XSync(display_, False);
    // Read back after XSync, because another client may hold the selection and the set request may
    // not take effect.
    return XGetSelectionOwner(display_, selection) == tray_owner_;
}

void XSession::release_tray_selection() {
    if (display_ == nullptr || tray_owner_ == 0) return;
    XDestroyWindow(display_, tray_owner_);  // the selection goes with its owner
    XSync(display_, False);
    tray_owner_ = 0;
}

}  // namespace ostrel::test
