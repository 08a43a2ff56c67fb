/*
 * Starts build/ostrel-invoke as a forked child whose standard input and output are pipe ends, with
 * the environment and an optional file size limit set up before the exec. run_invoke feeds the
 * input from a writer thread while the calling thread drains the output, so neither side stalls on
 * a full pipe. InvokeChild drains the output in a background thread until wait() joins it.
 * finish() then reaps the child and turns its status, peak memory and output into an InvokeOutput.
 */
#include "support/invoke.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ostrel::test {

namespace {

// The child's environment: ours with `env` laid over it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& env) {
    // Entries whose key `env` holds are dropped, so each key appears once. For example, PATH=/a
    // with env {PATH: /b} yields only PATH=/b.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto key = entry.substr(0, entry.find('='));
        if (!env.contains(key)) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    return env_strings;
}

// The pointers point into `strings`, which must stay alive and unresized while they are used. The
// trailing nullptr ends the list as execve expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts ostrel-invoke with standard input and output on the given pipe ends (-1: left alone).
pid_t start_invoke(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   int stdin_fd, int stdout_fd, std::optional<std::uint64_t> file_size_limit) {
    // Checked before forking, so a missing binary throws here instead of showing up as exit code
    // 127.
    if (::access(OSTREL_INVOKE_PATH, X_OK) != 0)
        throw std::runtime_error(std::string("cannot run ") + OSTREL_INVOKE_PATH + ": " + std::strerror(errno));
    // Built before the fork, so the child only calls dup2, setrlimit and execve.
    std::vector<std::string> env_strings = child_environment(env);
    std::vector<char*> envp = pointers(env_strings);
    std::vector<std::string> args{OSTREL_INVOKE_PATH};
    args.insert(args.end(), argv.begin(), argv.end());
    std::vector<char*> argp = pointers(args);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        // The pipes are O_CLOEXEC, but the dup2 copies on 0 and 1 are not, so only these ends
        // survive the exec.
        if (stdin_fd >= 0) dup2(stdin_fd, 0);
        if (stdout_fd >= 0) dup2(stdout_fd, 1);
        if (file_size_limit) {
            // Sets both the soft and hard limits. A write past them raises SIGXFSZ, which by
            // default ends the child, so its exit code becomes 128 + that signal.
            struct rlimit limit {static_cast<rlim_t>(*file_size_limit), static_cast<rlim_t>(*file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    return pid;
}

// Reaps `pid` and fills in what the output and the end tell.
InvokeOutput finish(pid_t pid, std::string out) {
    InvokeOutput result;
    result.out = std::move(out);
    int status = 0;
    struct rusage usage {};
    // Retries on EINTR. The rusage filled in is that of the reaped child.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.max_rss_kb = usage.ru_maxrss;
    // For example, a child ended by SIGKILL (9) gets 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::istringstream lines(result.out);
    // getline drops the newlines. A last line without one still counts, and empty output gives no
    // lines.
    for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
    return result;
}

void read_all(int fd, std::string& into) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // 0 means end of file, which comes only once every write end is closed.
        if (n <= 0) break;
        into.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

InvokeOutput run_invoke(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                        const std::string& input) {
    int in_pipe[2];
    int out_pipe[2];
    // O_CLOEXEC keeps the child from inheriting the ends it must not hold; a child holding
    // in_pipe[1] would never see the end of its input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = start_invoke(argv, env, in_pipe[0], out_pipe[1], std::nullopt);
    // The parent drops its copies of the child's ends; while it held out_pipe[1], read_all would
    // never see the end of the output.
    close(in_pipe[0]);
    close(out_pipe[1]);
    // The writer stops on a failed write, for example when the child has closed its input. Closing
    // fd gives the child end of file on its standard input.
    std::thread writer([fd = in_pipe[1], input] {
        size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(fd, input.data() + off, input.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        close(fd);
    });
    std::string out;
    read_all(out_pipe[0], out);
    close(out_pipe[0]);
    writer.join();
    return finish(pid, std::move(out));
}

InvokeChild::InvokeChild(const std::vector<std::string>& argv, const Options& options) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // With /dev/null as input, a child that reads its standard input gets end of file at once.
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = start_invoke(argv, options.env, null_in, out_pipe[1], options.file_size_limit);
    close(null_in);
    close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    // The thread drains the pipe while the child runs, so the child never blocks on a full pipe.
    // out_ is only touched again after the join in wait().
    reader_ = std::thread([this] { read_all(out_fd_, out_); });
}

InvokeChild::~InvokeChild() {
    // Kills and then waits, so the child is reaped and reader_ is joined before its std::thread is
    // destroyed; destroying a joinable thread calls std::terminate.
    if (!done_) {
        kill(SIGKILL);
        (void)wait();
    }
}

void InvokeChild::kill(int signal) {
    // No signal is sent after wait(), when the pid may already belong to another process.
    if (!done_) ::kill(pid_, signal);
}

InvokeOutput InvokeChild::wait() {
    if (!done_) {
        // The reader ends at end of file, that is, once the child and every process that inherited
        // its output have closed it.
        reader_.join();
        close(out_fd_);
        // done_ caches the result, so later calls return the same output without reaping again.
        done_ = finish(pid_, std::move(out_));
    }
    return *done_;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Parent folders are created first, and trunc replaces any earlier content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace ostrel::test
