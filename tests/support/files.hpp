#pragma once
// Looking at files a test left behind, and reading the real documents the tests serve.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <sys/types.h>
#include <vector>

namespace ostrel::test {

// The permission bits (07777) of the file at `path`; fails the test when it cannot be read.
mode_t file_mode(const std::filesystem::path& path);

// The names of the entries of `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// A file of `size` zero bytes that takes no room on disk (a hole), parent folders created.
void write_sparse_file(const std::filesystem::path& path, std::uint64_t size);

// A named pipe at `path` that nobody writes to: whoever opens it to read, blocking, waits for a
// writer for ever. So that a test fails rather than hangs, the pipe is opened for writing now and
// then once `patience` has passed, which lets such a reader through (it reads an empty file);
// was_stuck() tells whether that was ever needed. Removed when the object goes.
class StuckPipe {
public:
    explicit StuckPipe(std::filesystem::path path, std::chrono::milliseconds patience = std::chrono::seconds(15));
    ~StuckPipe();
    StuckPipe(const StuckPipe&) = delete;
    StuckPipe& operator=(const StuckPipe&) = delete;

    // Whether a reader had to be let through.
    bool was_stuck();

private:
    bool let_reader_through();

    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    bool stuck_ = false;
    std::thread watch_;
};

// The path of a real document of an outside service kept in tests/fixtures/real/ (SOURCES.md there
// says where each comes from), e.g. "vanilla/1.20.1.json".
std::string real_fixture_path(const std::string& relative);

// The bytes of that document; throws (failing the test that asked) when it cannot be read. The
// annotated ".jsonc" ones come without their comments, compact, as a service would send them.
std::string real_fixture(const std::string& relative);

}  // namespace ostrel::test
