/*
 * Opens a path for writing with POSIX calls and keeps the descriptor in OutputFile, which can be
 * moved but not copied, and which closes it on destruction or move-assignment. Fresh unlinks the
 * entry first and then creates the file with O_EXCL and O_NOFOLLOW, so an entry that appears in
 * between makes open fail. Truncate empties an existing file or creates a missing one.
 */
#include "platform/output_file.hpp"

#include "platform/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace ostrel::platform {

std::expected<OutputFile, std::string> OutputFile::open(const std::filesystem::path& path, Create how,
                                                        mode_t mode) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (how == Create::Fresh) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text(errno));
        flags |= O_EXCL | O_NOFOLLOW;
    } else {
        flags |= O_TRUNC;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(errno_text(errno));
    return OutputFile(fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() { (void)close(); }

std::expected<void, std::string> OutputFile::write(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected(errno_text(EBADF));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        // A write that takes no bytes would make this loop spin forever, so it ends with an error.
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, std::string> OutputFile::close() {
    if (fd_ < 0) return {};
    // fd_ is reset before the close, so a failed close is never repeated and a later close or
    // destructor call does nothing; EINTR is counted as closed.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
    return {};
}


}  // namespace ostrel::platform
