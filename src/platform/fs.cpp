/*
 * Reads and writes whole files, and checks that names taken from outside stay under a root. Reads
 * open the path through RegularFile, which refuses anything but a regular file. read_regular_file
 * then fills a string up to a byte bound, and the text and plain-string variants only reshape its
 * answer. Every write goes through land_file, which fills a TempFile beside the target through a
 * FileFiller and then lands it by rename or by link. The plain, streaming and if-absent writers
 * differ only in their filler, mode and landing.
 */
#include "platform/fs.hpp"

#include "models/text.hpp"
#include "platform/temp_file.hpp"

#include <vector>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <utility>


namespace ostrel::platform {

std::string errno_text(int error) { return std::generic_category().message(error); }

std::expected<void, std::string> create_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}


namespace {

// Closes the descriptor when it goes out of scope.
struct Fd {
    // -1 means there is nothing to close. Callers take the descriptor out with std::exchange when
    // it must stay open.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    // Components are compared in order until the folder runs out, so "/a/bc" is not within "/a/b".
    // An empty folder leads every path.
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the empty last component of a folder written with a final "/"
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

namespace {

// `path` with the links of its longest existing leading part followed and ".." resolved.
std::filesystem::path resolve_existing(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    // When resolving fails, the purely lexical form is compared instead.
    return ec ? path.lexically_normal() : resolved;
}

}  // namespace

std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root, std::string_view relative) {
    // The raw name is checked before it is split: a NUL, a leading separator, or a letter followed
    // by ':' each answer nothing.
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return std::nullopt;
    if (relative.size() >= 2 && relative[1] == ':' &&
        ((relative[0] >= 'a' && relative[0] <= 'z') || (relative[0] >= 'A' && relative[0] <= 'Z')))
        return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound is <= so that the part after the last separator is still seen, as is the single
    // empty part of an empty name. For example, "a/../b/./c" leaves [b, c], while "../x" and
    // "a/../.." fail on a ".." with nothing to pop.
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view part = relative.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::filesystem::path joined = root;
    for (auto part : parts) joined /= std::filesystem::path(std::string(part));
    // When no parts remain, the answer is `root` itself, given without looking at the disk.
    if (parts.empty()) return joined;
    // Both sides are resolved the same way, so a link under `root` that points outside it is
    // caught, while a root reached through a link still matches itself.
    if (!path_within(resolve_existing(joined), resolve_existing(root))) return std::nullopt;
    return joined;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto bytes = read_whole_file(path, max_bytes);
    // Only content that was read is checked; a read error passes through with its own text.
    if (bytes && !models::check_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return bytes;
}

std::unordered_set<std::string> list_local_files(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::unordered_set<std::string> files;
    std::error_code ec;
    // A missing folder, or one whose status cannot be read, gives an empty set.
    if (!fs::exists(fs::status(folder, ec))) return files;
    // Folders still to read, relative to `folder`; links are never entered.
    std::vector<fs::path> pending{fs::path()};
    // A depth-first walk driven by a stack of relative paths. symlink_status keeps links out, an
    // entry whose type cannot be read is skipped, and an iteration error ends only the listing of
    // that one folder.
    while (!pending.empty()) {
        fs::path relative = std::move(pending.back());
        pending.pop_back();
        std::error_code walk;
        for (fs::directory_iterator it(folder / relative, walk), end; !walk && it != end; it.increment(walk)) {
            std::error_code type_error;
            auto type = it->symlink_status(type_error).type();
            if (type_error) continue;
            fs::path name = relative / it->path().filename();
            if (type == fs::file_type::directory) {
                pending.push_back(std::move(name));
            } else if (type == fs::file_type::regular) {
                std::string text = models::utf8_lossy(name.native());
                // Every backslash becomes '/', including one inside a name.
                std::ranges::replace(text, '\\', '/');
                files.insert(std::move(text));
            }
        }
    }
    return files;
}

std::expected<RegularFile, std::string> RegularFile::open(const std::filesystem::path& path) {
    Fd f;
    do {
        // O_NONBLOCK keeps the open from waiting, for example on a FIFO with no writer. The file's
        // type is then read from the open descriptor, not looked up from the path again.
        f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("Not a regular file"));
    // The guard gives up the descriptor, so it stays open inside the RegularFile. Every earlier
    // return lets the guard close it.
    return RegularFile(std::exchange(f.fd, -1), static_cast<std::uint64_t>(st.st_size));
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto too_large = [&](std::uint64_t size) {
        return std::unexpected(ReadError{"File too large (" + std::to_string(size) + " bytes, at most " +
                                             std::to_string(max_bytes) + ")",
                                         true});
    };
    auto file = RegularFile::open(path);
    if (!file) return std::unexpected(ReadError{std::move(file.error())});
    // The size that fstat saw refuses a file that is too long before any read, and it also sizes
    // the reserve.
    if (file->size() > max_bytes) return too_large(file->size());
    std::string out;
    out.reserve(static_cast<std::size_t>(file->size()));
    char buf[64 * 1024];
    for (;;) {
        // One byte past the bound is enough to know a file that grew meanwhile is too long.
        std::size_t room = max_bytes - std::min(max_bytes, out.size());
        // Each read asks for at most one byte past the remaining room; room + 1 is skipped only at
        // SIZE_MAX, where it would wrap. Example: with max_bytes 10 and a file that has grown to
        // 12 bytes, the first read asks for 11 bytes, gets 11, and the error reports 11 bytes.
        ssize_t n = ::read(file->fd(), buf, std::min(sizeof buf, room == SIZE_MAX ? room : room + 1));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{errno_text(errno)});
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return too_large(out.size());
    }
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
    auto bytes = read_regular_file(path, max_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error().text));
    return std::move(*bytes);
}

namespace {

// Fills a new temporary file beside `path` through `fill`, flushes it and puts it at `path`: by
// rename (replacing), or by link (never replacing). Answers false when `OnlyIfAbsent` found a
// file already there; no temporary file is left in any case.
std::expected<bool, std::string> land_file(const std::filesystem::path& path, const FileFiller& fill,
                                           std::optional<mode_t> mode, Landing landing) {
    if (!mode) {
        struct stat st {};
        // Without a requested mode, the bits come from whatever stands at `path` now; lstat reads
        // a link's own bits. When nothing is there, mode stays empty, and the umask alone decides.
        if (::lstat(path.c_str(), &st) == 0) mode = bits_to_keep(st);
    }
    auto file = TempFile::create(path.parent_path(), mode.value_or(0666));
    if (!file) return std::unexpected(errno_text(file.error()));
    // The umask narrowed the bits at creation; asked-for (or kept) bits are set exactly.
    if (mode && ::fchmod(file->fd(), *mode) != 0) return std::unexpected(errno_text(errno));
    // The filler writes through the descriptor, and its error ends the write before anything
    // lands.
    if (auto filled = fill(file->fd()); !filled) return std::unexpected(std::move(filled.error()));
    auto landed = file->land(path, landing, Durability::Flushed);
    if (!landed) return std::unexpected(errno_text(landed.error()));
    return *landed;
}

// A filler that writes `bytes` whole.
FileFiller bytes_filler(std::string_view bytes) {
    // The lambda holds the view, not a copy. It is used only within the write call that made it,
    // while the caller's bytes are still alive.
    return [bytes](int fd) -> std::expected<void, std::string> {
        return write_fully(fd, bytes);
    };
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   std::optional<mode_t> mode) {
    return write_file_atomic_with(path, bytes_filler(bytes), mode);
}

std::expected<bool, std::string> write_file_if_absent(const std::filesystem::path& path, std::string_view bytes,
                                                      mode_t mode) {
    // A mode is always given here, so the new file gets exactly those bits.
    return land_file(path, bytes_filler(bytes), mode, Landing::OnlyIfAbsent);
}

std::expected<void, std::string> write_file_atomic_with(const std::filesystem::path& path, const FileFiller& fill,
                                                        std::optional<mode_t> mode) {
    // With Replace, success always lands the file, so the bool is dropped.
    auto landed = land_file(path, fill, mode, Landing::Replace);
    if (!landed) return std::unexpected(std::move(landed.error()));
    return {};
}

std::expected<void, std::string> write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // Short writes go round again with the rest. A write of zero bytes becomes EIO, so the
        // loop cannot spin. Empty input writes nothing and succeeds.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_text(errno));
        if (n == 0) return std::unexpected(errno_text(EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace ostrel::platform
