// Temporary files and folders beside a sweep: what a live writer holds is never taken, what a
// writer that is gone left is.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_file.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

namespace fs = std::filesystem;
using namespace ostrel::platform;
using ostrel::test::names_in;
using ostrel::test::read_file;
using ostrel::test::TempDir;
using ostrel::test::write_file;

namespace {

const std::string kLeftover = ".ostrel-0123456789abcdef.part";

// Every sweep there is, over `root` and its folder `folder`.
void sweep_everything(const fs::path& root, const fs::path& folder) {
    remove_stale_temporaries(folder);
    remove_stale_temporaries_below(root);
    remove_stale_temporary_folders(folder);
}

}  // namespace

// A file being written (named from the start, or linked under a temporary name to be renamed
// over a file that stands at its destination) stays through every sweep and lands whole; what a
// killed writer left goes.
TEST(TempFileSweep, ALiveWritersFileStaysALeftoverGoes) {
    TempDir dir;
    const fs::path root = dir.path();
    const fs::path folder = root / "libraries";
    fs::create_directories(folder);
    write_file((folder / "a.jar").string(), "old a");
    write_file((folder / kLeftover).string(), "half a file");
    write_file((root / kLeftover).string(), "half a file");

    auto named = TempFile::create(folder, 0644);
    ASSERT_TRUE(named);
    ASSERT_FALSE(named->unnamed());
    ASSERT_TRUE(write_fully(named->fd(), "new a"));
    sweep_everything(root, folder);
    EXPECT_FALSE(fs::exists(folder / kLeftover));
    EXPECT_FALSE(fs::exists(root / kLeftover));
    EXPECT_EQ(names_in(folder).size(), 2u);  // a.jar and the live temporary
    auto landed = named->land(folder / "a.jar", Landing::Replace, Durability::Plain);
    ASSERT_TRUE(landed) << errno_text(landed.error());
    EXPECT_EQ(read_file((folder / "a.jar").string()), "new a");
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"a.jar"});
}

// Writers of every kind beside sweeps that run all the time: each lands, nothing is left.
TEST(TempFileSweep, WritersBesideARunningSweepLandEveryFile) {
    TempDir dir;
    const fs::path folder = dir.path();
    write_file((folder / "replaced").string(), "0");
    std::atomic<bool> stop{false};
    std::vector<std::thread> sweepers;
    for (int i = 0; i < 2; ++i)
        sweepers.emplace_back([&] {
            while (!stop.load()) remove_stale_temporaries(folder);
        });
    std::vector<std::string> failures;
    for (int i = 0; i < 400 && failures.size() < 5; ++i) {
        const std::string content = std::to_string(i);
        auto write = [&](bool unnamed, const fs::path& dest, Landing landing) {
            auto file = TempFile::create(folder, 0644, unnamed);
            if (!file) return failures.push_back("create: " + errno_text(file.error()));
            if (auto written = write_fully(file->fd(), content); !written) return failures.push_back(written.error());
            auto landed = file->land(dest, landing, Durability::Plain);
            if (!landed) failures.push_back(dest.filename().string() + ": " + errno_text(landed.error()));
        };
        write(false, folder / "replaced", Landing::Replace);
        write(true, folder / "replaced", Landing::Replace);  // through a temporary name
        write(false, folder / ("new-" + content), Landing::OnlyIfAbsent);
    }
    stop = true;
    for (auto& sweeper : sweepers) sweeper.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(read_file((folder / "replaced").string()), "399");
    EXPECT_EQ(names_in(folder).size(), 401u);  // no temporary left
}

// A runtime's unpacking folder stays while its maker holds it; one a killed run left goes, with
// all it holds, and so does a link named like one (never followed).
TEST(TempFolderSweep, AnUnpackingBeingWrittenStaysACutShortOneGoes) {
    TempDir dir;
    const fs::path jdk = fs::path(dir.path()) / "jdk";
    const fs::path outside = fs::path(dir.path()) / "outside";
    fs::create_directories(outside);
    write_file((outside / "keep").string(), "kept");
    fs::create_directories(jdk / kLeftover / "jdk-17/bin");
    write_file((jdk / kLeftover / "jdk-17/bin/java").string(), "half a runtime");
    fs::create_directory_symlink(outside, jdk / ".ostrel-1111111111111111.part");

    auto unpacking = TempFolder::create_beside(jdk / "17");
    ASSERT_TRUE(unpacking) << errno_text(unpacking.error());
    EXPECT_TRUE(is_temp_name(unpacking->path().filename().native()));
    EXPECT_EQ(unpacking->path().parent_path(), jdk);
    fs::create_directories(unpacking->path() / "jdk-17/bin");
    write_file((unpacking->path() / "jdk-17/bin/java").string(), "runtime");

    remove_stale_temporary_folders(jdk);
    EXPECT_EQ(names_in(jdk), std::vector<std::string>{unpacking->path().filename().string()});
    EXPECT_EQ(read_file((unpacking->path() / "jdk-17/bin/java").string()), "runtime");
    EXPECT_EQ(read_file((outside / "keep").string()), "kept");
    fs::rename(unpacking->path(), jdk / "17");
    EXPECT_EQ(read_file((jdk / "17/jdk-17/bin/java").string()), "runtime");
}
