#pragma once
// ZIP and gzip-compressed tar archives held in memory (libarchive underneath).
//
// Unpacking follows one rule for names taken from an archive (platform::resolve_within): a name
// with a NUL character, an absolute name ("/x", "\x", "C:\x", "\\share\x"), or one that would
// climb above the target folder, also through a link already on disk, is skipped silently; "\"
// counts as a separator like "/"; "a/../b.txt" lands at "b.txt". A link whose target would leave
// the folder is skipped. Files keep the permission bits the archive gives
// them (less the umask), so executables stay executable.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ostrel::platform {

// Unpacks a ZIP archive into `target` (created only when an entry is written). Errors:
//   "Failed to open zip: {}"        the bytes are not a readable ZIP archive
//   "Failed to read zip entry: {}"  an entry cannot be opened (an encrypted one, for example)
//   "Failed to create {}: {}"       a file cannot be created (its path, the system's text)
//   "Failed to write {}: {}"        damaged data, a checksum mismatch or a failed write
// Entries written before a failure stay.
std::expected<void, std::string> extract_zip(std::string_view bytes, const std::filesystem::path& target);

// Unpacks a gzip-compressed tar archive into `target` (created when missing). Every failure is
// "Failed to extract tar.gz: {}".
std::expected<void, std::string> extract_tar_gz(std::string_view bytes, const std::filesystem::path& target);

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
    std::expected<std::string, std::string> read_all();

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

// Visits the entries in the order they are stored. `visit` answers true to go on, false to stop,
// or an error, which ends the walk and is handed back unchanged as an Entry error.
std::expected<void, ZipError> for_each_zip_entry(
    std::string_view bytes, const std::function<std::expected<bool, std::string>(ZipEntry&)>& visit);

// The content of the entry named exactly `name`. Errors: Open (not a ZIP archive); Entry with
// the reader's text for a damaged entry; a missing entry is nothing.
std::expected<std::optional<std::string>, ZipError> read_zip_entry(std::string_view bytes, std::string_view name);

}  // namespace ostrel::platform
