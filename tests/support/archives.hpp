#pragma once
// Builds ZIP and tar.gz archives in memory for tests, including shapes a normal packer would
// refuse to write (names with NUL or "..", damaged checksums, chosen compression methods).

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ostrel::test {

// ZIP compression methods.
inline constexpr int kZipStored = 0, kZipDeflate = 8, kZipBzip2 = 12, kZipZstd = 93, kZipXz = 95;

struct ArchiveItem {
    enum class Kind { File, Folder, Symlink };
    std::string name;
    std::string content;  // a file's bytes; for a link, its target
    mode_t mode = 0644;
    Kind kind = Kind::File;
    int method = kZipStored;  // ZIP only
    bool bad_crc = false;     // ZIP only: store a wrong CRC-32
    // ZIP only: when set, the file holds this many zero bytes (`content` unused), deflated as the
    // archive is made, so a small archive can inflate to hundreds of megabytes.
    std::uint64_t zeros = 0;
};

std::string make_zip(const std::vector<ArchiveItem>& items);
std::string make_tar_gz(const std::vector<ArchiveItem>& items);
std::string make_tar(const std::vector<ArchiveItem>& items);  // not compressed
std::string gzip_bytes(std::string_view data);

}  // namespace ostrel::test
