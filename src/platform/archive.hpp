#pragma once
// ZIP and gzip-compressed tar archives, held in memory or read from a file (libarchive
// underneath). Entries always stream: no entry is ever inflated whole unless asked to with a cap.
//
// Unpacking follows one rule for names taken from an archive (platform::resolve_within): a name
// with a NUL character, an absolute name ("/x", "\x", "C:\x", "\\share\x"), or one that would
// climb above the target folder, also through a link already on disk, is skipped silently; "\"
// counts as a separator like "/"; "a/../b.txt" lands at "b.txt". A link whose target would leave
// the folder is skipped. Files keep the permission bits the archive gives
// them (less the umask), so executables stay executable.
//
// A damaged archive is never read past quietly: a header the reader cannot make out (a tar
// header whose checksum is wrong, say) fails like damaged data does. The one warning taken as
// harmless is a name that cannot be shown in the process's locale; the name is then taken as
// the archive stores it in UTF-8.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/fs.hpp"

namespace ostrel::platform {

// An archive file opened for reading (regular files only, see RegularFile); readers take from it
// only the pieces they need, so an archive on disk is never held whole in memory.
using ArchiveFile = RegularFile;

// Where an archive is read from: bytes lent by the caller for the call, or an open ArchiveFile.
class ArchiveSource {
public:
    ArchiveSource(std::string_view bytes) : bytes_(bytes) {}
    ArchiveSource(const std::string& bytes) : bytes_(bytes) {}
    ArchiveSource(const char* bytes) : bytes_(bytes) {}
    ArchiveSource(const ArchiveFile& file) : fd_(file.fd()), size_(file.size()) {}

    bool is_file() const { return fd_ >= 0; }
    std::string_view bytes() const { return bytes_; }  // when not a file
    int fd() const { return fd_; }                     // when a file
    std::uint64_t size() const { return fd_ >= 0 ? size_ : bytes_.size(); }
    // `length` bytes from `offset` (fewer at the end); nothing when they cannot be read.
    std::optional<std::string> read_at(std::uint64_t offset, std::size_t length) const;

private:
    std::string_view bytes_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Unpacks a ZIP archive into `target` (created only when an entry is written). Errors:
//   "Failed to open zip: {}"        the bytes are not a readable ZIP archive
//   "Failed to read zip entry: {}"  an entry cannot be opened (an encrypted or damaged header)
//   "Failed to create {}: {}"       a file cannot be created (its path, the system's text)
//   "Failed to write {}: {}"        damaged data, a checksum mismatch or a failed write
// Entries written before a failure stay.
std::expected<void, std::string> extract_zip(const ArchiveSource& source, const std::filesystem::path& target);

// Unpacks a gzip-compressed tar archive into `target` (created when missing). Every failure,
// a damaged header among them, is "Failed to extract tar.gz: {}".
std::expected<void, std::string> extract_tar_gz(const ArchiveSource& source, const std::filesystem::path& target);

// One entry of a ZIP archive during for_each_zip_entry.
class ZipEntry {
public:
    // The name as stored (with "/" or "\" separators). `has_nul` tells that the stored name holds
    // a NUL character; `name` then ends before it.
    std::string_view name() const { return name_; }
    bool has_nul() const { return has_nul_; }
    bool is_folder() const;
    bool is_symlink() const;
    mode_t permissions() const { return mode_ & 07777; }
    // Hands the decompressed content over piece by piece; damaged data or a CRC-32 mismatch is an
    // error (the reader's text), as is an error `sink` returns.
    std::expected<void, std::string> read(
        const std::function<std::expected<void, std::string>(std::string_view)>& sink);
    // The whole content, when it is no larger than `cap` bytes; a larger one fails with
    // "{name} is larger than {cap}" as soon as it passes the cap.
    std::expected<std::string, std::string> read_all(std::size_t cap);
    // Streams the content into a new file that replaces `dest` only once it is complete (by
    // rename), so a damaged entry leaves whatever was at `dest`, and a program that has the old
    // file open keeps it. Errors: the reader's text, or the file system's.
    std::expected<void, std::string> save_as(const std::filesystem::path& dest);

private:
    friend struct ZipWalker;
    void* archive_ = nullptr;
    std::string name_;
    bool has_nul_ = false;
    mode_t mode_ = 0;
    bool read_ = false;
};

struct ZipError {
    enum class Stage { Open, Entry } stage;  // the archive as a whole, or one entry's header
    std::string text;                        // the reader's text
};

// What a walk does with an entry whose header cannot be read: stop with an Entry error, or go on
// with the next entry as far as the reader can.
enum class UnreadableEntry { Stop, Skip };

// Visits the entries in the order they are stored. `visit` answers true to go on, false to stop,
// or an error, which ends the walk and is handed back unchanged as an Entry error.
std::expected<void, ZipError> for_each_zip_entry(
    const ArchiveSource& source, const std::function<std::expected<bool, std::string>(ZipEntry&)>& visit,
    UnreadableEntry unreadable = UnreadableEntry::Stop);

// The content of the entry named exactly `name`, read whole up to `cap` bytes. Errors: Open (not
// a ZIP archive); Entry with the reader's text for a damaged entry, or the text of read_all for
// one larger than `cap`; a missing entry is nothing.
std::expected<std::optional<std::string>, ZipError> read_zip_entry(const ArchiveSource& source, std::string_view name,
                                                                   std::size_t cap);

}  // namespace ostrel::platform
