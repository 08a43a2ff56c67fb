// Java runtimes from a local Adoptium-shaped service.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sys/wait.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/install/install.hpp"
#include "commands/install/java.hpp"
#include "platform/crypto.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/archives.hpp"
#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/game_mirror.hpp"
#include "support/invoke.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ArchiveItem;
using test::Reply;

// The path ensure_java queries for major 17, and the path its archive is served from, both on the
// fake server.
const std::string kQueryPath = "/v3/assets/latest/17/hotspot";
const std::string kArchivePath = "/binaries/OpenJDK17U-jre_x64_linux_hotspot.tar.gz";

// The answer of /v3/assets/latest for the real release's Linux x64 JRE, its package moved here.
json adoptium_answer(const std::string& link, const std::string& checksum, std::uint64_t size) {
    // Starts from a recorded real release and keeps only the Linux x64 JRE entry of its first
    // release.
    auto releases = json::parse(test::real_fixture("adoptium/feature_releases-17-ga-jre.prism-meta.json"));
    const auto& release = releases.at(0);
    json binary;
    // Runs over every binary; if several match, the last one is kept.
    for (const auto& b : release["binaries"])
        if (b["os"] == "linux" && b["architecture"] == "x64" && b["image_type"] == "jre") binary = b;
    // The package's link, checksum and size are overwritten so that the download goes to the fake
    // server and is checked against the test's archive.
    binary["package"]["link"] = link;
    binary["package"]["checksum"] = checksum;
    binary["package"]["size"] = size;
    // Wrapped as a one-element array holding the binary and the release's link, name, vendor and
    // version.
    return json::array({{{"binary", binary},
                         {"release_link", release["release_link"]},
                         {"release_name", release["release_name"]},
                         {"vendor", release["vendor"]},
                         {"version", release["version_data"]}}});
}

// Options for building a runtime archive: whether bin/java exists, its mode, and the contents of
// lib/modules.
struct RuntimeShape {
    bool with_java = true;
    mode_t java_mode = 0755;
    std::string modules = test::filler(3, 200000);
};

std::vector<ArchiveItem> runtime_items(const RuntimeShape& shape = {}) {
    // One top-level runtime folder holding a release file, an optional bin/java, lib/modules, a
    // license and a relative symlink to that license.
    std::vector<ArchiveItem> items{{"jdk-17.0.20.1+1-jre/", "", 0755, ArchiveItem::Kind::Folder},
                                   {"jdk-17.0.20.1+1-jre/release", "JAVA_VERSION=\"17.0.20.1\"\n"}};
    // The script exits with 7, so running it shows which java ran and whether its executable bit
    // survived extraction.
    if (shape.with_java) items.push_back({"jdk-17.0.20.1+1-jre/bin/java", "#!/bin/sh\nexit 7\n", shape.java_mode});
    items.push_back({"jdk-17.0.20.1+1-jre/lib/modules", shape.modules});
    items.push_back({"jdk-17.0.20.1+1-jre/legal/java.base/LICENSE", "license"});
    // A relative symlink pointing into a sibling folder, used to check that extraction keeps links
    // as links.
    items.push_back({"jdk-17.0.20.1+1-jre/legal/java.xml/LICENSE", "../java.base/LICENSE", 0777, ArchiveItem::Kind::Symlink});
    return items;
}

std::string runtime_archive(const RuntimeShape& shape = {}) { return test::make_tar_gz(runtime_items(shape)); }

// The folders below `root`/jdk: the runtimes, and nothing an unpacking left half-done.
std::vector<std::string> runtime_folders(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root / "jdk")) return out;
    for (const auto& name : test::names_in(root / "jdk"))
        if (fs::is_directory(fs::symlink_status(root / "jdk" / name))) out.push_back(name);
    return out;
}

// Runtime archives and partial downloads still in `root`/.temp.
std::vector<std::string> downloads_left(const fs::path& root) {
    std::vector<std::string> out;
    if (!fs::exists(root / ".temp")) return out;
    for (const auto& name : test::names_in(root / ".temp"))
        if (name.starts_with("java-") || name.ends_with(".part")) out.push_back(name);
    return out;
}

// Serves `archive` as the runtime (its download answered with `download`) with a matching answer.
void publish_runtime(test::FakeHttpServer& server, const std::string& archive, Reply download, std::uint64_t size = 0) {
    server.on(kQueryPath, Reply::json(adoptium_answer(server.url(kArchivePath), platform::sha256_hex(archive), size).dump()));
    server.on(kArchivePath, std::move(download));
}

std::vector<std::string> progress_lines(const test::CallOutcome& outcome) { return test::progress_lines(outcome.events); }

// The body in `parts` chunks with a pause before each, so the download lasts a while.
Reply slow(const std::string& body, std::size_t parts, int pause_ms) {
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < parts; ++i) {
        chunks.push_back(body.substr(i * body.size() / parts, (i + 1) * body.size() / parts - i * body.size() / parts));
    }
    return Reply::chunked(chunks).with_chunk_delay(std::chrono::milliseconds(pause_ms));
}

class EnsureJava : public ::testing::Test {
protected:
    void SetUp() override {
        shell = std::make_shared<platform::HeadlessShell>();
        ::setenv("OSTREL_ADOPTIUM_API_URL", server.base_url().c_str(), 1);
    }
    // Runs the ensure_java command in this process against the shared shell and the temporary
    // install folder.
    test::CallOutcome ensure(std::uint32_t major = 17) {
        return test::call_command(shell, "ensure_java", {{"javaMajor", major}, {"installPath", dir.path()}});
    }
    fs::path root() const { return dir.path(); }

    test::FakeHttpServer server;
    test::TempDir dir;
    std::shared_ptr<platform::HeadlessShell> shell;
};

// A full install: query, slow download, checksum, unpack, and a java that runs, followed by a
// second call that reuses the result.
TEST_F(EnsureJava, DownloadsChecksUnpacksAndFindsARunnableJava) {
    const std::string archive = runtime_archive();
    publish_runtime(server, archive, slow(archive, 8, 40), archive.size());

    auto outcome = ensure();
    const fs::path java = root() / "jdk/17/jdk-17.0.20.1+1-jre/bin/java";
    ASSERT_EQ(outcome.answer(), "ok " + json(java.string()).dump());
    auto query = server.last_request(kQueryPath);
    ASSERT_TRUE(query.has_value());
    // The query sent to the service: architecture, image type, OS and vendor, with the major
    // version in the path.
    EXPECT_EQ(query->query, "architecture=x64&image_type=jre&os=linux&vendor=eclipse");

    // The script ignores --version and exits with 7, so status 7 proves it ran as an executable.
    int status = std::system((java.string() + " --version").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);  // the archive's executable bit survived
    EXPECT_TRUE(fs::is_symlink(root() / "jdk/17/jdk-17.0.20.1+1-jre/legal/java.xml/LICENSE"));
    EXPECT_THAT(downloads_left(root()), ::testing::IsEmpty());

    auto events = progress_lines(outcome);
    // Expected order: querying first, then download progress, then 92 while extracting, then 100
    // when installed.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), "java 0/100 querying_api");
    EXPECT_EQ(events[events.size() - 2], "java 92/100 extracting");
    EXPECT_EQ(events.back(), "java 100/100 installed");
    char total[32];
    // The total in MB with one decimal place, as the download events print it: the byte size
    // divided by 1048576.
    std::snprintf(total, sizeof total, "%.1f", static_cast<double>(archive.size()) / 1048576.0);
    const std::regex download(std::string(R"(java (\d+)/100 \d+\.\d / )") + total + " MB");
    int last = -1;
    // Every event between the first and the last two is a download event, with a percentage that
    // never goes down and stays at most 90.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(events[i], m, download)) << events[i];
        EXPECT_GE(std::stoi(m[1]), last);
        EXPECT_LE(std::stoi(m[1]), 90);
        last = std::stoi(m[1]);
    }
    // Eight chunks 40 ms apart give at least two download events, but the throttle allows no more
    // than four.
    EXPECT_GE(events.size(), 5u);       // the download lasted past one progress interval
    EXPECT_LE(events.size(), 3u + 4u);  // and was throttled

    // On the second call the runtime is already in place, so no request is made and a single
    // "ready" event is reported.
    server.clear_log();
    auto again = ensure();
    EXPECT_EQ(again.answer(), "ok " + json(java.string()).dump());
    EXPECT_EQ(progress_lines(again), (std::vector<std::string>{"java 1/1 ready"}));
    EXPECT_EQ(server.total_requests(), 0u);
}

// With a size of 0 in the answer, download events show a fixed 50/100 and megabytes without a
// total.
TEST_F(EnsureJava, UnknownSizeReportsMegabytesOnly) {
    const std::string archive = runtime_archive();
    publish_runtime(server, archive, slow(archive, 6, 50));
    auto outcome = ensure();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.answer();
    auto events = progress_lines(outcome);
    ASSERT_GE(events.size(), 4u);
    for (std::size_t i = 1; i + 2 < events.size(); ++i)
        EXPECT_TRUE(std::regex_match(events[i], std::regex(R"(java 50/100 \d+\.\d MB)"))) << events[i];
}

TEST_F(EnsureJava, FailuresKeepTheRuntimeFolderClean) {
    const std::string good = runtime_archive();
    const std::string no_java = runtime_archive({.with_java = false});
    const std::string cannot_run = runtime_archive({.java_mode = 0644});
    // A runtime whose archive matches its checksum but has one damaged header inside.
    std::string damaged_tar = test::make_tar(runtime_items());
    // The entry's name opens its header, so this offset is the start of that header.
    const auto header = damaged_tar.find("jdk-17.0.20.1+1-jre/release");
    ASSERT_NE(header, std::string::npos);
    damaged_tar[header + 148] = 'x';  // the header's checksum field
    const std::string damaged = test::gzip_bytes(damaged_tar);
    const std::string link = server.url(kArchivePath);
    // The runtime folder named in the error for a java that is missing or cannot run.
    const std::string runtime = (root() / "jdk/17").string();
    struct Case {
        const char* what;
        Reply answer;
        Reply archive;
        std::string error;
        // True only for the extraction failures, which leave the downloaded archive in .temp.
        bool archive_left = false;
    } cases[] = {
        {"empty answer", Reply::json("[]"), Reply::status_only(500), "No Java 17 JRE found for linux/x64"},
        {"not an array", Reply::json(R"({"errorMessage":"x"})"), Reply::status_only(500),
         "Failed to parse Adoptium response: invalid type: map, expected a sequence"},
        {"error status", Reply::json("[]", 500), Reply::status_only(500),
         "Failed to query Adoptium API: HTTP 500 Internal Server Error"},
        {"link a number", Reply::json(R"([{"binary":{"package":{"link":5}}}])"), Reply::status_only(500),
         "Missing download URL in Adoptium response"},
        {"no package", Reply::json(R"([{"binary":{}}])"), Reply::status_only(500),
         "Missing download URL in Adoptium response"},
        {"archive gone", Reply::json(adoptium_answer(link, platform::sha256_hex(good), 0).dump()),
         Reply::text("gone", 404), "Failed to download Java: HTTP 404 Not Found"},
        {"checksum differs", Reply::json(adoptium_answer(link, std::string(64, 'a'), 0).dump()), Reply::bytes(good),
         "Java archive checksum mismatch: expected " + std::string(64, 'a') + ", got " + platform::sha256_hex(good)},
        {"no checksum", Reply::json([&] {
             auto a = adoptium_answer(link, "", 0);
             a[0]["binary"]["package"].erase("checksum");
             return a.dump();
         }()),
         Reply::bytes(good), "Java archive checksum missing from the Adoptium response"},
        // An empty or blank checksum checks nothing: refused like a missing one.
        {"empty checksum", Reply::json(adoptium_answer(link, "", 0).dump()), Reply::bytes(good),
         "Java archive checksum missing from the Adoptium response"},
        {"blank checksum", Reply::json(adoptium_answer(link, " \t ", 0).dump()), Reply::bytes(good),
         "Java archive checksum missing from the Adoptium response"},
        {"no java inside", Reply::json(adoptium_answer(link, platform::sha256_hex(no_java), 0).dump()),
         Reply::bytes(no_java), "Java executable not found after extraction in " + runtime},
        {"java cannot run", Reply::json(adoptium_answer(link, platform::sha256_hex(cannot_run), 0).dump()),
         Reply::bytes(cannot_run), "Java executable not found after extraction in " + runtime},
        {"damaged header", Reply::json(adoptium_answer(link, platform::sha256_hex(damaged), 0).dump()),
         Reply::bytes(damaged), "Failed to extract tar.gz: Damaged tar archive", true},
        {"damaged archive", Reply::json(adoptium_answer(link, platform::sha256_hex("junk bytes"), 0).dump()),
         Reply::bytes("junk bytes"), "Failed to extract tar.gz: Unrecognized archive format", true},
    };
    for (auto& c : cases) {
        // Each case starts from an empty installation folder, so leftovers from one case cannot
        // hide another's.
        fs::remove_all(root());
        fs::create_directories(root());
        server.on(kQueryPath, c.answer);
        server.on(kArchivePath, c.archive);
        auto outcome = ensure();
        EXPECT_EQ(outcome.answer(), "err " + c.error) << c.what;
        EXPECT_EQ(fs::exists(root() / ".temp/java-17.tar.gz"), c.archive_left) << c.what;
        // Whatever fails, jdk/17 must not exist, so a later call cannot take a partial runtime for
        // a finished one.
        EXPECT_FALSE(fs::exists(root() / "jdk/17")) << c.what;  // nothing half-done to pass for a runtime
        EXPECT_THAT(runtime_folders(root()), ::testing::IsEmpty()) << c.what;
    }
}

// An existing jdk/17 whose java has no executable bits is replaced by a fresh install, and its old
// folder is removed.
TEST_F(EnsureJava, ARuntimeWhoseJavaCannotRunIsReplaced) {
    // Left by an earlier unpacking: a java without its executable bits, and a file of its own.
    test::write_file((root() / "jdk/17/old-jre/bin/java").string(), "#!/bin/sh\nexit 3\n");
    test::write_file((root() / "jdk/17/old-jre/lib/modules").string(), "79 of 2048");
    const std::string archive = runtime_archive();
    publish_runtime(server, archive, Reply::bytes(archive));
    auto outcome = ensure();
    const fs::path java = root() / "jdk/17/jdk-17.0.20.1+1-jre/bin/java";
    ASSERT_EQ(outcome.answer(), "ok " + json(java.string()).dump());
    EXPECT_EQ(progress_lines(outcome).back(), "java 100/100 installed");
    EXPECT_EQ(test::names_in(root() / "jdk/17"), std::vector<std::string>{"jdk-17.0.20.1+1-jre"});
    EXPECT_EQ(runtime_folders(root()), std::vector<std::string>{"17"});
}

// The path is cut so that "/.temp/java-17.tar.gz", 21 characters, still fits: 4070 + 21 gives
// 4091, while the temporary file's longer name does not fit.
TEST_F(EnsureJava, ATemporaryArchiveThatCannotBeMadeSaysSo) {
    // An installation folder so deep that `.temp` and the archive's own name still fit, but no
    // longer name beside it (as a temporary file's) does.
    constexpr std::size_t kDepth = 4070;
    fs::path deep = root();
    while (deep.string().size() + 201 < kDepth) deep /= std::string(200, 'd');
    // The last component pads the path to exactly 4070; the "- 1" leaves room for its separator,
    // so a path of 4000 characters gains a 69-character name.
    deep /= std::string(kDepth - deep.string().size() - 1, 'e');
    ASSERT_EQ(deep.string().size(), kDepth);
    fs::create_directories(deep);
    const std::string archive = runtime_archive();
    publish_runtime(server, archive, Reply::bytes(archive));
    auto outcome = test::call_command(shell, "ensure_java", {{"javaMajor", 17}, {"installPath", deep.string()}});
    EXPECT_EQ(outcome.answer(), "err Failed to create temp file: File name too long");
}

// Names in the wrong case, a symlink, a folder such as java.d, and a file without the exec bit are
// all passed over; a missing root gives no result.
TEST(FindJavaExecutable, OnlyARegularFileWithTheExactName) {
    test::TempDir dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "a/bin");
    fs::create_directories(root / "b/bin");
    test::write_file((root / "a/bin/JAVA").string(), "x");
    fs::create_symlink(root / "a/bin/JAVA", root / "a/bin/java");
    fs::create_directories(root / "a/bin/java.d");
    EXPECT_FALSE(commands::find_java_executable(root, "java").has_value());
    test::write_file((root / "b/bin/java").string(), "x");
    EXPECT_FALSE(commands::find_java_executable(root, "java").has_value());  // not executable
    fs::permissions(root / "b/bin/java", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(commands::find_java_executable(root, "java"), root / "b/bin/java");
    EXPECT_FALSE(commands::find_java_executable(root / "missing", "java").has_value());
}

// ensure_java in processes of its own.
class EnsureJavaInvoke : public ::testing::Test {
protected:
    test::FakeHttpServer server;
    test::TempDir dir;
    // The child gets the service URL through its environment, not through setenv in this process.
    const std::map<std::string, std::string> env{{"OSTREL_ADOPTIUM_API_URL", server.base_url()}};
    const std::string args = json{{"javaMajor", 17}, {"installPath", dir.path()}}.dump();
};

// The disk takes no file past 4 MiB, so the unpacking dies (SIGXFSZ) inside lib/modules, after
// bin/java: nothing of it may pass for a runtime, and the next call installs a whole one.
TEST_F(EnsureJavaInvoke, AnUnpackingCutShortLeavesNoRuntime) {
    // 16 MiB of modules against a 4 MiB file-size limit, so the write into lib/modules raises
    // SIGXFSZ and the child exits with 128 plus the signal number.
    const std::string modules(std::size_t{16} << 20, '\0');
    const std::string archive = runtime_archive({.modules = modules});
    publish_runtime(server, archive, Reply::bytes(archive));

    test::InvokeChild cut({"ensure_java", args}, {.env = env, .file_size_limit = std::uint64_t{4} << 20});
    auto killed = cut.wait();
    ASSERT_EQ(killed.exit_code, 128 + SIGXFSZ) << killed.out;
    // The output shows extraction had started, so the kill happened during the unpacking and not
    // during the download.
    EXPECT_NE(killed.out.find("extracting"), std::string::npos) << killed.out;
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "jdk/17"));

    // Run again without a limit: it must install a whole runtime, not stop at the remains of the
    // cut one.
    auto again = test::run_invoke({"ensure_java", args}, env);
    ASSERT_EQ(again.exit_code, 0) << again.out;
    EXPECT_NE(again.out.find("installed"), std::string::npos) << again.out;
    EXPECT_EQ(fs::file_size(fs::path(dir.path()) / "jdk/17/jdk-17.0.20.1+1-jre/lib/modules"), modules.size());
    EXPECT_EQ(runtime_folders(dir.path()), std::vector<std::string>{"17"});  // the cut one's leftovers are gone
}

// Two processes install the same runtime at once; both report the same java, and one complete
// runtime remains, with no leftover downloads.
TEST_F(EnsureJavaInvoke, TwoCallsAtOnceBothEndWithTheWholeRuntime) {
    const std::string modules(std::size_t{4} << 20, '\0');
    const std::string archive = runtime_archive({.modules = modules});
    publish_runtime(server, archive, slow(archive, 6, 50));
    const std::string java = dir.path() + "/jdk/17/jdk-17.0.20.1+1-jre/bin/java";

    test::InvokeOutput first, second;
    // The threads only serve to run both child processes at the same time.
    std::thread a([&] { first = test::run_invoke({"ensure_java", args}, env); });
    std::thread b([&] { second = test::run_invoke({"ensure_java", args}, env); });
    a.join();
    b.join();
    for (const auto* out : {&first, &second}) {
        ASSERT_EQ(out->exit_code, 0) << out->out;
        EXPECT_EQ(out->lines.back(), "ok " + json(java).dump());
    }
    EXPECT_EQ(fs::file_size(dir.path() + "/jdk/17/jdk-17.0.20.1+1-jre/lib/modules"), modules.size());
    EXPECT_EQ(runtime_folders(dir.path()), std::vector<std::string>{"17"});
    EXPECT_THAT(downloads_left(dir.path()), ::testing::IsEmpty());
}

// Through the invoke entry point, progress events appear as "event mc-install-progress" lines and
// the result appears as the last line.
TEST_F(EnsureJavaInvoke, RunsThroughOstrelInvoke) {
    const std::string archive = runtime_archive();
    publish_runtime(server, archive, Reply::bytes(archive), archive.size());
    auto out = test::run_invoke({"ensure_java", args}, env);
    ASSERT_EQ(out.exit_code, 0) << out.out;
    EXPECT_EQ(out.lines.front(), R"(event mc-install-progress {"stage":"java","current":0,"total":100,"detail":"querying_api"})");
    EXPECT_EQ(out.lines.back(), "ok " + json(dir.path() + "/jdk/17/jdk-17.0.20.1+1-jre/bin/java").dump());
}

}  // namespace
}  // namespace ostrel
