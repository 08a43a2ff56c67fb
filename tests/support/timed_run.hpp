#pragma once
// Runs a program as a user starts it, a fresh process, and measures it from outside: what the
// benchmarks put side by side (the project's command and its peer) are measured the same way.
//
//   TimedRun r = run_timed({OSTREL_INVOKE_PATH, "install_minecraft", args}, env);
//   TimedRun c = run_timed({"curl", "--parallel", "-K", config});
//   r.wall_s / c.wall_s, r.cpu_s / c.cpu_s
//
// The program runs under a small reaper process that adopts whatever the program leaves behind
// (a game started by the launcher outlives the command that started it): the run ends when the
// last process of the tree has ended, and the CPU time is that of the whole tree.

#include <string>
#include <vector>

#include "support/desktop_session.hpp"

namespace ostrel::test {

struct TimedRun {
    int exit_code = -1;     // the program's own (128 + signal when it was killed)
    double wall_s = 0;      // from just before its start to the end of the last process of its tree
    double cpu_s = 0;       // user + system time of every process of the tree
    // No peak memory: a forked child's peak counts the pages it shared with its parent before
    // it started the program (the kernel keeps that figure across exec).
};

struct TimedRunOptions {
    std::string working_folder;          // empty: this process's
    std::string output_file = "/dev/null";  // standard output and error
};

TimedRun run_timed(const std::vector<std::string>& argv, const Env& env = {}, const TimedRunOptions& options = {});

// The median of a set of figures (the mean of the two middle ones for an even count); 0 when empty.
double median(std::vector<double> values);

}  // namespace ostrel::test
