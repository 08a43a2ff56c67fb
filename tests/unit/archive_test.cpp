/*
 * Builds zip and tar.gz archives in memory with the test helpers, extracts them into temporary
 * folders, and compares the resulting tree, contents, modes and links with what is expected.
 * Several kinds of input each get a case: names that climb out of the target, links leading
 * outside, damaged entries, and truncated or foreign bytes. Single-entry zip reads are checked
 * both from memory and from an opened file, and so is streaming one entry to disk. The last cases
 * build ustar, pax and GNU long-name headers by hand so that names can hold a NUL.
 */
#include "platform/archive.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/archives.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using test::ArchiveItem;
using Kind = ArchiveItem::Kind;

// Lists every path under root relative to it, sorted so the check does not depend on iteration
// order. Real folders get a trailing slash, but a link to a folder does not. A missing root gives
// an empty list.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        out.push_back(fs::relative(e.path(), root).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Mixes names that climb out, are absolute, carry a drive or share prefix or hold a NUL with names
// that resolve inside the target. The NUL name is built with an explicit length of 7 so the byte
// stays in the string.
std::vector<ArchiveItem> hostile_names() {
    return {
        {"../x.txt", "up"},
        {"/x.txt", "root"},
        {"C:\\x.txt", "drive"},
        {"a/../../x.txt", "climb"},
        {std::string("n\0ul.txt", 7), "nul"},
        {"\\\\share\\x.txt", "share"},
        {"a/../b.txt", "b"},
        {"./c.txt", "c"},
        {"d//e.txt", "e"},
        {"deep/er/f.txt", "f"},
        {"win\\folder\\", ""},
        {"win\\g.txt", "g"},
    };
}

// The target two levels down does not exist at first, so extraction creates it. a/../b.txt lands
// as b.txt, backslashes act as separators, and each escaping or NUL-bearing name is dropped
// without failing the archive.
TEST(ExtractZip, SkipsUnsafeNamesAndWritesTheRest) {
    test::TempDir dir;
    fs::path out = fs::path(dir.path()) / "out" / "inner";
    auto zip = test::make_zip(hostile_names());
    ASSERT_TRUE(extract_zip(zip, out).has_value());
    EXPECT_EQ(tree(fs::path(dir.path())),
              (std::vector<std::string>{"out/", "out/inner/", "out/inner/b.txt", "out/inner/c.txt", "out/inner/d/",
                                        "out/inner/d/e.txt", "out/inner/deep/", "out/inner/deep/er/",
                                        "out/inner/deep/er/f.txt", "out/inner/win/", "out/inner/win/folder/",
                                        "out/inner/win/g.txt"}));
    EXPECT_EQ(test::read_file((out / "b.txt").string()), "b");
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "x.txt"));
    EXPECT_FALSE(fs::exists(out / "n"));
}

// An empty zip succeeds but creates no target folder. Bytes that are not a zip fail with the open
// prefix before any folder is made.
TEST(ExtractZip, EmptyArchiveWritesNothingAndNotAZipFails) {
    test::TempDir dir;
    fs::path out = fs::path(dir.path()) / "out";
    ASSERT_TRUE(extract_zip(test::make_zip({}), out).has_value());
    EXPECT_FALSE(fs::exists(out));

    auto r = extract_zip("this is not a zip archive at all", out);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to open zip: ")) << r.error();
    EXPECT_FALSE(fs::exists(out));
}

// Entries are written in order and extraction stops at the damaged one. The earlier file stays,
// the later one is never written, and the message names the full output path.
TEST(ExtractZip, DamagedEntryFailsNamingItAndKeepsEarlierOnes) {
    test::TempDir dir;
    fs::path out = fs::path(dir.path()) / "out";
    auto zip = test::make_zip({{"first.txt", "fine"},
                               {"broken.txt", std::string(5000, 'q'), 0644, Kind::File, test::kZipStored, true},
                               {"after.txt", "never"}});
    auto r = extract_zip(zip, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Failed to write " + (out / "broken.txt").string() + ": ")) << r.error();
    EXPECT_EQ(test::read_file((out / "first.txt").string()), "fine");
    EXPECT_FALSE(fs::exists(out / "after.txt"));

    // A damaged deflate stream fails the same way.
    auto deflated = test::make_zip({{"z.txt", std::string(4000, 'z'), 0644, Kind::File, test::kZipDeflate}});
    deflated[40] ^= 0x55;  // inside the compressed data
    auto d = extract_zip(deflated, out);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().starts_with("Failed to write " + (out / "z.txt").string() + ": ")) << d.error();
}

// A second entry with the same name wins, and a shorter file fully replaces a longer one. A link
// at the entry's path that leads outside is not written through, but a folder link that stays
// inside the target is.
TEST(ExtractZip, LaterEntryAndArchiveReplaceExistingFiles) {
    test::TempDir dir, elsewhere;
    fs::path out = fs::path(dir.path());
    const std::string victim = elsewhere.path() + "/victim.txt";
    test::write_file(victim, "untouched");
    test::write_file((out / "same.txt").string(), "old content that is longer");
    fs::create_symlink(victim, out / "link.txt");
    fs::create_directories(out / "inner");
    fs::create_symlink("inner", out / "inner-link");
    auto zip = test::make_zip({{"same.txt", "one"},
                               {"same.txt", "two"},
                               {"link.txt", "plain"},
                               {"inner-link/x.txt", "through a link that stays inside"}});
    auto r = extract_zip(zip, out);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(test::read_file((out / "same.txt").string()), "two");
    EXPECT_EQ(test::read_file(victim), "untouched");  // a link leading outside is never written through
    EXPECT_EQ(test::read_file((out / "inner/x.txt").string()), "through a link that stays inside");
}

// Each method wraps the same text in a one-entry zip, which must come back unchanged, so the
// reader has to decode all five methods.
TEST(ExtractZip, CompressionMethodsDebianLibarchiveReads) {
    const std::string text = "compressible text, compressible text, compressible text\n";
    struct Case {
        const char* what;
        int method;
    } cases[] = {{"stored", test::kZipStored}, {"deflate", test::kZipDeflate}, {"bzip2", test::kZipBzip2},
                 {"xz", test::kZipXz},         {"zstd", test::kZipZstd}};
    for (const auto& c : cases) {
        test::TempDir dir;
        auto zip = test::make_zip({{"f.txt", text, 0644, Kind::File, c.method}});
        auto r = extract_zip(zip, dir.path());
        ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
        EXPECT_EQ(test::read_file(dir.path() + "/f.txt"), text) << c.what;
    }
}

// The owner execute bit from 0755 survives. A link to a sibling inside the target is created.
// Climbing and absolute link targets leave no entry at all; symlink_status checks the link itself,
// so even a dangling link would count.
TEST(ExtractZip, KeepsExecBitsAndLinksThatStayInside) {
    test::TempDir dir;
    fs::path out = fs::path(dir.path()) / "out";
    auto zip = test::make_zip({{"bin/tool", "#!/bin/sh\n", 0755},
                               {"inside", "bin/tool", 0777, Kind::Symlink},
                               {"outside", "../../x", 0777, Kind::Symlink},
                               {"escape", "/etc", 0777, Kind::Symlink}});
    ASSERT_TRUE(extract_zip(zip, out).has_value());
    EXPECT_EQ(test::file_mode(out / "bin/tool") & 0100, 0100u);
    EXPECT_TRUE(fs::is_symlink(out / "inside"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "outside")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out / "escape")));
}

// Memory and file sources go through the same loop and must agree. A found name gives an optional
// holding the bytes. A missing name gives success with an empty optional. An entry over the cap or
// a damaged entry fails at the Entry stage, while garbage input fails at the Open stage.
TEST(ReadZipEntry, FindsMissesCapsAndReportsDamageFromMemoryOrAFile) {
    test::TempDir dir;
    auto zip = test::make_zip({{"a.txt", "alpha"},
                               {"version.json", "{}", 0644, Kind::File, test::kZipDeflate},
                               {"big.json", std::string(5000, ' '), 0644, Kind::File, test::kZipDeflate},
                               {"bad.txt", "data", 0644, Kind::File, test::kZipStored, true}});
    const std::string path = dir.path() + "/installer.jar";
    test::write_file(path, zip);
    auto file = ArchiveFile::open(path);
    ASSERT_TRUE(file.has_value()) << file.error();
    for (const ArchiveSource& source : {ArchiveSource(zip), ArchiveSource(*file)}) {
        auto found = read_zip_entry(source, "version.json", 1024);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->value_or("?"), "{}");

        auto missing = read_zip_entry(source, "nope.json", 1024);
        ASSERT_TRUE(missing.has_value());
        EXPECT_FALSE(missing->has_value());

        // big.json inflates to 5000 bytes, which is over the 4096 cap; the message quotes the cap,
        // not the real size.
        auto over = read_zip_entry(source, "big.json", 4096);
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error().stage, ZipError::Stage::Entry);
        EXPECT_EQ(over.error().text, "big.json is larger than 4096 bytes");

        auto bad = read_zip_entry(source, "bad.txt", 1024);
        ASSERT_FALSE(bad.has_value());
        EXPECT_EQ(bad.error().stage, ZipError::Stage::Entry);
    }

    auto junk = read_zip_entry("junk", "a.txt", 1024);
    ASSERT_FALSE(junk.has_value());
    EXPECT_EQ(junk.error().stage, ZipError::Stage::Open);
}

// Directories and missing paths pass on the system's error text.
TEST(ArchiveFile, OnlyRegularFilesAreOpened) {
    test::TempDir dir;
    const std::string fifo = dir.path() + "/fifo.jar";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(ArchiveFile::open(fifo).error(), "Not a regular file");  // at once, not waiting for a writer
    EXPECT_EQ(ArchiveFile::open(dir.path()).error(), "Is a directory");
    EXPECT_EQ(ArchiveFile::open(dir.path() + "/missing.jar").error(), "No such file or directory");
}

// On success, save_as puts each entry under its final name. The damaged b.so leaves the old
// content in place, and only the two names remain afterwards, so nothing is left behind from the
// write. Returning true after a.so lets the walk go on to b.so.
TEST(ZipEntrySaveAs, StreamsIntoPlaceOrLeavesWhatWasThere) {
    test::TempDir dir;
    const fs::path out = dir.path();
    test::write_file((out / "b.so").string(), "old");
    auto zip = test::make_zip({{"a.so", std::string(300000, 'a'), 0644, Kind::File, test::kZipDeflate},
                               {"b.so", "damaged", 0644, Kind::File, test::kZipStored, true}});
    std::map<std::string, bool> saved;
    auto walked = for_each_zip_entry(zip, [&](ZipEntry& entry) -> std::expected<bool, std::string> {
        saved[std::string(entry.name())] = entry.save_as(out / std::string(entry.name())).has_value();
        return true;
    });
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(saved, (std::map<std::string, bool>{{"a.so", true}, {"b.so", false}}));
    EXPECT_EQ(test::read_file((out / "a.so").string()), std::string(300000, 'a'));
    EXPECT_EQ(test::read_file((out / "b.so").string()), "old");
    EXPECT_EQ(test::names_in(out), (std::vector<std::string>{"a.so", "b.so"}));  // no temporary left
}

// The target jdk/17 is created. 0755 keeps all three execute bits and 0644 keeps none. The
// relative link that stays inside reads through to the data file. The link to ../../../../etc is
// not kept, and the two names that climb with .. are skipped.
TEST(ExtractTarGz, KeepsExecBitsAndSkipsUnsafeEntries) {
    test::TempDir dir;
    fs::path out = fs::path(dir.path()) / "jdk" / "17";
    auto tgz = test::make_tar_gz({{"jre/", "", 0755, Kind::Folder},
                                  {"jre/bin/java", "#!/bin/sh\necho hi\n", 0755},
                                  {"jre/lib/data.txt", "data", 0644},
                                  {"jre/legal/LICENSE", "../lib/data.txt", 0777, Kind::Symlink},
                                  {"jre/evil", "../../../../etc", 0777, Kind::Symlink},
                                  {"../escape.txt", "x"},
                                  {"jre/../../escape2.txt", "x"},
                                  {"jre/evil/passwd", "x"}});
    ASSERT_TRUE(extract_tar_gz(tgz, out).has_value());
    EXPECT_EQ(test::file_mode(out / "jre/bin/java") & 0111, 0111u);
    EXPECT_EQ(test::file_mode(out / "jre/lib/data.txt") & 0111, 0u);
    EXPECT_TRUE(fs::is_symlink(out / "jre/legal/LICENSE"));
    EXPECT_EQ(test::read_file((out / "jre/legal/LICENSE").string()), "data");
    EXPECT_FALSE(fs::is_symlink(out / "jre/evil"));  // the later file made it a plain folder
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "jdk/escape.txt"));
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "escape2.txt"));
}

// Each input must fail with the shared prefix: gzip around text that is not tar, a gzip stream cut
// in half, bytes with no gzip header at all, and a tar with a bad header checksum in the middle.
TEST(ExtractTarGz, BrokenInputFails) {
    test::TempDir dir;
    auto tgz = test::make_tar_gz({{"a.txt", std::string(100000, 'a')}});
    // One damaged header in the middle: its entry is not skipped, the archive fails.
    auto tar = test::make_tar({{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}});
    // find lands on the name at the first byte of b.txt's header, so adding 148 overwrites the
    // first digit of its checksum.
    tar[tar.find("b.txt") + 148] = 'x';  // the header's checksum field
    const std::string cases[] = {
        test::gzip_bytes("definitely not a tar archive, just words and more words" + std::string(600, ' ')),
        tgz.substr(0, tgz.size() / 2),
        "plain bytes, no gzip",
        test::gzip_bytes(tar),
    };
    for (const auto& bytes : cases) {
        auto r = extract_tar_gz(bytes, dir.path());
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("Failed to extract tar.gz: ")) << r.error();
    }
}


// ---- tar names holding a NUL ------------------------------------------------------------------

// One ustar header block with its checksum; `tabbed` writes the size after two tabs, which the
// tar reader passes over as it does blanks.
std::string tar_header(const std::string& name, std::size_t size, char type, const std::string& link = "",
                       bool tabbed = false) {
    // Fields follow the ustar layout: name at 0; mode, uid and gid at 100, 108 and 116; size at
    // 124; mtime at 136; type at 156; link at 157; magic and version at 257. The checksum is
    // summed with its own field counted as eight blanks, then written as six octal digits, a NUL
    // and the blank left from the fill.
    std::string h(512, '\0');
    auto put = [&](std::size_t at, const std::string& text) { h.replace(at, text.size(), text); };
    put(0, name.substr(0, 100));
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    char octal[13];
    // Both forms are eleven characters long: either two tabs plus nine digits, or eleven digits.
    // The 13-byte buffer leaves room for the terminating NUL.
    std::snprintf(octal, sizeof octal, tabbed ? "\t\t%09zo" : "%011zo", size);
    put(124, octal);
    put(136, "00000000000");
    h[156] = type;
    put(157, link.substr(0, 100));
    put(257, std::string("ustar\0" "00", 8));
    put(148, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(octal, sizeof octal, "%06o", sum);
    put(148, std::string(octal) + std::string(1, '\0'));
    return h;
}

std::string padded(std::string body) {
    // Rounds up to whole 512-byte blocks: 5 bytes become 512, 512 stays 512, and 513 becomes 1024.
    body.resize((body.size() + 511) / 512 * 512, '\0');
    return body;
}

// "{length} {key}={value}\n", the length counting itself.
std::string pax_record(const std::string& key, const std::string& value) {
    // The length counts its own digits, so the guess grows until they agree. With a 98-byte rest,
    // 99 gives 2 + 98 = 100, then 100 gives 101, then 101 gives 101 and the loop stops.
    const std::string rest = " " + key + "=" + value + "\n";
    std::size_t length = rest.size() + 1;
    while (std::to_string(length).size() + rest.size() != length) ++length;
    return std::to_string(length) + rest;
}

// The tar reader ends the names that pax records and GNU long-name headers give at a NUL, so
// each would land on another entry's file ("jre/bin/java\0.txt" on jre/bin/java) or link to a
// place it does not name. Such entries are skipped like other unsafe names; a long name without
// a NUL is taken as always.
TEST(ExtractTarGz, NamesHoldingANulAreSkipped) {
    const std::string nul(1, '\0');
    const std::string long_name = "jre/lib/" + std::string(120, 'n') + ".txt";
    // A file of these sizes first moves the headers after it across the 64 KiB pieces in which
    // the uncompressed stream comes.
    for (std::size_t filler : {0, 62976, 63488}) {
        SCOPED_TRACE(filler);
        std::string tar;
        auto file = [&](const std::string& name, const std::string& content) {
            tar += tar_header(name, content.size(), '0') + padded(content);
        };
        auto extended = [&](char type, const std::string& body, bool tabbed = false) {
            // Each extended header, named ././@Ext, carries its body as the data blocks after it.
            // Type x is a pax record set and L is a GNU long name; each applies to the header that
            // follows.
            tar += tar_header("././@Ext", body.size(), type, "", tabbed) + padded(body);
        };
        if (filler > 0) file("jre/filler", std::string(filler, 'f'));
        file("jre/bin/java", "the runtime's java");
        // Cut at the NUL, this pax path would be jre/bin/java, so pax-path must be skipped for the
        // first file to keep its content.
        extended('x', pax_record("path", "jre/bin/java" + nul + ".txt"));
        file("pax-path", "pax path");
        extended('L', "jre/bin/java" + nul + "x" + nul);
        file("long-name", "GNU long name");
        extended('x', pax_record("path", "jre/bin/java" + nul + ".tab"), true);
        file("pax-path-tabbed-size", "pax path behind a tabbed size");
        // The linkpath holds a NUL, so the link header that follows must not become a symlink,
        // even though it has a short link target of its own.
        extended('x', pax_record("linkpath", "java" + nul + "/../../../etc/passwd"));
        tar += tar_header("jre/bin/link", 0, '2', "pax-linkpath");
        // The mtime record placed before path shows that a long name without a NUL is still
        // honoured: it lands at its full 120-character name, past the 100-byte header field.
        extended('x', pax_record("mtime", "1") + pax_record("path", long_name));
        file("long-path", "long path");
        // Two zero blocks mark the end of the archive.
        tar += std::string(1024, '\0');

        test::TempDir dir;
        const fs::path out = dir.path();
        auto r = extract_tar_gz(test::gzip_bytes(tar), out);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(test::read_file((out / "jre/bin/java").string()), "the runtime's java");
        EXPECT_EQ(test::read_file((out / long_name).string()), "long path");
        EXPECT_FALSE(fs::is_symlink(out / "jre/bin/link"));
        // Removing the filler first lets all three rounds compare against the same listing.
        fs::remove(out / "jre/filler");
        EXPECT_EQ(tree(out), (std::vector<std::string>{"jre/", "jre/bin/", "jre/bin/java", "jre/lib/",
                                                       "jre/lib/" + std::string(120, 'n') + ".txt"}));
    }
}

}  // namespace
}  // namespace ostrel::platform
