#pragma once
// Reading the entries of a ZIP archive (jars) one after another, each body streamed in pieces.
// Methods: whatever the system's libarchive reads (stored, deflate, bzip2, xz/lzma, zstd).

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace ostrel::platform {

// One entry's body, read in pieces while the visitor runs.
class JarEntryBody {
public:
    virtual ~JarEntryBody() = default;
    // The next piece of the decompressed body; an empty piece at the end. The error is the
    // archive reader's text.
    virtual std::expected<std::string_view, std::string> next() = 0;

    // Streams the rest of the body into a new temporary file beside `dest` and renames it over
    // `dest` (a file there is replaced, never rewritten in place, so a process that has it open or
    // mapped keeps the old content). On any failure the temporary file is removed and `dest` is
    // left as it was; the error is the reader's or the file system's text.
    std::expected<void, std::string> save_as(const std::filesystem::path& dest);
};

struct JarEntry {
    std::string name;   // as stored in the archive
    bool is_folder = false;
};

// Called once per entry, in the order of the archive's central directory. The body may be
// read or left alone.
using JarVisitor = std::function<void(const JarEntry& entry, JarEntryBody& body)>;

// Visits every entry of the ZIP archive at `archive`. Fails when the file cannot be opened or
// is not a ZIP archive; an archive damaged further in ends the visit early with that error.
std::expected<void, std::string> visit_jar_entries(const std::filesystem::path& archive, const JarVisitor& visit);

}  // namespace ostrel::platform
