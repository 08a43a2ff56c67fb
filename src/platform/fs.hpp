#pragma once
// Whole-file reading and writing. Errors are the file system's texts ("Is a directory").

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <sys/types.h>

namespace ostrel::platform {

// The file system's text for an errno value ("No such file or directory").
std::string errno_text(int error);

// Creates `folder` and every missing folder above it; existing folders are fine.
std::expected<void, std::string> create_folders(const std::filesystem::path& folder);

// A regular file open for reading. Opening never waits on something that is not a file: the
// path is opened non-blocking and looked at with fstat before a byte is read. A folder fails
// with "Is a directory", anything else that is no regular file (a pipe, a socket, a device)
// with "Not a regular file".
class RegularFile {
public:
    static std::expected<RegularFile, std::string> open(const std::filesystem::path& path);
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    ~RegularFile();

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }  // as fstat saw it at the opening

private:
    RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Why a file was not read: the file system's text, or the size bound.
struct ReadError {
    std::string text;
    bool too_large = false;  // longer than the bound: "File too large (N bytes, at most M)"
};

// The whole content of the regular file at `path` (see RegularFile), when it holds at most
// `max_bytes`; a longer file is refused before its content is read.
std::expected<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// read_regular_file with its error as text. Every local file has a bound fitted to what it holds;
// the unbounded default is for files whose size was bounded when they were written.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes = SIZE_MAX);

// The same as UTF-8 text; content that is not UTF-8 fails with "stream did not contain valid
// UTF-8".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes = SIZE_MAX);

// Replaces the file at `path` with `bytes` so that a reader, or a crash, sees either the old
// content or the new one, never a part: the bytes go to a new temporary file in the same
// folder (platform/temp_file), are flushed to disk, and the temporary file is renamed over
// `path`. The folder must exist. The file gets the permission bits `mode` when given; otherwise
// those a replaced file keeps (bits_to_keep), or 0666 less the umask. On failure no temporary
// file is left.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                   std::optional<mode_t> mode = std::nullopt);

// What fills a new file through its open descriptor; an error ends the write.
using FileFiller = std::function<std::expected<void, std::string>(int fd)>;

// write_file_atomic for content that comes as a stream and need not be held whole: `fill`
// writes it into the temporary file. An error of `fill` is the answer, and nothing is left.
std::expected<void, std::string> write_file_atomic_with(const std::filesystem::path& path, const FileFiller& fill,
                                                        std::optional<mode_t> mode = std::nullopt);

// Writes `bytes` whole to the descriptor; the error is the file system's text.
std::expected<void, std::string> write_fully(int fd, std::string_view bytes);

// Like write_file_atomic, but never replaces: when a file (or anything else) already stands at
// `path`, nothing is written and the answer is false. Two writers racing for one name: exactly
// one wins, and the other finds the winner's complete file.
std::expected<bool, std::string> write_file_if_absent(const std::filesystem::path& path, std::string_view bytes,
                                                      mode_t mode);

// True when `folder`'s components, compared whole, lead those of `path` (the folder itself
// included). Both are taken as written: resolve links and ".." first where they matter.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The regular files under `folder` (links are neither listed nor followed, unreadable parts are
// left out), relative to it, "/" between names, invalid UTF-8 turned into U+FFFD.
std::unordered_set<std::string> list_local_files(const std::filesystem::path& folder);

// The one containment check for a name taken from outside (a manifest path, an archive entry, a
// version id, a Maven coordinate). "/" and "\\" both separate parts; "." and empty parts are
// dropped and ".." steps back one part. Answers `root` joined with the parts that remain, or
// nothing when the name is absolute, starts with a drive ("C:"), holds a NUL, steps above `root`,
// or leads outside `root` once the links that exist on disk are followed (a sibling folder that
// shares root's name as a prefix is outside). `root` need not exist; an empty name answers `root`.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root, std::string_view relative);

}  // namespace ostrel::platform
