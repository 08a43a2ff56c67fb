/*
 * Builds test archives as byte strings in memory. ZIP files are put together by hand, header by
 * header, so each entry's method, CRC and name are written exactly as the item gives them. Their
 * compressed payloads come from libarchive write filters run in raw format, with the gzip
 * container cut away. Tar and tar.gz archives go wholly through libarchive. deflated_zeros streams
 * long zero runs through the gzip filter, so the uncompressed bytes are never held whole.
 */
#include "support/archives.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <algorithm>
#include <sys/stat.h>

namespace ostrel::test {

namespace {

// Bitwise reflected CRC-32 as ZIP uses it. Each byte is XORed into the low end, then eight shifts
// follow, and each shift XORs in the polynomial only when the bit shifted out was 1. The final
// inversion pairs with the all-ones start, so an empty input gives 0.
std::uint32_t crc32(std::string_view data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch: low bit 1 gives the mask 0xFFFFFFFF, low bit 0
        // gives 0.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Little-endian, as every ZIP field is: put16 of 0x1234 appends 0x34 then 0x12, and bits above the
// low 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so put32(0x04034b50) appends the bytes 50 4b 03 04.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// The data compressed as one stream by libarchive's filter `filter` (raw format).
std::string filtered(std::string_view data, int filter) {
    struct archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter(a, filter);
    // archive_write_open_memory writes into a fixed buffer and cannot grow it, so the space is
    // guessed as twice the input plus 4 KiB. used receives the count of bytes actually written.
    std::string out(data.size() * 2 + 4096, '\0');
    std::size_t used = 0;
    // Without this, libarchive pads the final block, which would leave padding after the
    // compressed stream.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    // The raw format takes exactly one entry and writes only its data, so the header must come
    // before the data even though its name is never written.
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    // Closing flushes the filter's end of stream, and used is final only after that, which is why
    // out is cut to it afterwards.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// Returns the payload for a ZIP method, and for the stored method that is the input itself. A
// method that is not listed throws, so the whole make_zip call fails.
std::string compress(std::string_view data, int method) {
    switch (method) {
        case kZipStored: return std::string(data);
        case kZipDeflate: {
            std::string gz = gzip_bytes(data);  // 10-byte head, raw deflate, 8-byte tail
            // A 100-byte gzip stream, for example, yields bytes 10 to 91: an 82-byte deflate body.
            return gz.substr(10, gz.size() - 18);
        }
        case kZipBzip2: return filtered(data, ARCHIVE_FILTER_BZIP2);
        case kZipZstd: return filtered(data, ARCHIVE_FILTER_ZSTD);
        case kZipXz: return filtered(data, ARCHIVE_FILTER_XZ);
    }
    throw std::runtime_error("unknown method");
}

// A raw deflate stream of `count` zero bytes and their CRC-32, made piece by piece (the gzip
// filter's trailer carries the CRC).
std::pair<std::string, std::uint32_t> deflated_zeros(std::uint64_t count) {
    // The stream collects through a write callback that appends to out, so unlike filtered its
    // size is not bounded by a preset buffer.
    std::string out;
    struct archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    // Level 1 keeps the time spent deflating hundreds of megabytes of zeros short.
    archive_write_set_filter_option(a, "gzip", "compression-level", "1");
    archive_write_set_bytes_in_last_block(a, 1);
    auto append = [](struct archive*, void* to, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(to)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    };
    if (archive_write_open2(a, &out, nullptr, append, nullptr, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "data");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(count));
    archive_write_header(a, e);
    // One 1 MiB zero block is written again and again. A count of 2.5 MiB, for example, writes 1
    // MiB, 1 MiB and then 0.5 MiB.
    const std::string block(1 << 20, '\0');
    for (std::uint64_t left = count; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        archive_write_data(a, block.data(), n);
        left -= n;
    }
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    // The gzip trailer holds the CRC-32 and then the input size, each 4 bytes little-endian, so
    // tail is where the CRC starts.
    const auto tail = static_cast<std::size_t>(out.size() - 8);
    std::uint32_t crc = 0;
    // Reading from the highest byte down rebuilds the little-endian value: the bytes 78 56 34 12
    // give 0x12345678.
    for (int i = 3; i >= 0; --i) crc = crc << 8 | static_cast<unsigned char>(out[tail + static_cast<std::size_t>(i)]);
    return {out.substr(10, out.size() - 18), crc};
}

}  // namespace

std::string gzip_bytes(std::string_view data) { return filtered(data, ARCHIVE_FILTER_GZIP); }

// Each entry's local header and payload go into out, while its central directory record collects
// in central. After the last entry the directory is appended, followed by the end record that
// points back to it. Offsets and sizes are written as 32-bit fields and counts as 16-bit fields.
std::string make_zip(const std::vector<ArchiveItem>& items) {
    std::string out, central;
    for (const auto& item : items) {
        const std::string& content = item.content;
        mode_t type = S_IFREG;
        if (item.kind == ArchiveItem::Kind::Folder) type = S_IFDIR;
        if (item.kind == ArchiveItem::Kind::Symlink) type = S_IFLNK;
        std::string packed;
        std::uint32_t crc = 0;
        std::uint64_t size = content.size();
        int method = item.method;
        // A zero run overrides both content and method. The payload is the deflated zeros, and the
        // CRC is the one the gzip trailer carried.
        if (item.zeros > 0) {
            std::tie(packed, crc) = deflated_zeros(item.zeros);
            size = item.zeros;
            method = kZipDeflate;
        } else {
            packed = compress(content, item.method);
            crc = crc32(content);
        }
        // Both headers get the same damaged CRC, so they agree with each other and disagree only
        // with the data.
        crc ^= item.bad_crc ? 0x5A5A5A5Au : 0u;
        // Taken before the local header is appended, so the central record points at the first
        // byte of that header.
        auto offset = static_cast<std::uint32_t>(out.size());
        // Writes the fields both header kinds share, in ZIP order: signature, version, flags,
        // method, modification time and date, CRC, both sizes, name length and extra length. The
        // central record adds its own fields in between. The extra field is always empty.
        auto head = [&](std::string& to, bool is_central) {
            put32(to, is_central ? 0x02014b50 : 0x04034b50);
            if (is_central) put16(to, (3u << 8) | 63u);  // made on Unix: external bits are a mode
            put16(to, 63);
            put16(to, 0);
            put16(to, static_cast<std::uint32_t>(method));
            put16(to, 0);
            put16(to, 0x21);
            put32(to, crc);
            put32(to, static_cast<std::uint32_t>(packed.size()));
            put32(to, static_cast<std::uint32_t>(size));
            put16(to, static_cast<std::uint32_t>(item.name.size()));
            put16(to, 0);
            if (is_central) {
                put16(to, 0);
                put16(to, 0);
                put16(to, 0);
                // The Unix type and permission bits go in the top half of the external attributes.
                // A 0644 file, for example, gives (0100000 | 0644) << 16 = 0x81A40000.
                put32(to, static_cast<std::uint32_t>(type | item.mode) << 16);
                put32(to, offset);
            }
            to += item.name;
        };
        head(out, false);
        out += packed;
        head(central, true);
    }
    // The end record holds two zero disk numbers, the entry count for this disk and in total, the
    // directory's size and offset, and a zero comment length.
    auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

namespace {

std::string make_tar_with(const std::vector<ArchiveItem>& items, bool gzip) {
    std::size_t total = 0;
    for (const auto& i : items) total += i.content.size() + 1024;
    // libarchive writes into this fixed memory block, so its size is guessed: the contents plus 1
    // KiB per entry, doubled, plus 64 KiB.
    std::string out(total * 2 + 65536, '\0');
    std::size_t used = 0;
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (gzip) archive_write_add_filter_gzip(a);
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& item : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.name.c_str());
        archive_entry_set_perm(e, item.mode);
        // A folder carries no size, and a link takes its target from content. Only regular files
        // get data written after their header.
        if (item.kind == ArchiveItem::Kind::Folder) {
            archive_entry_set_filetype(e, AE_IFDIR);
        } else if (item.kind == ArchiveItem::Kind::Symlink) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, item.content.c_str());
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
        }
        archive_write_header(a, e);
        if (item.kind == ArchiveItem::Kind::File) archive_write_data(a, item.content.data(), item.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

}  // namespace

std::string make_tar_gz(const std::vector<ArchiveItem>& items) { return make_tar_with(items, true); }

std::string make_tar(const std::vector<ArchiveItem>& items) { return make_tar_with(items, false); }

}  // namespace ostrel::test
