#include "platform/archive.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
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

// An archive file as libarchive reads it: in pieces, from its own position, seeking as the ZIP
// reader needs to.
struct FileCursor {
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    std::unique_ptr<char[]> buffer;
    static constexpr std::size_t kPiece = 64 * 1024;

    static la_ssize_t read(struct archive* a, void* data, const void** block) {
        auto* self = static_cast<FileCursor*>(data);
        if (!self->buffer) self->buffer = std::make_unique<char[]>(kPiece);
        for (;;) {
            ssize_t n = ::pread(self->fd, self->buffer.get(), kPiece, static_cast<off_t>(self->position));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                archive_set_error(a, error, "%s", errno_text(error).c_str());
                return -1;
            }
            self->position += static_cast<std::uint64_t>(n);
            *block = self->buffer.get();
            return n;
        }
    }
    static la_int64_t skip(struct archive*, void* data, la_int64_t request) {
        auto* self = static_cast<FileCursor*>(data);
        const std::uint64_t left = self->size > self->position ? self->size - self->position : 0;
        const auto n = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(std::max<la_int64_t>(request, 0)));
        self->position += n;
        return static_cast<la_int64_t>(n);
    }
    static la_int64_t seek(struct archive*, void* data, la_int64_t offset, int whence) {
        auto* self = static_cast<FileCursor*>(data);
        la_int64_t base = 0;
        if (whence == SEEK_CUR) base = static_cast<la_int64_t>(self->position);
        if (whence == SEEK_END) base = static_cast<la_int64_t>(self->size);
        const la_int64_t to = base + offset;
        if (to < 0) return ARCHIVE_FATAL;
        self->position = static_cast<std::uint64_t>(to);
        return to;
    }
};

// A libarchive reader over a source; the cursor of a file source lives as long as the reader.
class Reader {
public:
    Reader() : archive_(archive_read_new(), archive_read_free) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    struct archive* get() const { return archive_.get(); }
    // Opens the source once the formats are chosen; the libarchive result.
    int open(const ArchiveSource& source) {
        if (!source.is_file()) return archive_read_open_memory(get(), source.bytes().data(), source.bytes().size());
        cursor_.fd = source.fd();
        cursor_.size = source.size();
        archive_read_set_read_callback(get(), &FileCursor::read);
        archive_read_set_skip_callback(get(), &FileCursor::skip);
        archive_read_set_seek_callback(get(), &FileCursor::seek);
        archive_read_set_callback_data(get(), &cursor_);
        return archive_read_open1(get());
    }

private:
    FileCursor cursor_;  // before the archive, so it goes after it
    ArchivePtr archive_;
};

// The entry's name: as the locale shows it, or as the archive stores it in UTF-8 when the locale
// cannot show it. Empty when there is none.
std::string entry_name(struct archive_entry* e) {
    const char* p = archive_entry_pathname(e);
    if (p == nullptr) p = archive_entry_pathname_utf8(e);
    return p != nullptr ? p : "";
}

// A header result that lets the entry be read: success, or the one harmless warning, a name the
// locale cannot show (libarchive then has it in UTF-8 only).
bool header_usable(int result, struct archive_entry* e) {
    if (result == ARCHIVE_OK) return true;
    return result == ARCHIVE_WARN && e != nullptr && archive_entry_pathname(e) == nullptr &&
           archive_entry_pathname_utf8(e) != nullptr;
}

// "32 MiB" for a whole number of mebibytes, else "{n} bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// What the central directory tells of one stored name, in the order of the local headers (the
// order libarchive's seekable reader walks them), so names holding a NUL can be told.
struct StoredName {
    std::uint32_t offset = 0;                  // of the local header
    std::size_t nul_at = std::string::npos;    // where a NUL cuts the name
    std::size_t prefix_hash = 0;               // of the part before that NUL
};

std::uint32_t u16_at(std::string_view z, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(z[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(z[at + 1])) << 8;
}
std::uint32_t u32_at(std::string_view z, std::size_t at) { return u16_at(z, at) | u16_at(z, at + 2) << 16; }

// Nothing when no end-of-central-directory record is found; an empty list when the directory
// cannot be read.
std::optional<std::vector<StoredName>> zip_stored_names(const ArchiveSource& source) {
    const std::uint64_t size = source.size();
    if (size < 22) return std::nullopt;
    const std::size_t tail_length = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
    const auto tail = source.read_at(size - tail_length, tail_length);
    if (!tail || tail->size() != tail_length) return std::nullopt;
    std::size_t eocd = std::string::npos;
    for (std::size_t at = tail->size() - 22;; --at) {
        if (tail->compare(at, 4, "PK\x05\x06") == 0) {
            eocd = at;
            break;
        }
        if (at == 0) break;
    }
    if (eocd == std::string::npos) return std::nullopt;
    const std::size_t count = u16_at(*tail, eocd + 10);
    std::uint64_t at = u32_at(*tail, eocd + 16);
    std::vector<StoredName> entries;
    for (std::size_t i = 0; i < count; ++i) {
        auto head = source.read_at(at, 46);
        if (!head || head->size() != 46 || head->compare(0, 4, "PK\x01\x02") != 0) return std::vector<StoredName>{};
        const std::size_t name_len = u16_at(*head, 28), extra_len = u16_at(*head, 30), comment_len = u16_at(*head, 32);
        auto name = source.read_at(at + 46, name_len);
        if (!name || name->size() != name_len) return std::vector<StoredName>{};
        StoredName stored;
        stored.offset = u32_at(*head, 42);
        stored.nul_at = name->find('\0');
        if (stored.nul_at != std::string::npos) stored.prefix_hash = std::hash<std::string_view>{}(std::string_view(*name).substr(0, stored.nul_at));
        entries.push_back(stored);
        at += 46 + name_len + extra_len + comment_len;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    return entries;
}

// An archive of nothing but its end record, which libarchive does not recognise: simply empty.
bool zip_without_entries(const ArchiveSource& source, const std::optional<std::vector<StoredName>>& names) {
    if (!names || !names->empty() || source.size() < 22) return false;
    auto end = source.read_at(source.size() - 22, 22);
    return end && end->size() == 22 && end->compare(0, 4, "PK\x05\x06") == 0 && (*end)[10] == 0 && (*end)[11] == 0;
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

// ---- tar names cut at a NUL -------------------------------------------------------------------
// The tar reader ends the names that pax records ("path", "linkpath", "GNU.sparse.name") and GNU
// long-name headers give at their first NUL: an entry stored as "bin/java\0.txt" would be
// written as bin/java. Each entry's headers are looked at as they were stored instead.

// A number field of a tar header, read as the tar reader reads it: octal after leading blanks and
// tabs, up to the first character that is no octal digit; or base-256 when the first byte has its
// high bit set. -1 when it is too large. Read any other way, a hostile spelling of a size (tabs
// before it, say) would send this look at the headers somewhere the reader does not go.
std::int64_t tar_number(std::string_view field) {
    std::int64_t value = 0;
    constexpr std::int64_t kMost = std::int64_t{1} << 40;
    if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
        value = static_cast<unsigned char>(field[0]) & 0x7F;
        for (char c : field.substr(1)) {
            if (value >= kMost) return -1;
            value = value * 256 + static_cast<unsigned char>(c);
        }
        return value;
    }
    std::size_t at = field.find_first_not_of(" \t");
    for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at) {
        if (value >= kMost) return -1;
        value = value * 8 + (field[at] - '0');
    }
    return value;
}

// Whether the records of a pax extended header ("{length} {key}={value}\n" each) name a path or
// link path holding a NUL.
bool pax_names_hold_nul(std::string_view records) {
    while (!records.empty()) {
        const std::size_t space = records.find(' ');
        if (space == std::string_view::npos || space == 0 || space > 7) return false;
        std::size_t length = 0;
        for (char c : records.substr(0, space)) {
            if (c < '0' || c > '9') return false;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        if (length <= space + 1 || length > records.size()) return false;
        std::string_view record = records.substr(space + 1, length - space - 2);  // without the "\n"
        const std::size_t equals = record.find('=');
        if (equals == std::string_view::npos) return false;
        const std::string_view key = record.substr(0, equals);
        if ((key == "path" || key == "linkpath" || key == "GNU.sparse.name") &&
            record.find('\0', equals + 1) != std::string_view::npos)
            return true;
        records.remove_prefix(length);
    }
    return false;
}

// Whether the extension headers at the start of `headers` (one entry's headers as stored, its own
// header last) carry a name that the reader would cut at a NUL.
bool entry_names_hold_nul(std::string_view headers) {
    for (std::size_t at = 0; headers.size() - at >= 512;) {
        const std::string_view header = headers.substr(at, 512);
        const char type = header[156];
        if (type == 'V') {  // a volume label: no body
            at += 512;
            continue;
        }
        if (type == '\0' || std::string_view("xXgLKA").find(type) == std::string_view::npos) return false;
        const std::int64_t size = tar_number(header.substr(124, 12));
        if (size < 0) return false;
        const std::string_view body = headers.substr(at + 512, static_cast<std::size_t>(size));
        if ((type == 'x' || type == 'X') && pax_names_hold_nul(body)) return true;
        if (type == 'L' || type == 'K') {
            // A long name ends at its NUL; what follows must be padding.
            const std::size_t nul = body.find('\0');
            if (nul != std::string_view::npos && body.find_first_not_of('\0', nul) != std::string_view::npos) return true;
        }
        at += 512 + ((static_cast<std::size_t>(size) + 511) & ~std::size_t{511});
    }
    return false;
}

// The uncompressed tar stream on its way from the gzip reader to the tar reader. The tar reader
// reads the gzip reader's pieces where they are; of a piece it moves past, what it has not
// consumed yet is kept (and, while held, everything from the held offset on), so an entry's
// headers can be looked at once the reader has made the entry of them.
class TarStream {
public:
    TarStream(struct archive* gunzip, struct archive* tar) : gunzip_(gunzip), tar_(tar) {}

    static la_ssize_t read(struct archive* a, void* data, const void** block) {
        auto* self = static_cast<TarStream*>(data);
        // The current piece is about to go: what may still be wanted of it stays.
        std::int64_t keep = archive_filter_bytes(self->tar_, 0);
        if (self->hold_ >= 0) keep = std::min(keep, self->hold_);
        const std::int64_t end = self->piece_start_ + static_cast<std::int64_t>(self->piece_.size());
        keep = std::clamp(keep, self->kept_start_, end);
        if (keep >= self->piece_start_) {
            self->kept_.assign(self->piece_.substr(static_cast<std::size_t>(keep - self->piece_start_)));
        } else {
            self->kept_.erase(0, static_cast<std::size_t>(keep - self->kept_start_));
            self->kept_.append(self->piece_);
        }
        self->kept_start_ = keep;
        self->piece_ = {};

        const void* piece = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(self->gunzip_, &piece, &size, &offset);
        if (r == ARCHIVE_EOF) return 0;
        if (r != ARCHIVE_OK) {
            archive_set_error(a, archive_errno(self->gunzip_), "%s", archive_text(self->gunzip_).c_str());
            return -1;
        }
        self->piece_start_ = end;
        self->piece_ = std::string_view(static_cast<const char*>(piece), size);
        *block = piece;
        return static_cast<la_ssize_t>(size);
    }

    // Keeps everything from the tar reader's position on until release(); answers that position.
    std::int64_t hold() { return hold_ = archive_filter_bytes(tar_, 0); }
    void release() { hold_ = -1; }
    // The stream's bytes from `from` to `to`, when still at hand.
    std::optional<std::string_view> bytes(std::int64_t from, std::int64_t to) {
        const std::int64_t end = piece_start_ + static_cast<std::int64_t>(piece_.size());
        if (from < kept_start_ || to > end || from > to) return std::nullopt;
        if (from >= piece_start_)
            return piece_.substr(static_cast<std::size_t>(from - piece_start_), static_cast<std::size_t>(to - from));
        joined_.assign(kept_, static_cast<std::size_t>(from - kept_start_));
        joined_.append(piece_.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(to - piece_start_, 0))));
        return std::string_view(joined_).substr(0, static_cast<std::size_t>(to - from));
    }

private:
    struct archive* gunzip_;
    struct archive* tar_;
    std::string_view piece_;        // the gzip reader's current piece
    std::int64_t piece_start_ = 0;  // its stream offset
    std::string kept_;              // the stream from kept_start_ up to piece_start_
    std::int64_t kept_start_ = 0;
    std::int64_t hold_ = -1;
    std::string joined_;
};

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

std::expected<std::string, std::string> ZipEntry::read_all(std::size_t cap) {
    std::string out;
    auto r = read([&](std::string_view chunk) -> std::expected<void, std::string> {
        if (chunk.size() > cap - out.size()) {
            out = std::string();  // give the memory back at once
            return std::unexpected(name_ + " is larger than " + size_text(cap));
        }
        out.append(chunk);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<void, std::string> ZipEntry::save_as(const fs::path& dest) {
    return write_file_atomic_with(dest, [&](int fd) {
        return read([fd](std::string_view chunk) { return write_fully(fd, chunk); });
    });
}

namespace {

// Walks the ZIP entries; `on_entry` gets the archive, its entry and the stored name facts.
template <typename OnEntry>
std::expected<void, ZipError> walk_zip(const ArchiveSource& source, UnreadableEntry unreadable, OnEntry&& on_entry) {
    const auto names = zip_stored_names(source);
    if (zip_without_entries(source, names)) return {};
    const std::vector<StoredName> stored = names.value_or(std::vector<StoredName>{});
    Reader reader;
    struct archive* a = reader.get();
    if (a == nullptr) return std::unexpected(ZipError{ZipError::Stage::Open, "out of memory"});
    archive_read_support_format_zip_seekable(a);
    if (reader.open(source) != ARCHIVE_OK) return std::unexpected(ZipError{ZipError::Stage::Open, archive_text(a)});
    // Every header read moves on by one entry; no more headers than a directory can list.
    const std::size_t most = std::max<std::size_t>(stored.size(), 65535) + 1;
    for (std::size_t index = 0; index < most; ++index) {
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) return {};
        if (!header_usable(r, e)) {
            if (unreadable == UnreadableEntry::Skip && r != ARCHIVE_FATAL) continue;
            return std::unexpected(ZipError{index == 0 ? ZipError::Stage::Open : ZipError::Stage::Entry, archive_text(a)});
        }
        std::string name = entry_name(e);
        // libarchive cuts a stored name at a NUL; the central directory tells the whole name.
        const bool has_nul = index < stored.size() && stored[index].nul_at == name.size() &&
                             stored[index].prefix_hash == std::hash<std::string_view>{}(name);
        auto go_on = on_entry(a, e, std::move(name), has_nul);
        if (!go_on) return std::unexpected(std::move(go_on.error()));
        if (!*go_on) return {};
    }
    // Never reported as complete when the reader would go on past what the directory lists.
    return std::unexpected(ZipError{ZipError::Stage::Entry, "more entries than the archive's directory lists"});
}

}  // namespace

std::expected<void, ZipError> for_each_zip_entry(
    const ArchiveSource& source, const std::function<std::expected<bool, std::string>(ZipEntry&)>& visit,
    UnreadableEntry unreadable) {
    ZipEntry entry;
    return walk_zip(source, unreadable, [&](struct archive* a, struct archive_entry* e, std::string name,
                               bool has_nul) -> std::expected<bool, ZipError> {
        ZipWalker::bind(entry, a, std::move(name), has_nul, archive_entry_mode(e));
        auto r = visit(entry);
        if (!r) return std::unexpected(ZipError{ZipError::Stage::Entry, r.error()});
        return *r;
    });
}

std::expected<std::optional<std::string>, ZipError> read_zip_entry(const ArchiveSource& source, std::string_view name,
                                                                   std::size_t cap) {
    std::optional<std::string> found;
    auto walked = for_each_zip_entry(source, [&](ZipEntry& entry) -> std::expected<bool, std::string> {
        if (entry.has_nul() || entry.name() != name) return true;
        auto content = entry.read_all(cap);
        if (!content) return std::unexpected(content.error());
        found = std::move(*content);
        return false;
    });
    if (!walked) return std::unexpected(walked.error());
    return found;
}

std::expected<void, std::string> extract_zip(const ArchiveSource& source, const fs::path& target) {
    std::string failure;
    auto walked = walk_zip(source, UnreadableEntry::Stop, [&](struct archive* a, struct archive_entry* e, std::string name,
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

std::expected<void, std::string> extract_tar_gz(const ArchiveSource& source, const fs::path& target) {
    auto fail = [](std::string text) { return std::unexpected("Failed to extract tar.gz: " + std::move(text)); };
    // The gzip reader hands the uncompressed stream to the tar reader through a TarStream.
    Reader gunzip;
    struct archive* g = gunzip.get();
    if (g == nullptr) return fail("out of memory");
    archive_read_support_filter_gzip(g);
    archive_read_support_format_raw(g);
    struct archive_entry* stream_entry = nullptr;
    if (gunzip.open(source) != ARCHIVE_OK || archive_read_next_header(g, &stream_entry) != ARCHIVE_OK)
        return fail(archive_text(g));
    ArchivePtr reader(archive_read_new(), archive_read_free);
    struct archive* a = reader.get();
    if (a == nullptr) return fail("out of memory");
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    TarStream stream(g, a);
    if (archive_read_open(a, &stream, nullptr, &TarStream::read, nullptr) != ARCHIVE_OK) return fail(archive_text(a));
    // Only gzip-compressed archives are taken (a plain tar would open too).
    if (archive_filter_code(g, 0) != ARCHIVE_FILTER_GZIP) return fail("invalid gzip header");
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(ec.message());
    for (bool first = true;; first = false) {
        // The rest of the last entry goes first: its headers then start where the reader stands.
        if (!first && archive_read_data_skip(a) == ARCHIVE_FATAL) return fail(archive_text(a));
        const std::int64_t headers_start = stream.hold();
        struct archive_entry* e = nullptr;
        int r = archive_read_next_header(a, &e);
        if (r == ARCHIVE_EOF) return {};
        // A damaged header is not read past (libarchive would offer to retry at the next one).
        if (!header_usable(r, e)) return fail(archive_text(a));
        const auto headers = stream.bytes(headers_start, archive_filter_bytes(a, 0));
        stream.release();
        // The stream keeps every header byte from the hold on: headers not at hand are a fault here.
        if (!headers) return fail("the entry's headers could not be read back");
        if (entry_names_hold_nul(*headers)) continue;
        std::string name = entry_name(e);
        if (name.empty()) continue;
        const bool folder = archive_entry_filetype(e) == AE_IFDIR || name_is_folder(name);
        if (auto w = write_entry(a, e, target, name, folder); !w) {
            return fail(w.error().path.string() + ": " + w.error().text);
        }
    }
}

// ---- sources ----------------------------------------------------------------------------------

std::optional<std::string> ArchiveSource::read_at(std::uint64_t offset, std::size_t length) const {
    if (!is_file()) {
        if (offset > bytes_.size()) return std::string();
        return std::string(bytes_.substr(static_cast<std::size_t>(offset), length));
    }
    std::string out(length, '\0');
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

}  // namespace ostrel::platform
