#include "platform/process.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform {

namespace {

std::string error_text(int error) { return std::strerror(error); }

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

// The child starts with no blocked signals and SIGPIPE at its default, whatever the
// launcher's threads and libraries have set for themselves.
int reset_signals(posix_spawnattr_t* attr, short extra_flags) {
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int e = posix_spawnattr_setsigmask(attr, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(attr, &defaults)) return e;
    return posix_spawnattr_setflags(attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                             extra_flags));
}

// Waits for the child on a thread of its own, so that it never stays a zombie, then
// reports how it ended.
void start_reaper(pid_t pid, ExitCallback on_exit) {
    auto reap = [pid, on_exit = std::move(on_exit)] {
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        if (!on_exit) return;
        ExitStatus exit;
        if (r == pid && WIFEXITED(status)) exit.code = WEXITSTATUS(status);
        if (r == pid && WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
        try {
            on_exit(exit);
        } catch (...) {
        }
    };
    try {
        std::thread(std::move(reap)).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child is still running and stays ours; nothing else
        // can be done for it here.
    }
}

std::expected<std::uint32_t, std::string> run_spawn(SpawnSetup& setup, const std::string& program,
                                                    const std::vector<std::string>& args, bool search_path,
                                                    ExitCallback on_exit) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int e = search_path ? posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ)
                        : posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    if (e != 0) return std::unexpected(error_text(e));
    start_reaper(pid, std::move(on_exit));
    return static_cast<std::uint32_t>(pid);
}

}  // namespace

std::expected<std::uint32_t, std::string> spawn(const SpawnRequest& request) {
    if (request.program.empty()) return std::unexpected(error_text(ENOENT));
    SpawnSetup setup;
    if (int e = reset_signals(setup.attr(), 0)) return std::unexpected(error_text(e));
    if (request.working_folder) {
        if (int e = posix_spawn_file_actions_addchdir_np(setup.actions(), request.working_folder->c_str()))
            return std::unexpected(error_text(e));
    }
    return run_spawn(setup, request.program, request.args, request.search_path, request.on_exit);
}

std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    if (program.empty()) return std::unexpected(error_text(ENOENT));
    SpawnSetup setup;
    if (int e = reset_signals(setup.attr(), POSIX_SPAWN_SETSID)) return std::unexpected(error_text(e));
    if (int e = posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0))
        return std::unexpected(error_text(e));
    // Reaped by us while the launcher runs; adopted by init once the launcher has gone.
    auto started = run_spawn(setup, program, args, false, nullptr);
    if (!started) return std::unexpected(started.error());
    return {};
}

bool kill_process(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

bool is_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;

    // The state follows the command name, which is in parentheses and may itself hold ')'.
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    std::string_view stat(buf, static_cast<std::size_t>(n));
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size()) return false;
    char state = stat[close_paren + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace ostrel::platform
