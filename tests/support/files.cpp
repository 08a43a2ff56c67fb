/*
 * Helpers for checking files a test left behind and for building awkward ones: permission bits,
 * sorted folder listings, sparse files, a named pipe that frees blocked readers, and reading
 * fixture documents. StuckPipe's watcher thread shares done_ and stuck_ with the destructor and
 * was_stuck() under mutex_; the destructor sets done_, wakes the thread and joins it before
 * removing the pipe, so the thread is gone before the path is.
 */
#include "support/files.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::test {

mode_t file_mode(const std::filesystem::path& path) {
    struct stat st {};
    // EXPECT_EQ rather than ASSERT_EQ: on failure the test goes on and the zeroed st makes the
    // result 0.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps setuid, setgid, sticky and rwx bits and drops the file-type bits, e.g. 0100644 becomes
    // 0644.
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // directory_iterator order is unspecified; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

void write_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // ftruncate extends the empty file with zeros it never writes, which leaves the hole.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("sparse file " + path.string());
    ::close(fd);
}

StuckPipe::StuckPipe(std::filesystem::path path, std::chrono::milliseconds patience) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    if (::mkfifo(path_.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + path_.string());
    watch_ = std::thread([this, patience] {
        std::unique_lock lock(mutex_);
        // Returns at once when destroyed within patience; otherwise polls every 50 ms.
        if (wake_.wait_for(lock, patience, [&] { return done_; })) return;
        // Past its patience: let every stuck reader through until the test is over.
        while (!done_) {
            if (let_reader_through()) stuck_ = true;
            wake_.wait_for(lock, std::chrono::milliseconds(50), [&] { return done_; });
        }
    });
}

StuckPipe::~StuckPipe() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    watch_.join();
    // A reader that got stuck after all is let through before the pipe goes.
    let_reader_through();
    std::error_code ec;
    // The error_code overload keeps a missing pipe from throwing out of a destructor.
    std::filesystem::remove(path_, ec);
}

bool StuckPipe::let_reader_through() {
    // Opening for writing without waiting succeeds only while a reader holds the pipe open.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool StuckPipe::was_stuck() {
    std::lock_guard lock(mutex_);
    return stuck_;
}

std::string real_fixture_path(const std::string& relative) {
    std::string path = OSTREL_REAL_FIXTURES;
    path += '/';
    path += relative;
    return path;
}

std::string real_fixture(const std::string& relative) {
    const std::string path = real_fixture_path(relative);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) throw std::runtime_error("cannot read the fixture " + path);
    // Arguments: no callback, exceptions on, comments ignored; dump() without indent gives compact
    // text.
    if (relative.ends_with(".jsonc")) return nlohmann::json::parse(text.str(), nullptr, true, true).dump();
    return text.str();
}

}  // namespace ostrel::test
