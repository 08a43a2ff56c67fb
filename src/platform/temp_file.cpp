#include "platform/temp_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "models/text.hpp"
#include "platform/crypto.hpp"

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".ostrel-";
constexpr std::string_view kSuffix = ".part";
constexpr std::size_t kHexDigits = 16;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Unnamed files are linked in through /proc/self/fd, which needs /proc. A process started with
// OSTREL_TRANSFER_NAMED_TEMPORARIES set behaves as on a file system without them (tests of what
// named temporaries leave behind).
bool unnamed_files_work() {
    static const bool available =
        ::access("/proc/self/fd", X_OK) == 0 && std::getenv("OSTREL_TRANSFER_NAMED_TEMPORARIES") == nullptr;
    return available;
}

int close_keeping_errno(int fd) { return ::close(fd) != 0 && errno != EINTR ? errno : 0; }

void flush_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // a failure here does not undo what has landed
    ::close(fd);
}

// flock, again after a signal; the errno of a failure, or 0.
int lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Whether `path` still leads to the file or folder open at `fd` (as fstat sees it into `held`),
// which still has a name: nobody removed it, or put something else at its name, meanwhile.
bool still_named(int fd, const fs::path& path, struct stat& held) {
    struct stat named {};
    return ::fstat(fd, &held) == 0 && held.st_nlink > 0 && ::lstat(path.c_str(), &named) == 0 &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// The writer's lock on a file or folder it has just made at `path`. A sweep that opened it before
// the lock was taken may have removed it meanwhile (its own lock kept this one waiting until it
// was done): then false, and the writer makes another. Where the file system has no such locks
// the writer goes on without one.
bool hold(int fd, const fs::path& path) {
    if (lock(fd, LOCK_EX) != 0) return true;
    struct stat held {};
    return still_named(fd, path, held);
}

// Removes the temporary file (or folder, with all it holds) at `path` unless a writer still
// holds it: it is opened without following a link or waiting on it, locked without waiting,
// and removed only while this lock is held and the name still leads to what was locked.
bool remove_unheld(const fs::path& path, bool folder) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool removed = false;
    struct stat held {};
    if (lock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path, held)) {
        std::error_code ec;
        if (folder) removed = fs::remove_all(path, ec) > 0 && !ec;
        else if (S_ISREG(held.st_mode)) removed = ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

template <typename Keep>
void remove_if_stale(const fs::directory_entry& entry, const Keep& keep) {
    if (!is_temp_name(entry.path().filename().native())) return;
    std::error_code type_error;
    if (entry.symlink_status(type_error).type() != fs::file_type::regular || type_error) return;
    if (keep(entry.path())) return;
    remove_unheld(entry.path(), false);
}

}  // namespace

std::expected<std::string, std::string> temp_name() {
    auto bytes = random_bytes(kHexDigits / 2);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::string(kPrefix) + models::to_hex(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()) +
           std::string(kSuffix);
}

bool is_temp_name(std::string_view name) {
    if (name.size() != kPrefix.size() + kHexDigits + kSuffix.size()) return false;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    return std::ranges::all_of(name.substr(kPrefix.size(), kHexDigits), is_lower_hex);
}

std::expected<fs::path, std::string> temp_path_beside(const fs::path& path) {
    auto name = temp_name();
    if (!name) return std::unexpected(std::move(name.error()));
    return path.parent_path() / *name;
}

std::optional<mode_t> bits_to_keep(const struct stat& existing) {
    if (S_ISREG(existing.st_mode) && existing.st_uid == ::geteuid()) return existing.st_mode & 07777;
    return std::nullopt;
}

std::expected<TempFile, int> TempFile::create(const fs::path& folder, mode_t mode, bool unnamed) {
    const char* where = folder.empty() ? "." : folder.c_str();
    if (unnamed && unnamed_files_work()) {
        for (;;) {
            int fd = ::open(where, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
            if (fd >= 0) return TempFile(fd, {});
            if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(errno);
            if (errno != EINTR) break;  // a file system without unnamed files: a named one then
        }
    }
    for (;;) {
        auto name = temp_name();
        if (!name) return std::unexpected(EIO);
        fs::path path = folder / *name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno != EEXIST && errno != EINTR) return std::unexpected(errno);
            continue;
        }
        if (hold(fd, path)) return TempFile(fd, std::move(path));
        ::close(fd);
    }
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
    // The name goes while the lock is still held.
    if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, int> TempFile::close_file(Durability durability) {
    if (durability == Durability::Flushed && ::fsync(fd_) != 0) return std::unexpected(errno);
    // A copy of the descriptor keeps the lock until the file has landed; the close reports what
    // the file system reports for the file, before anything lands.
    int held = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return std::unexpected(errno);
    if (int error = close_keeping_errno(std::exchange(fd_, held)); error != 0) return std::unexpected(error);
    return {};
}

std::expected<bool, int> TempFile::land(const fs::path& dest, Landing landing, Durability durability) {
    if (path_.empty()) {
        // An unnamed file gets its name by a link, which never replaces. When something stands at
        // the name it is linked under a temporary name instead, to be renamed over it like a
        // named one.
        if (fd_ < 0) return std::unexpected(EBADF);
        if (durability == Durability::Flushed && ::fsync(fd_) != 0) return std::unexpected(errno);
        char self[40];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
        if (::linkat(AT_FDCWD, self, AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (int error = close_keeping_errno(std::exchange(fd_, -1)); error != 0) return std::unexpected(error);
            if (durability == Durability::Flushed) flush_folder(dest.parent_path());
            return true;
        }
        if (errno != EEXIST) return std::unexpected(errno);
        if (landing == Landing::OnlyIfAbsent) {
            discard();
            return false;
        }
        // Locked before it has a name a sweep could find.
        (void)lock(fd_, LOCK_EX);
        for (;;) {
            auto temp = temp_path_beside(dest);
            if (!temp) return std::unexpected(EIO);
            if (::linkat(AT_FDCWD, self, AT_FDCWD, temp->c_str(), AT_SYMLINK_FOLLOW) == 0) {
                path_ = std::move(*temp);
                break;
            }
            if (errno != EEXIST) return std::unexpected(errno);
        }
    }
    if (fd_ >= 0) {
        if (auto closed = close_file(durability); !closed) return std::unexpected(closed.error());
    }
    if (landing == Landing::Replace) {
        if (::rename(path_.c_str(), dest.c_str()) != 0) return std::unexpected(errno);
        path_.clear();
        discard();
    } else {
        int linked = ::link(path_.c_str(), dest.c_str()) != 0 ? errno : 0;
        discard();
        if (linked == EEXIST) return false;
        if (linked != 0) return std::unexpected(linked);
    }
    if (durability == Durability::Flushed) flush_folder(dest.parent_path());
    return true;
}

void remove_stale_temporaries(const fs::path& folder, const std::function<bool(const fs::path&)>& listed) {
    auto keep = [&](const fs::path& path) { return listed && listed(path); };
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) remove_if_stale(*it, keep);
}

void remove_stale_temporaries_below(const fs::path& folder) {
    auto keep = [](const fs::path&) { return false; };
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        remove_if_stale(*it, keep);
    }
}

bool remove_temporary_unless_held(const fs::path& file) { return remove_unheld(file, false); }

void remove_stale_temporary_folders(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temp_name(it->path().filename().native())) continue;
        std::error_code ignored;
        switch (it->symlink_status(ignored).type()) {
            case fs::file_type::directory: remove_unheld(it->path(), true); break;
            case fs::file_type::regular: remove_unheld(it->path(), false); break;
            default: fs::remove(it->path(), ignored);  // a link, never followed
        }
    }
}

std::expected<TempFolder, int> TempFolder::create_beside(const fs::path& path) {
    for (;;) {
        auto made = temp_path_beside(path);
        if (!made) return std::unexpected(EIO);
        if (::mkdir(made->c_str(), 0777) != 0) {
            if (errno != EEXIST && errno != EINTR) return std::unexpected(errno);
            continue;
        }
        int fd;
        do {
            fd = ::open(made->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // a sweep was quicker
            int error = errno;
            ::rmdir(made->c_str());
            return std::unexpected(error);
        }
        if (hold(fd, *made)) return TempFolder(fd, std::move(*made));
        ::close(fd);
    }
}

TempFolder::TempFolder(TempFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}

TempFolder& TempFolder::operator=(TempFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempFolder::~TempFolder() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace ostrel::platform
