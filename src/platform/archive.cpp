#include "platform/archive.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/fs.hpp"

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

std::string archive_text(struct archive* a) {
    const char* s = archive_error_string(a);
    return s != nullptr ? s : "unknown archive error";
}

// The stored names of a ZIP archive's central directory, in the order of their local headers
// (the order libarchive's seekable reader walks them), so names holding a NUL can be told.
// Nothing when no end-of-central-directory record is found.
std::optional<std::vector<std::string>> zip_stored_names(std::string_view z) {
    auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(z[at])) |
                                             static_cast<std::uint32_t>(static_cast<unsigned char>(z[at + 1])) << 8; };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (z.size() < 22) return std::nullopt;
    std::size_t eocd = std::string_view::npos;
    for (std::size_t at = z.size() - 22;; --at) {
        if (z.compare(at, 4, "PK\x05\x06") == 0) {
            eocd = at;
            break;
        }
        if (at == 0 || z.size() - at > 22 + 65535) break;
    }
    if (eocd == std::string_view::npos) return std::nullopt;
    std::size_t count = u16(eocd + 10);
    std::size_t at = u32(eocd + 16);
    std::vector<std::pair<std::uint32_t, std::string>> entries;
    for (std::size_t i = 0; i < count; ++i) {
        if (at + 46 > z.size() || z.compare(at, 4, "PK\x01\x02") != 0) return std::vector<std::string>{};
        std::size_t name_len = u16(at + 28), extra_len = u16(at + 30), comment_len = u16(at + 32);
        if (at + 46 + name_len > z.size()) return std::vector<std::string>{};
        entries.emplace_back(u32(at + 42), std::string(z.substr(at + 46, name_len)));
        at += 46 + name_len + extra_len + comment_len;
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    for (auto& e : entries) names.push_back(std::move(e.second));
    return names;
}

// Is a link named `name` (an archive name) pointing to `link_target` still inside `root`?
bool link_stays_inside(const fs::path& root, std::string_view name, std::string_view link_target) {
    if (link_target.empty() || link_target.front() == '/' || link_target.front() == '\\') return false;
    std::string joined(name);
    auto cut = joined.find_last_of("/\\");
    joined.erase(cut == std::string::npos ? 0 : cut + 1);
    joined += link_target;
    return resolve_within(root, joined).has_value();
}

struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

enum class Fault { Create, Write };
struct EntryFault {
    Fault fault;
    fs::path path;
    std::string text;
};

// Writes the current entry of `a`, named `name` in the archive, below `root`. Unsafe names are
// skipped.
std::expected<void, EntryFault> write_entry(struct archive* a, struct archive_entry* e, const fs::path& root,
                                            std::string_view name, bool folder) {
    auto resolved = resolve_within(root, name);
    if (!resolved) return {};
    const fs::path dest = std::move(*resolved);
    std::error_code ec;
    if (folder || dest == root) {
        fs::create_directories(dest, ec);  // a failure shows at the first file below it
        return {};
    }
    fs::create_directories(dest.parent_path(), ec);

    const auto type = archive_entry_filetype(e);
    if (type == AE_IFLNK || archive_entry_hardlink(e) != nullptr) {
        const bool hard = archive_entry_hardlink(e) != nullptr;
        const char* target = hard ? archive_entry_hardlink(e) : archive_entry_symlink(e);
        if (target == nullptr) return {};
        if (hard) {
            auto from = resolve_within(root, target);
            if (!from || *from == root) return {};
            struct stat st {};
            if (::lstat(from->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
            ::unlink(dest.c_str());
            if (::link(from->c_str(), dest.c_str()) != 0) {
                return std::unexpected(EntryFault{Fault::Create, dest, errno_text(errno)});
            }
            return {};
        }
        if (!link_stays_inside(root, name, target)) return {};
        if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(EntryFault{Fault::Create, dest, errno_text(errno)});
        }
        if (::symlink(target, dest.c_str()) != 0) {
            return std::unexpected(EntryFault{Fault::Create, dest, errno_text(errno)});
        }
        return {};
    }
    if (type != 0 && type != AE_IFREG) return {};  // devices, fifos and the like are left out

    mode_t mode = archive_entry_perm(e) & 0777;
    if (mode == 0) mode = 0666;
    // Whatever stands at the destination is replaced, and a link there is never followed.
    if (::unlink(dest.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(EntryFault{Fault::Create, dest, errno_text(errno)});
    }
    FileCloser out;
    do {
        out.fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (out.fd < 0 && errno == EINTR);
    if (out.fd < 0) return std::unexpected(EntryFault{Fault::Create, dest, errno_text(errno)});
    std::int64_t end = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        // libarchive reports a CRC-32 mismatch at an entry's end as a warning: it is a failure here.
        if (r != ARCHIVE_OK) return std::unexpected(EntryFault{Fault::Write, dest, archive_text(a)});
        // Blocks come with their offset, so the holes of a sparse entry stay holes.
        const char* p = static_cast<const char*>(block);
        while (size > 0) {
            ssize_t n = ::pwrite(out.fd, p, size, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(EntryFault{Fault::Write, dest, errno_text(n < 0 ? errno : EIO)});
            p += n;
            size -= static_cast<std::size_t>(n);
            offset += n;
        }
        end = std::max<std::int64_t>(end, offset);
    }
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > end && ::ftruncate(out.fd, archive_entry_size(e)) != 0) {
        return std::unexpected(EntryFault{Fault::Write, dest, errno_text(errno)});
    }
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(EntryFault{Fault::Write, dest, errno_text(errno)});
    return {};
}

bool name_is_folder(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

}  // namespace

struct ZipWalker {
    static void bind(ZipEntry& entry, struct archive* a, std::string name, bool has_nul, mode_t mode) {
        entry.archive_ = a;
        entry.name_ = std::move(name);
        entry.has_nul_ = has_nul;
        entry.mode_ = mode;
        entry.read_ = false;
    }
};

bool ZipEntry::is_folder() const { return name_is_folder(name_) || (mode_ & S_IFMT) == S_IFDIR; }

bool ZipEntry::is_symlink() const { return (mode_ & S_IFMT) == S_IFLNK; }

std::expected<void, std::string> ZipEntry::read(
    const std::function<std::expected<void, std::string>(std::string_view)>& sink) {
    auto* a = static_cast<struct archive*>(archive_);
    if (read_) return std::unexpected(std::string("entry already read"));
    read_ = true;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a, &block, &size, &offset);
        if (r == ARCHIVE_EOF) return {};
        if (r != ARCHIVE_OK) return std::unexpected(archive_text(a));
        if (auto s = sink({static_cast<const char*>(block), size}); !s) return s;
    }
}

std::expected<std::string, std::string> ZipEntry::read_all() {
    std::string out;
    auto r = read([&](std::string_view chunk) -> std::expected<void, std::string> {
        out.append(chunk);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

namespace {

// Walks the ZIP entries; `on_entry` gets the archive, its entry and the stored name facts.
template <typename OnEntry>
std::expected<void, ZipError> walk_zip(std::string_view bytes, OnEntry&& on_entry) {
    const auto names = zip_stored_names(bytes);
    // libarchive does not recognise an archive without entries; it is simply empty.
    if (names && names->empty() && bytes.size() >= 22 && bytes.compare(bytes.size() - 22, 4, "PK\x05\x06") == 0 &&
        bytes[bytes.size() - 12] == 0 && bytes[bytes.size() - 11] == 0) {
        return {};
    }
    const std::vector<std::string> stored = names.value_or(std::vector<std::string>{});
    ArchivePtr a(archive_read_new(), archive_read_free);
    if (!a) return std::unexpected(ZipError{ZipError::Stage::Open, "out of memory"});
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return std::unexpected(ZipError{ZipError::Stage::Open, archive_text(a.get())});
    }
    for (std::size_t index = 0;; ++index) {
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) {
            return std::unexpected(ZipError{index == 0 ? ZipError::Stage::Open : ZipError::Stage::Entry,
                                            archive_text(a.get())});
        }
        const char* p = archive_entry_pathname(e);
        std::string name = p != nullptr ? p : "";
        // libarchive cuts a stored name at a NUL; the central directory tells the whole name.
        const bool has_nul = index < stored.size() && stored[index].find('\0') == name.size() &&
                             stored[index].compare(0, name.size(), name) == 0;
        auto go_on = on_entry(a.get(), e, std::move(name), has_nul);
        if (!go_on) return std::unexpected(std::move(go_on.error()));
        if (!*go_on) return {};
    }
}

}  // namespace

std::expected<void, ZipError> for_each_zip_entry(
    std::string_view bytes, const std::function<std::expected<bool, std::string>(ZipEntry&)>& visit) {
    ZipEntry entry;
    return walk_zip(bytes, [&](struct archive* a, struct archive_entry* e, std::string name,
                               bool has_nul) -> std::expected<bool, ZipError> {
        ZipWalker::bind(entry, a, std::move(name), has_nul, archive_entry_mode(e));
        auto r = visit(entry);
        if (!r) return std::unexpected(ZipError{ZipError::Stage::Entry, r.error()});
        return *r;
    });
}

std::expected<std::optional<std::string>, ZipError> read_zip_entry(std::string_view bytes, std::string_view name) {
    std::optional<std::string> found;
    auto walked = for_each_zip_entry(bytes, [&](ZipEntry& entry) -> std::expected<bool, std::string> {
        if (entry.has_nul() || entry.name() != name) return true;
        auto content = entry.read_all();
        if (!content) return std::unexpected(content.error());
        found = std::move(*content);
        return false;
    });
    if (!walked) return std::unexpected(walked.error());
    return found;
}

std::expected<void, std::string> extract_zip(std::string_view bytes, const fs::path& target) {
    std::string failure;
    auto walked = walk_zip(bytes, [&](struct archive* a, struct archive_entry* e, std::string name,
                                      bool has_nul) -> std::expected<bool, ZipError> {
        if (archive_entry_is_encrypted(e)) {
            failure = "Failed to read zip entry: encrypted entry " + name + " needs a password";
            return std::unexpected(ZipError{ZipError::Stage::Entry, failure});
        }
        if (has_nul) return true;
        const bool folder = name_is_folder(name) || archive_entry_filetype(e) == AE_IFDIR;
        auto w = write_entry(a, e, target, name, folder);
        if (!w) {
            failure = (w.error().fault == Fault::Create ? "Failed to create " : "Failed to write ") +
                      w.error().path.string() + ": " + w.error().text;
            return std::unexpected(ZipError{ZipError::Stage::Entry, failure});
        }
        return true;
    });
    if (walked) return {};
    if (!failure.empty()) return std::unexpected(failure);
    if (walked.error().stage == ZipError::Stage::Open) return std::unexpected("Failed to open zip: " + walked.error().text);
    return std::unexpected("Failed to read zip entry: " + walked.error().text);
}

std::expected<void, std::string> extract_tar_gz(std::string_view bytes, const fs::path& target) {
    auto fail = [](std::string text) { return std::unexpected("Failed to extract tar.gz: " + std::move(text)); };
    ArchivePtr a(archive_read_new(), archive_read_free);
    if (!a) return fail("out of memory");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return fail(archive_text(a.get()));
    // Only gzip-compressed archives are taken (a plain tar would open too).
    if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("invalid gzip header");
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(ec.message());
    for (;;) {
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(a.get(), &e);
        if (r == ARCHIVE_EOF) return {};
        if (r < ARCHIVE_WARN) return fail(archive_text(a.get()));
        const char* p = archive_entry_pathname(e);
        if (p == nullptr) continue;
        std::string name = p;
        const bool folder = archive_entry_filetype(e) == AE_IFDIR || name_is_folder(name);
        if (auto w = write_entry(a.get(), e, target, name, folder); !w) {
            return fail(w.error().path.string() + ": " + w.error().text);
        }
    }
}

}  // namespace ostrel::platform
