// Game processes: the three commands through ostrel-invoke, and the process layer in this
// process where the test itself must own or watch the children.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/poll.hpp"
#include "support/invoke.hpp"

// Declared for posix_spawn, which takes the environment explicitly; passing it gives children the
// test's current environment.
extern char** environ;

namespace fs = std::filesystem;
using ostrel::test::read_file;
using ostrel::test::run_invoke;
using ostrel::test::TempDir;
using ostrel::test::write_file;

namespace {

using ostrel::test::eventually;

// Writes an executable /bin/sh script with owner-only permissions and returns its path.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir.path() + "/" + name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// Fields of /proc/<pid>/stat; exists stays false when no closing parenthesis was found.
struct ProcStat {
    bool exists = false;
    char state = 0;
    pid_t ppid = 0;
    pid_t session = 0;
};

// Fields 3, 4 and 6 of /proc/<pid>/stat, read after the command name in parentheses.
ProcStat proc_stat(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    // Searched from the end because the command name inside the parentheses may itself hold ')' or
    // spaces. The +2 below skips the ')' and the space after it.
    auto paren = text.rfind(')');
    if (paren == std::string::npos) return {};
    ProcStat st;
    st.exists = true;
    pid_t pgrp = 0;
    // The process group is read only to reach the session field that follows it.
    std::sscanf(text.c_str() + paren + 2, "%c %d %d %d", &st.state, &st.ppid, &pgrp, &st.session);
    return st;
}

// Whether `pid` is gone from `parent`'s children: neither running under it nor left as its zombie.
bool released_by(pid_t pid, pid_t parent) {
    // Also true when the pid now names another process with another parent.
    auto st = proc_stat(pid);
    return !st.exists || st.ppid != parent;
}

// Scans down from pid_max - 1 for a pid that kill(pid, 0) reports as absent (ESRCH), stopping
// above 300; 0 means none was found. A pid failing with EPERM exists, so it is passed over.
std::uint32_t unused_pid() {
    long max = std::stol(read_file("/proc/sys/kernel/pid_max"));
    for (long p = max - 1; p > 300; --p) {
        if (::kill(static_cast<pid_t>(p), 0) != 0 && errno == ESRCH) return static_cast<std::uint32_t>(p);
    }
    return 0;
}

// Starts `argv` with posix_spawn: in process group `pgroup` when given (0: a new group of
// its own), standard output to `out` when given. The caller reaps it.
pid_t start_raw(const std::vector<std::string>& argv, std::optional<pid_t> pgroup = {}, const std::string& out = "") {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (pgroup) {
        // With *pgroup 0 the child leads a new group whose id is its own pid; otherwise it joins
        // the existing group *pgroup.
        posix_spawnattr_setpgroup(&attr, *pgroup);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opened in the child only, as its standard output.
    if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a path. On failure -1 is returned and
    // there is nothing to reap.
    int e = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return e == 0 ? pid : -1;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // Shell-style status: the exit code, or 128 plus the signal number for a killed child. It is
    // -1 when waitpid fails, as for a child already reaped.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ostrel-invoke in its line mode, fed one command at a time so that it keeps running (and
// owns what it started) between the commands.
class InvokeSession {
public:
    InvokeSession() {
        int in[2];
        int out[2];
        // O_CLOEXEC keeps the child from inheriting the other pipe ends, and dup2 onto 0 and 1
        // clears the flag on those copies. Without it, the child would hold the write end of its
        // own input and never read end of file.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {const_cast<char*>(OSTREL_INVOKE_PATH), nullptr};
        int e = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent has dropped the child's ends, so the child's exit shows up as end of file on
        // from_.
        to_ = in[1];
        from_ = out[0];
        if (e != 0) throw std::runtime_error("spawn ostrel-invoke");
    }
    // Closing the input ends line mode. The output is drained so the child never blocks on a full
    // pipe while exiting, and then it is reaped.
    ~InvokeSession() {
        ::close(to_);
        char buf[4096];
        while (::read(from_, buf, sizeof buf) > 0) {
        }
        ::close(from_);
        wait_exit_code(pid_);
    }
    InvokeSession(const InvokeSession&) = delete;
    InvokeSession& operator=(const InvokeSession&) = delete;

    pid_t pid() const { return pid_; }

    // Sends one command line and returns its answer line ("ok ..." or "err ...").
    std::string call(const std::string& line) {
        std::string text = line + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "<write failed>";
        for (;;) {
            auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string answer = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                // Other output lines are skipped. Bytes after the answer's newline stay in
                // pending_ for the next call.
                if (answer.starts_with("ok ") || answer.starts_with("err ")) return answer;
                continue;
            }
            char buf[4096];
            ssize_t n = ::read(from_, buf, sizeof buf);
            // End of file or a read error means ostrel-invoke is gone.
            if (n <= 0) return "<closed>";
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

std::string pid_args(std::uint32_t pid) { return R"({"pid":)" + std::to_string(pid) + "}"; }

std::uint32_t launched_pid(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    // Answers 0 when the answer is not ok, after recording the failure; callers check for 0 before
    // using the pid.
    return answer.starts_with("ok ") ? static_cast<std::uint32_t>(std::stoul(answer.substr(3))) : 0;
}

}  // namespace

// ---- the commands through ostrel-invoke ----

TEST(ProcessCommands, ArgumentErrors) {
    const std::string prefix = "err invalid args `pid` for command `kill_game`: ";
    // Each bad pid gives one error line naming the argument and the command, with exit code 1. The
    // cases cover values outside u32 (-1 and 2^32), wrong types, and the key spelled in another
    // case.
    struct {
        const char* args;
        std::string line;
    } cases[] = {
        {"{}", prefix + "command kill_game missing required key pid"},
        {R"({"pid":-1})", prefix + "invalid value: integer `-1`, expected u32"},
        {R"({"pid":4294967296})", prefix + "invalid value: integer `4294967296`, expected u32"},
        {R"({"pid":12.5})", prefix + "invalid type: floating point `12.5`, expected u32"},
        {R"({"pid":"5"})", prefix + "invalid type: string \"5\", expected u32"},
        {R"({"pid":null})", prefix + "invalid type: null, expected u32"},
        {R"({"Pid":5})", prefix + "command kill_game missing required key pid"},
    };
    for (const auto& c : cases) {
        auto r = run_invoke({"kill_game", c.args});
        EXPECT_EQ(r.out, c.line + "\n") << c.args;
        EXPECT_EQ(r.exit_code, 1) << c.args;
    }

    // launch_game's argument key is exePath; exe_path does not count.
    auto r = run_invoke({"launch_game", R"({"exe_path":"/bin/true"})"});
    EXPECT_EQ(r.out, "err invalid args `exePath` for command `launch_game`: command launch_game missing required key exePath\n");
    r = run_invoke({"check_process_alive", R"({"pid":-5})"});
    EXPECT_EQ(r.out, "err invalid args `pid` for command `check_process_alive`: invalid value: integer `-5`, expected u32\n");

    // Keys the commands do not name change nothing.
    r = run_invoke({}, {}, "check_process_alive {\"pid\":0,\"extra\":[1]}\nkill_game {\"other\":\"x\",\"pid\":" +
                               std::to_string(unused_pid()) + "}\n");
    // Both commands arrive as input lines and each gets its own answer. Pid 0 is not alive, and
    // killing an unused pid answers null.
    EXPECT_EQ(r.out, "ok false\nok null\n");
}

TEST(ProcessCommands, LaunchGameRefusesWhatItCannotStart) {
    TempDir dir;
    fs::create_directory(dir.path() + "/folder");
    fs::create_directory_symlink(dir.path() + "/folder", dir.path() + "/link-to-folder");
    fs::create_symlink(dir.path() + "/gone", dir.path() + "/dangling");
    write_file(dir.path() + "/plain.txt", "not a program\n");
    write_file(dir.path() + "/garbage", "\x01\x02garbage\n");
    fs::permissions(dir.path() + "/garbage", fs::perms::owner_all);

    // Directories, even behind a symlink, are not files. A missing target, even behind a dangling
    // link, is not found, and the empty path falls in that case. The plain file lacks the execute
    // bit, and the garbage file has it but no format exec accepts, so both fail in exec with the
    // system's text.
    struct {
        std::string path;
        std::string answer;
    } cases[] = {
        {dir.path() + "/folder", "Not a file: " + dir.path() + "/folder"},
        {dir.path() + "/link-to-folder", "Not a file: " + dir.path() + "/link-to-folder"},
        {dir.path() + "/missing", "Executable not found: " + dir.path() + "/missing"},
        {dir.path() + "/dangling", "Executable not found: " + dir.path() + "/dangling"},
        {"", "Executable not found: "},
        {dir.path() + "/plain.txt", "Failed to launch game: Permission denied"},
        {dir.path() + "/garbage", "Failed to launch game: Exec format error"},
    };
    for (const auto& c : cases) {
        auto r = run_invoke({"launch_game", nlohmann::json{{"exePath", c.path}}.dump()});
        EXPECT_EQ(r.out, "err " + c.answer + "\n") << c.path;
        EXPECT_EQ(r.exit_code, 1) << c.path;
    }
}

TEST(ProcessCommands, GameRunsInOurFolderWithoutArgumentsAndIsReaped) {
    TempDir dir;
    std::string out = dir.path() + "/seen";
    // The script writes its physical folder and argument count to a .part file and renames it, so
    // once `seen` exists it is complete.
    std::string exe = script(dir, "game.sh", "echo \"$(pwd -P) $#\" > " + out + ".part && mv " + out + ".part " + out);

    InvokeSession session;
    auto pid = launched_pid(session.call("launch_game " + nlohmann::json{{"exePath", exe}}.dump()));
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
    // The game starts in the folder the test runs in, with no arguments.
    EXPECT_EQ(read_file(out), fs::current_path().string() + " 0\n");

    // The game has ended while ostrel-invoke still runs: it must not stay its zombie.
    EXPECT_TRUE(eventually([&] { return released_by(static_cast<pid_t>(pid), session.pid()); }))
        << "state " << proc_stat(static_cast<pid_t>(pid)).state;
    EXPECT_EQ(session.call("check_process_alive " + pid_args(pid)), "ok false");
}

TEST(ProcessCommands, KillGameEndsTheGameOnly) {
    TempDir dir;
    std::string child_file = dir.path() + "/child";
    // The script detaches its own standard streams, starts a 60-second sleep in the background,
    // records the sleep's pid and waits. Redirecting first means the sleep holds no inherited
    // pipe.
    std::string exe = script(dir, "game.sh",
                             "exec </dev/null >/dev/null 2>&1\nsleep 60 &\necho $! > " + child_file + ".part && mv " +
                                 child_file + ".part " + child_file + "\nwait");

    InvokeSession session;
    auto pid = launched_pid(session.call("launch_game " + nlohmann::json{{"exePath", exe}}.dump()));
    ASSERT_NE(pid, 0u);
    ASSERT_TRUE(eventually([&] { return fs::exists(child_file); }));
    auto child = static_cast<std::uint32_t>(std::stoul(read_file(child_file)));
    EXPECT_EQ(session.call("check_process_alive " + pid_args(pid)), "ok true");
    // kill_game answers null at once; the game may take a moment to go, hence the polling.
    EXPECT_EQ(session.call("kill_game " + pid_args(pid)), "ok null");
    EXPECT_TRUE(eventually([&] { return session.call("check_process_alive " + pid_args(pid)) == "ok false"; }));
    EXPECT_TRUE(eventually([&] { return released_by(static_cast<pid_t>(pid), session.pid()); }));
    // Killing what is no longer there is not an error.
    EXPECT_EQ(session.call("kill_game " + pid_args(pid)), "ok null");

    // The game's own children are left running.
    EXPECT_EQ(session.call("check_process_alive " + pid_args(child)), "ok true");
    // Only the game's pid was signalled, so the sleep it started outlived it; it is now ended
    // through kill_game by its own pid.
    EXPECT_EQ(session.call("kill_game " + pid_args(child)), "ok null");
    EXPECT_TRUE(eventually([&] { return session.call("check_process_alive " + pid_args(child)) == "ok false"; }));
}

TEST(ProcessCommands, CheckProcessAliveIsFalseForPidsThatNameNothing) {
    // The pids are 0, an unused pid, 2^31 (negative as a signed pid), 2^32 - 1 (-1 as a signed
    // pid) and the test's own pid; only the last is alive.
    auto r = run_invoke({}, {},
                        "check_process_alive {\"pid\":0}\n"
                        "check_process_alive " + pid_args(unused_pid()) + "\n"
                        "check_process_alive {\"pid\":2147483648}\n"
                        "check_process_alive {\"pid\":4294967295}\n"
                        "check_process_alive " + pid_args(static_cast<std::uint32_t>(getpid())) + "\n");
    EXPECT_EQ(r.out, "ok false\nok false\nok false\nok false\nok true\n");
}

// pid 0 and the pids above INT32_MAX would address process groups through kill(2). A
// sentinel shares a fresh group with ostrel-invoke; both must survive.
TEST(ProcessCommands, KillGameNeverSignalsAProcessGroup) {
    TempDir dir;
    // With group 0 the sentinel leads a new group, so the group id equals its pid.
    pid_t sentinel = start_raw({"/bin/sleep", "60"}, pid_t{0});
    ASSERT_GT(sentinel, 0);
    const pid_t group = sentinel;
    // 2^32 - group reads as -group when taken as a signed pid.
    const std::uint64_t as_group = (std::uint64_t{1} << 32) - static_cast<std::uint64_t>(group);

    for (std::uint64_t pid : {std::uint64_t{0}, as_group}) {
        std::string out = dir.path() + "/out";
        // Each ostrel-invoke joins the sentinel's group, so a group signal from it would hit
        // itself too. Exit code 0 with the ok answer shows it survived, and the check below shows
        // the sentinel did too.
        pid_t invoke = start_raw({OSTREL_INVOKE_PATH, "kill_game", pid_args(static_cast<std::uint32_t>(pid))}, group, out);
        ASSERT_GT(invoke, 0);
        EXPECT_EQ(wait_exit_code(invoke), 0) << "pid " << pid;
        EXPECT_EQ(read_file(out), "ok null\n") << "pid " << pid;
        EXPECT_TRUE(ostrel::platform::is_alive(static_cast<std::uint32_t>(sentinel))) << "pid " << pid;
    }
    // The process layer, called directly, refuses the same pid and answers false.
    EXPECT_FALSE(ostrel::platform::kill_process(static_cast<std::uint32_t>(as_group)));
    EXPECT_TRUE(ostrel::platform::is_alive(static_cast<std::uint32_t>(sentinel)));

    ::kill(sentinel, SIGKILL);
    // The sentinel is ended and reaped by hand.
    wait_exit_code(sentinel);
}

// ---- the process layer, with this test as the launcher ----

TEST(ProcessLayer, SpawnPassesArgumentsAndFolderAndReportsTheEnd) {
    TempDir dir;
    // Canonical because pwd -P prints the physical folder, which a temporary path under a symlink
    // would not match.
    std::string folder = fs::canonical(dir.path()).string();
    // Shared, so every copy of the callback keeps the promise alive wherever it runs.
    auto ended = std::make_shared<std::promise<ostrel::platform::ExitStatus>>();
    // With sh -c, the word after the script becomes $0. The arguments are then "a b", an empty one
    // and one with quotes, each printed in brackets as a single argument.
    auto pid = ostrel::platform::spawn({
        .program = "sh",
        .args = {"-c", "pwd -P > seen; printf '[%s]' \"$@\" >> seen; exit 3", "sh", "a b", "", "\"q\""},
        .working_folder = folder,
        .search_path = true,
        .on_exit = [ended](const ostrel::platform::ExitStatus& s) { ended->set_value(s); },
    });
    ASSERT_TRUE(pid.has_value()) << pid.error();

    auto end = ended->get_future();
    // A bounded wait, so a missing exit report fails the test instead of hanging it.
    ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "never reaped";
    auto status = end.get();
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(status.signal, 0);
    EXPECT_EQ(read_file(folder + "/seen"), folder + "\n[a b][][\"q\"]");
    // Reaped before the callback: it is no longer ours to wait for.
    EXPECT_EQ(waitpid(static_cast<pid_t>(*pid), nullptr, WNOHANG), -1);
    // ECHILD: the pid is no longer a child of this process.
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessLayer, SpawnErrorsAreTheSystemsTexts) {
    TempDir dir;
    write_file(dir.path() + "/plain", "x");
    // A request with only a program and perhaps a folder, with everything else at its defaults.
    auto request = [](std::string program, std::optional<fs::path> folder = {}) {
        ostrel::platform::SpawnRequest r;
        r.program = std::move(program);
        r.working_folder = std::move(folder);
        return r;
    };
    struct {
        ostrel::platform::SpawnRequest request;
        const char* error;
    } cases[] = {
        {request(dir.path() + "/missing"), "No such file or directory"},
        {request(""), "No such file or directory"},
        // a bare name is not looked up in PATH unless asked
        {request("sh"), "No such file or directory"},
        {request("/bin/sh", dir.path() + "/no-folder"), "No such file or directory"},
        {request(dir.path() + "/plain"), "Permission denied"},
        {request(dir.path()), "Permission denied"},
    };
    // Each failure comes back as the system's text for the error, with nothing added by the
    // process layer.
    for (const auto& c : cases) {
        auto pid = ostrel::platform::spawn(c.request);
        ASSERT_FALSE(pid.has_value()) << c.request.program;
        EXPECT_EQ(pid.error(), c.error) << c.request.program;
    }
}

TEST(ProcessLayer, KillProcessEndsAChildWithSigkill) {
    auto ended = std::make_shared<std::promise<ostrel::platform::ExitStatus>>();
    auto pid = ostrel::platform::spawn({.program = "/bin/sleep",
                                        .args = {"60"},
                                        .working_folder = {},
                                        .search_path = false,
                                        .on_exit = [ended](const auto& s) { ended->set_value(s); }});
    ASSERT_TRUE(pid.has_value()) << pid.error();
    EXPECT_TRUE(ostrel::platform::is_alive(*pid));

    // kill_process answers true when it sends the signal. The exit report then shows SIGKILL with
    // code -1, since a killed process has no exit code.
    EXPECT_TRUE(ostrel::platform::kill_process(*pid));
    auto end = ended->get_future();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "never reaped";
    auto status = end.get();
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_EQ(status.code, -1);
    EXPECT_FALSE(ostrel::platform::is_alive(*pid));
    // Pid 0 is refused and answers false.
    EXPECT_FALSE(ostrel::platform::kill_process(0));
}

TEST(ProcessLayer, AZombieIsNotAlive) {
    // Started with start_raw, so this process is its parent and it stays a zombie until reaped
    // here.
    pid_t pid = start_raw({"/bin/true"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually([&] { return proc_stat(pid).state == 'Z'; }));
    // A signal check still finds the zombie, yet is_alive must answer false.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_FALSE(ostrel::platform::is_alive(static_cast<std::uint32_t>(pid)));
    // Reaps the zombie.
    wait_exit_code(pid);
}

TEST(ProcessLayer, SpawnDetachedRunsInANewSessionWithoutInput) {
    TempDir dir;
    std::string out = dir.path() + "/seen";
    // The script records its /proc stat line, tries to read a line of input and prints its
    // arguments, then renames the file into place.
    std::string exe = script(dir, "installer.sh",
                             "{ cat /proc/$$/stat; if read line; then echo input; else echo eof; fi; echo \"$@\"; } > " +
                                 out + ".part; mv " + out + ".part " + out);
    // Our own standard input holds a line while the installer starts; it must not see it.
    int input[2];
    // Standard input becomes a pipe holding one line only while the installer is spawned, and is
    // then restored. The installer must report eof all the same.
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(::write(input[1], "line\n", 5), 5);
    int saved_stdin = dup(0);
    dup2(input[0], 0);
    auto started = ostrel::platform::spawn_detached(exe, {"/S"});
    dup2(saved_stdin, 0);
    for (int fd : {saved_stdin, input[0], input[1]}) ::close(fd);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(eventually([&] { return fs::exists(out); }));

    std::string seen = read_file(out);
    // stoi reads the leading pid field of the stat line.
    pid_t pid = std::stoi(seen);
    auto paren = seen.rfind(')');
    int session = 0;
    // Skips state, parent and group to read the session id.
    std::sscanf(seen.c_str() + paren + 2, "%*c %*d %*d %d", &session);
    EXPECT_EQ(session, pid);  // the leader of a session of its own
    EXPECT_NE(session, getsid(0));
    EXPECT_NE(seen.find("\neof\n/S\n"), std::string::npos) << seen;
    // The detached child must not be left behind as this process's zombie.
    EXPECT_TRUE(eventually([&] { return released_by(pid, getpid()); }));

    write_file(dir.path() + "/garbage", "\x01\x02garbage\n");
    fs::permissions(dir.path() + "/garbage", fs::perms::owner_all);
    // An exec failure comes back from spawn_detached itself, carrying the system's text.
    auto failed = ostrel::platform::spawn_detached(dir.path() + "/garbage", {"/S"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "Exec format error");
}
