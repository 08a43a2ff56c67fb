/*
 * Takes flock locks on a lock file or on a folder and ties each lock to a FileLock that owns the
 * descriptor. Closing that descriptor, in the destructor or in a move assignment, is what releases
 * the lock. Each acquiring function opens the descriptor and wraps it in a FileLock before it
 * tries to lock, so any failed attempt closes the descriptor again.
 */
#include "platform/file_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "platform/fs.hpp"

namespace ostrel::platform {

namespace {

std::expected<int, std::string> open_lock_file(const std::filesystem::path& file) {
    int fd;
    do {
        // O_NOFOLLOW refuses a link as the last component, and a newly created file gets 0666 less
        // the umask. The open is retried when a signal interrupts it.
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return fd;
}

// flock, again after a signal; the errno of a failure, or 0.
int lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int operation_of(FileLock::Kind kind) { return kind == FileLock::Kind::Shared ? LOCK_SH : LOCK_EX; }

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& file, Kind kind) {
    auto fd = open_lock_file(file);
    if (!fd) return std::unexpected(fd.error());
    FileLock held(*fd);
    if (int error = lock(*fd, operation_of(kind)); error != 0) return std::unexpected(errno_text(error));
    return held;
}

std::expected<std::optional<FileLock>, std::string> FileLock::try_acquire(const std::filesystem::path& file,
                                                                         Kind kind) {
    auto fd = open_lock_file(file);
    if (!fd) return std::unexpected(fd.error());
    FileLock held(*fd);
    if (int error = lock(*fd, operation_of(kind) | LOCK_NB); error != 0) {
        // A lock held elsewhere is an answer here, not an error: it gives an empty optional.
        if (error == EWOULDBLOCK) return std::optional<FileLock>();
        return std::unexpected(errno_text(error));
    }
    return std::optional<FileLock>(std::move(held));
}

std::optional<FileLock> FileLock::acquire_folder(const std::filesystem::path& folder, Kind kind,
                                                 std::chrono::milliseconds patience) {
    int fd;
    do {
        // An empty path stands for the current folder.
        fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    FileLock held(fd);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    auto pause = std::chrono::milliseconds(1);
    // The deadline is checked only after a failed try, so a zero patience still tries once. Pauses
    // double through 1, 2, 4 and so on up to 32 ms, then stay at 50 ms. Any error other than a
    // lock held elsewhere gives up at once.
    while (int error = lock(fd, operation_of(kind) | LOCK_NB)) {
        if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return std::optional<FileLock>(std::move(held));
}

// The moved-from lock keeps -1, so its destructor and any later assignment close nothing.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> FileLock::share() {
    if (int error = lock(fd_, LOCK_SH); error != 0) return std::unexpected(errno_text(error));
    return {};
}

}  // namespace ostrel::platform
