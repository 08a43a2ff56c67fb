#include "platform/archive_read.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <memory>

namespace ostrel::platform {

namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

std::string archive_text(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text ? text : fallback;
}

class LibarchiveBody final : public ZipEntryBody {
public:
    explicit LibarchiveBody(archive* a) : a_(a) {}

    std::expected<std::string_view, std::string> next() override {
        la_ssize_t n = archive_read_data(a_, buffer_, sizeof buffer_);
        if (n < 0) return std::unexpected(archive_text(a_, "read error"));
        return std::string_view(buffer_, static_cast<std::size_t>(n));
    }

private:
    archive* a_;
    char buffer_[64 * 1024];
};

}  // namespace

std::expected<void, std::string> visit_zip_entries(const std::filesystem::path& path, const ZipVisitor& visit) {
    ArchivePtr a(archive_read_new());
    if (!a) return std::unexpected(std::string("out of memory"));
    // The seekable reader walks the central directory, the archive's own table of entries.
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::unexpected(archive_text(a.get(), "cannot open archive"));

    auto body = std::make_unique<LibarchiveBody>(a.get());
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) return {};
        if (rc == ARCHIVE_RETRY) continue;
        if (rc < ARCHIVE_WARN) return std::unexpected(archive_text(a.get(), "damaged archive"));
        const char* name = archive_entry_pathname(entry);
        ZipEntry info;
        info.name = name ? name : "";
        info.is_folder = archive_entry_filetype(entry) == AE_IFDIR;
        visit(info, *body);
    }
}

}  // namespace ostrel::platform
