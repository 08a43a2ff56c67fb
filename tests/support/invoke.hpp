#pragma once
// Runs build/ostrel-invoke as a child process and captures what it prints.

#include <map>
#include <string>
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
