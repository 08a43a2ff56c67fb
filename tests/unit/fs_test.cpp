// Whole-file reading and the atomic replacement of a file.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

namespace fs = std::filesystem;
using namespace ostrel::platform;
using ostrel::test::file_mode;
using ostrel::test::names_in;
using ostrel::test::TempDir;

TEST(ReadWholeFile, ReadsBytesAndPassesOnErrors) {
    TempDir dir;
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    ostrel::test::write_file(dir.path() + "/f", content);
    EXPECT_EQ(read_whole_file(dir.path() + "/f").value(), content);
    EXPECT_EQ(read_whole_file(dir.path() + "/missing").error(), "No such file or directory");
    EXPECT_EQ(read_whole_file(dir.path()).error(), "Is a directory");
}

TEST(ReadRegularFile, OnlyRegularFilesWithinTheirBound) {
    TempDir dir;
    const std::string file = dir.path() + "/f";
    ostrel::test::write_file(file, "12345");
    EXPECT_EQ(read_regular_file(file, 5).value(), "12345");
    auto over = read_regular_file(file, 4);
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().too_large);
    EXPECT_EQ(over.error().text, "File too large (5 bytes, at most 4)");
    EXPECT_EQ(read_text_file(file, 4).error(), "File too large (5 bytes, at most 4)");
    EXPECT_FALSE(read_regular_file(dir.path() + "/missing", 9).error().too_large);

    // A huge file is refused by its size, before a byte of it is read.
    ostrel::test::write_sparse_file(dir.path() + "/huge", std::uint64_t{1} << 40);
    EXPECT_EQ(read_whole_file(dir.path() + "/huge", 1 << 20).error(), "File too large (1099511627776 bytes, at most 1048576)");

    // What is no regular file is refused without waiting on it, also behind a link.
    ostrel::test::StuckPipe pipe(dir.path() + "/pipe");
    fs::create_symlink(dir.path() + "/pipe", dir.path() + "/link-to-pipe");
    for (const std::string& path : {dir.path() + "/pipe", dir.path() + "/link-to-pipe", std::string("/dev/zero")}) {
        EXPECT_EQ(read_whole_file(path).error(), "Not a regular file") << path;
        EXPECT_EQ(read_text_file(path, 100).error(), "Not a regular file") << path;
    }
    EXPECT_FALSE(pipe.was_stuck());
    EXPECT_EQ(read_whole_file(dir.path(), 100).error(), "Is a directory");
}

TEST(WriteFileAtomic, CreatesAndReplacesLeavingNoTemporaryFile) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "state.json";
    ASSERT_TRUE(write_file_atomic(file, "first"));
    EXPECT_EQ(ostrel::test::read_file(file), "first");
    const mode_t umask_now = ::umask(0);
    ::umask(umask_now);
    EXPECT_EQ(file_mode(file), 0666u & ~umask_now);

    ::chmod(file.c_str(), 0640);  // a replaced file keeps its permissions
    ASSERT_TRUE(write_file_atomic(file, ""));
    EXPECT_EQ(ostrel::test::read_file(file), "");
    EXPECT_EQ(file_mode(file), 0640u);

    ASSERT_TRUE(write_file_atomic(file, "secret", 0600));
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// The temporary beside a file has a name of its own length, so a file named as long as the file
// system allows is written and replaced like any other; a link at the name is replaced, never
// written through, and lends the new file none of its target's bits.
TEST(WriteFileAtomic, LongestNamesAndLinksAtTheName) {
    TempDir dir;
    const fs::path longest = fs::path(dir.path()) / std::string(255, 'n');
    ASSERT_TRUE(write_file_atomic(longest, "one")) << "new";
    auto again = write_file_atomic(longest, "two");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(ostrel::test::read_file(longest), "two");

    const fs::path target = fs::path(dir.path()) / "target";
    ostrel::test::write_file(target, "kept");
    ::chmod(target.c_str(), 0755);
    const fs::path link = fs::path(dir.path()) / "link";
    fs::create_symlink(target, link);
    ASSERT_TRUE(write_file_atomic(link, "new"));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(ostrel::test::read_file(link), "new");
    EXPECT_EQ(ostrel::test::read_file(target), "kept");
    EXPECT_EQ(file_mode(link) & 0111, 0u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"link", std::string(255, 'n'), "target"}));
}

TEST(WriteFileAtomic, FailureLeavesTargetAndFolderAsTheyWere) {
    TempDir dir;
    const fs::path folder_target = fs::path(dir.path()) / "taken";
    fs::create_directory(folder_target);
    ostrel::test::write_file(folder_target / "inside", "keep");
    auto r = write_file_atomic(folder_target, "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Is a directory");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
    EXPECT_EQ(ostrel::test::read_file(folder_target / "inside"), "keep");

    EXPECT_EQ(write_file_atomic(fs::path(dir.path()) / "no-folder" / "f", "x").error(), "No such file or directory");
}

TEST(ResolveWithin, NamesFromOutsideStayInsideTheirFolder) {
    TempDir dir;
    const fs::path root = dir.path() + "/games";
    fs::create_directories(root / "mods");
    fs::create_directories(dir.path() + "/games-old");
    fs::create_directories(dir.path() + "/elsewhere");
    fs::create_symlink(dir.path() + "/elsewhere", root / "out");
    fs::create_symlink(root / "mods", root / "in");
    struct Case {
        std::string name;
        std::optional<std::string> lands;  // below root, or refused
    } cases[] = {
        {"game.jar", "game.jar"},
        {"./game.jar", "game.jar"},
        {"mods//a.jar", "mods/a.jar"},
        {"mods/./a.jar", "mods/a.jar"},
        {"mods\\a.jar", "mods/a.jar"},
        {"a/../b.txt", "b.txt"},
        {"new/deeper/file", "new/deeper/file"},
        {"in/a.jar", "in/a.jar"},  // a link that stays inside
        {"", ""},
        {"..", std::nullopt},
        {"../x", std::nullopt},
        {"a/../../x", std::nullopt},
        {"../games-old/x", std::nullopt},  // a sibling sharing the prefix
        {"/etc/passwd", std::nullopt},
        {"\\x", std::nullopt},
        {"C:\\x", std::nullopt},
        {"c:x", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"out/x", std::nullopt},  // a link that leads outside
        {"out", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = resolve_within(root, c.name);
        if (!c.lands) {
            EXPECT_FALSE(got.has_value()) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, c.lands->empty() ? root : root / *c.lands) << c.name;
        }
    }
    // A root that does not exist yet.
    EXPECT_EQ(resolve_within(root / "fresh", "x/y").value(), root / "fresh" / "x" / "y");
    EXPECT_FALSE(resolve_within(root / "fresh", "../../x").has_value());
}
