#include "platform/temp_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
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

template <typename Keep>
void remove_if_stale(const fs::directory_entry& entry, const Keep& keep) {
    if (!is_temp_name(entry.path().filename().native())) return;
    std::error_code type_error;
    if (entry.symlink_status(type_error).type() != fs::file_type::regular || type_error) return;
    if (keep(entry.path())) return;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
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
        if (fd >= 0) return TempFile(fd, std::move(path));
        if (errno != EEXIST && errno != EINTR) return std::unexpected(errno);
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
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(std::exchange(path_, {}).c_str());
}

std::expected<void, int> TempFile::close_file(Durability durability) {
    if (durability == Durability::Flushed && ::fsync(fd_) != 0) return std::unexpected(errno);
    if (int error = close_keeping_errno(std::exchange(fd_, -1)); error != 0) return std::unexpected(error);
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

void remove_stale_temporary_folders(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temp_name(it->path().filename().native())) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace ostrel::platform
