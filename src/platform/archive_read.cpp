/*
 * Walks a ZIP archive on disk with libarchive's seekable ZIP reader and hands each entry's name
 * and a streaming body to a visitor. visit_jar_entries opens the file, makes one LibarchiveBody
 * for the whole walk and calls the visitor once per header; that body always reads from whichever
 * entry the reader is on, so it is only meaningful inside the visitor call. JarEntryBody::save_as
 * pulls pieces through next() until the empty end piece, writing them to a temporary file beside
 * the destination that is renamed over it only after a clean close.
 */
#include "platform/archive_read.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <unistd.h>

#include "platform/fs.hpp"

namespace ostrel::platform {

namespace {

// Deleter that lets ArchivePtr call archive_read_free on every return path of the walk.
struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive may have no message for a failure, so the fixed fallback text stands in.
std::string archive_text(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text ? text : fallback;
}

class LibarchiveBody final : public JarEntryBody {
public:
    explicit LibarchiveBody(archive* a) : a_(a) {}

    // A return of 0 at the end of the entry becomes the empty piece that callers take as the end.
    // The view points into buffer_ and is overwritten by the next call.
    std::expected<std::string_view, std::string> next() override {
        la_ssize_t n = archive_read_data(a_, buffer_, sizeof buffer_);
        if (n < 0) return std::unexpected(archive_text(a_, "read error"));
        return std::string_view(buffer_, static_cast<std::size_t>(n));
    }

private:
    archive* a_;
    // At 64 KiB this buffer is too big for the stack, which is why visit_jar_entries puts the body
    // on the heap.
    char buffer_[64 * 1024];
};

}  // namespace

std::expected<void, std::string> JarEntryBody::save_as(const std::filesystem::path& dest) {
    std::filesystem::path temp;
    int fd = -1;
    // A name already taken (EEXIST) or an interrupted open draws a fresh name and tries again.
    // O_EXCL with O_NOFOLLOW means an existing file or link at that name is never opened.
    while (fd < 0) {
        temp = temp_name_beside(dest);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return std::unexpected(errno_text(errno));
    }
    // Closes the descriptor only while it is still open and removes the partial temporary file,
    // leaving `dest` as it was.
    auto fail = [&](std::string text) -> std::expected<void, std::string> {
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        std::filesystem::remove(temp, ec);
        return std::unexpected(std::move(text));
    };
    for (;;) {
        auto piece = next();
        if (!piece) return fail(piece.error());
        if (piece->empty()) break;
        // Loops because write may take only part of a piece; a return of 0 is reported as EIO so
        // the loop cannot spin.
        for (std::size_t done = 0; done < piece->size();) {
            ssize_t n = ::write(fd, piece->data() + done, piece->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(errno_text(n < 0 ? errno : EIO));
            done += static_cast<std::size_t>(n);
        }
    }
    // fd is cleared first so that fail does not close it a second time; a failed close still
    // counts as a failed save.
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno_text(errno));
    if (::rename(temp.c_str(), dest.c_str()) != 0) return fail(errno_text(errno));
    return {};
}

std::expected<void, std::string> visit_jar_entries(const std::filesystem::path& path, const JarVisitor& visit) {
    ArchivePtr a(archive_read_new());
    if (!a) return std::unexpected(std::string("out of memory"));
    // The seekable reader walks the central directory, the archive's own table of entries.
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(archive_text(a.get(), "cannot open archive"));

    auto body = std::make_unique<LibarchiveBody>(a.get());
    for (;;) {
        archive_entry* entry = nullptr;
        // ARCHIVE_RETRY reads the header again; ARCHIVE_WARN is accepted, and only worse codes end
        // the walk with an error.
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) return {};
        if (rc == ARCHIVE_RETRY) continue;
        if (rc < ARCHIVE_WARN) return std::unexpected(archive_text(a.get(), "damaged archive"));
        const char* name = archive_entry_pathname(entry);
        JarEntry info;
        info.name = name ? name : "";
        info.is_folder = archive_entry_filetype(entry) == AE_IFDIR;
        // Whatever body the visitor leaves unread is skipped by the next archive_read_next_header
        // call.
        visit(info, *body);
    }
}

}  // namespace ostrel::platform
