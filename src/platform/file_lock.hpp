#pragma once
// Advisory locks between processes (and between callers of one process) on a lock file.
//
// The lock (flock) belongs to the open file, so each FileLock is independent of every other,
// in this process or another; the system drops it when the holder ends, however it ends, so a
// killed process never leaves a lock behind. The file itself stays.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::platform {

class FileLock {
public:
    enum class Kind { Shared, Exclusive };

    // Waits for the lock on `file` (created when missing). The error is the system's text.
    static std::expected<FileLock, std::string> acquire(const std::filesystem::path& file, Kind kind);
    // Nothing when someone else holds the lock in a way that excludes this one.
    static std::expected<std::optional<FileLock>, std::string> try_acquire(const std::filesystem::path& file,
                                                                           Kind kind);

    // A lock on the folder itself (nothing is written into it), waiting at most `patience`.
    // Nothing when it could not be had: the folder cannot be opened, its file system has no such
    // locks, or the wait ran out.
    static std::optional<FileLock> acquire_folder(const std::filesystem::path& folder, Kind kind,
                                                  std::chrono::milliseconds patience);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // An exclusive lock becomes a shared one, waiting while another holder takes it exclusively
    // in between (the change is not atomic).
    std::expected<void, std::string> share();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace ostrel::platform
