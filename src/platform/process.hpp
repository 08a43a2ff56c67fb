#pragma once
// Starting, ending and probing processes. Every child started here is reaped when it
// ends, so none is left behind as a zombie. Error texts are the system's own
// (strerror: "No such file or directory", "Permission denied").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

// How a reaped child ended: `code` is its exit status when it exited (else -1), `signal`
// the number of the signal that ended it (else 0).
struct ExitStatus {
    int code = -1;
    int signal = 0;
};

// Called once, on a reaper thread, after the child has ended and been reaped.
using ExitCallback = std::function<void(const ExitStatus&)>;

struct SpawnRequest {
    std::string program;            // a path; a bare name is searched in PATH only when `search_path`
    std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
    // Where the child runs; by default the launcher's own working folder. A relative
    // `program` is then taken relative to this folder.
    std::optional<std::filesystem::path> working_folder;
    bool search_path = false;
    ExitCallback on_exit;  // optional
};

// Starts a child with the launcher's environment and standard streams. Returns its id as
// soon as the program has been executed; a failure to start it (including exec errors) is
// the system's error text. A reaper thread waits for the child and then calls `on_exit`.
std::expected<std::uint32_t, std::string> spawn(const SpawnRequest& request);

// Starts `program` with `args` detached from the launcher: in a new session (setsid), its
// standard input from /dev/null. The caller does not wait for it; a reaper thread collects it
// if it ends while the launcher runs, init once the launcher has gone. Exec errors are still
// reported.
std::expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

// Sends SIGKILL to the process `pid`. Refuses, without sending anything, pid 0 and any pid
// above INT32_MAX (kill(2) would read those as process groups). Returns whether the signal
// was delivered.
bool kill_process(std::uint32_t pid);

// Whether `pid` names a running process: kill(pid, 0) succeeds and the process is not a
// zombie. False for pid 0 and for any pid above INT32_MAX.
bool is_alive(std::uint32_t pid);

}  // namespace ostrel::platform
