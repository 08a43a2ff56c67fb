/*
 * Times a program from outside by forking a reaper that becomes the child subreaper, forks the
 * program, and waits for every process of its tree. The reaper sends a Report back through a pipe
 * as raw bytes. The parent reads it, reaps the reaper, and turns the report into exit code, wall
 * time and CPU time. The median helper summarises repeated runs.
 */
#include "support/timed_run.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::test {

namespace {

// Sent as raw bytes; the reaper is a fork of this process, so both sides share the layout.
struct Report {
    timespec start{};
    timespec end{};
    rusage children{};
    int status = 0;
    int exec_error = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }
double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

TimedRun run_timed(const std::vector<std::string>& argv, const Env& env, const TimedRunOptions& options) {
    // Everything the children need is made before forking: after fork only system calls run.
    ExecArgs exec_args(argv, env);
    // O_APPEND lets repeated runs add to the same output file.
    const int out = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report_pipe[2];
    if (out < 0 || in < 0 || ::pipe2(report_pipe, O_CLOEXEC) != 0) throw std::runtime_error("run_timed: cannot set up");
    // Taken before the fork, so the program child only reads a pointer.
    const char* folder = options.working_folder.empty() ? nullptr : options.working_folder.c_str();

    pid_t reaper = ::fork();
    if (reaper == 0) {
        // The reaper: adopts orphans of the tree, waits for every process of it, reports.
        Report r;
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        int exec_pipe[2];
        // The write end is close-on-exec: a successful exec closes it and the read gets 0, while a
        // failed exec writes errno into it.
        if (::pipe2(exec_pipe, O_CLOEXEC) != 0) _exit(127);
        ::clock_gettime(CLOCK_MONOTONIC, &r.start);
        pid_t program = ::fork();
        if (program == 0) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // A failed chdir exits 127 without writing to exec_pipe, so it shows up as exit code
            // 127 rather than as a start error.
            if (folder != nullptr && ::chdir(folder) != 0) _exit(127);
            ::execvpe(exec_args.argv[0], exec_args.argv.data(), exec_args.envp.data());
            int e = errno;
            (void)!::write(exec_pipe[1], &e, sizeof e);
            _exit(127);
        }
        ::close(exec_pipe[1]);
        if (::read(exec_pipe[0], &r.exec_error, sizeof r.exec_error) <= 0) r.exec_error = 0;
        for (;;) {
            int st = 0;
            // Reaps any child, adopted ones included; only the program's status is kept. The loop
            // ends with ECHILD once none remain.
            pid_t done = ::waitpid(-1, &st, 0);
            if (done < 0) {
                if (errno == EINTR) continue;
                break;  // ECHILD: the whole tree has ended
            }
            if (done == program) r.status = st;
        }
        ::clock_gettime(CLOCK_MONOTONIC, &r.end);
        ::getrusage(RUSAGE_CHILDREN, &r.children);
        write_all(report_pipe[1], &r, sizeof r);
        _exit(0);
    }
    ::close(out);
    ::close(in);
    ::close(report_pipe[1]);
    if (reaper < 0) {
        ::close(report_pipe[0]);
        throw std::runtime_error("run_timed: cannot fork");
    }
    Report r;
    std::size_t got = 0;
    // Reads until the whole report has arrived. An early end of file, from a reaper that died
    // first, leaves got short.
    while (got < sizeof r) {
        ssize_t n = ::read(report_pipe[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(report_pipe[0]);
    int st = 0;
    // Reaps the reaper before any throw below, so no zombie is left.
    while (::waitpid(reaper, &st, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof r) throw std::runtime_error("run_timed: the reaper gave no report");
    if (r.exec_error != 0) throw std::runtime_error("run_timed: cannot start " + argv.front());

    TimedRun result;
    // For example, a program ended by SIGTERM (15) gets 143.
    result.exit_code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : 128 + WTERMSIG(r.status);
    result.wall_s = seconds(r.end) - seconds(r.start);
    result.cpu_s = seconds(r.children.ru_utime) + seconds(r.children.ru_stime);
    return result;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // For example, {3, 1, 2, 4} sorts to {1, 2, 3, 4} and gives (2 + 3) / 2 = 2.5. `values` is
    // taken by value, so the caller's order is kept.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace ostrel::test
