#pragma once
// Runs build/ostrel-invoke as a child process and captures what it prints.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace ostrel::test {

struct InvokeOutput {
    int exit_code = -1;
    std::string out;                 // everything printed on standard output
    std::vector<std::string> lines;  // the same, split into lines
    long max_rss_kb = 0;             // the child's peak resident memory
};

// Runs `ostrel-invoke argv...`, with `env` added to (or replacing in) the environment and
// `input` on its standard input.
InvokeOutput run_invoke(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                        const std::string& input = "");

// `ostrel-invoke argv...` running in the background, for tests that act (or kill it) while it
// runs. What it prints is collected until it ends; the destructor kills and reaps a child that
// is still running.
class InvokeChild {
public:
    struct Options {
        std::map<std::string, std::string> env;     // added to (or replacing in) the environment
        std::optional<std::uint64_t> file_size_limit;  // RLIMIT_FSIZE: writing past it kills the child
    };
    explicit InvokeChild(const std::vector<std::string>& argv, const Options& options = {});
    ~InvokeChild();
    InvokeChild(const InvokeChild&) = delete;
    InvokeChild& operator=(const InvokeChild&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int signal);
    // Waits for the end; exit_code is 128 + the signal for a child a signal ended.
    InvokeOutput wait();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string out_;
    std::thread reader_;
    std::optional<InvokeOutput> done_;
};

// A fresh, empty folder under the temporary folder, removed when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace ostrel::test
