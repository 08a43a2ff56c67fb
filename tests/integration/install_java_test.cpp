// Java runtimes from a local Adoptium-shaped service.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/install.hpp"
#include "commands/java.hpp"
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

const std::string kQueryPath = "/v3/assets/latest/17/hotspot";
const std::string kArchivePath = "/binaries/OpenJDK17U-jre_x64_linux_hotspot.tar.gz";

// The answer of /v3/assets/latest for the real release's Linux x64 JRE, its package moved here.
json adoptium_answer(const std::string& link, const std::string& checksum, std::uint64_t size) {
    std::ifstream in(std::string(OSTREL_REAL_FIXTURES) + "/adoptium/feature_releases-17-ga-jre.prism-meta.json");
    auto releases = json::parse(in);
    const auto& release = releases.at(0);
    json binary;
    for (const auto& b : release["binaries"])
        if (b["os"] == "linux" && b["architecture"] == "x64" && b["image_type"] == "jre") binary = b;
    binary["package"]["link"] = link;
    binary["package"]["checksum"] = checksum;
    binary["package"]["size"] = size;
    return json::array({{{"binary", binary},
                         {"release_link", release["release_link"]},
                         {"release_name", release["release_name"]},
                         {"vendor", release["vendor"]},
                         {"version", release["version_data"]}}});
}

std::string runtime_archive(bool with_java = true) {
    std::vector<ArchiveItem> items{{"jdk-17.0.20.1+1-jre/", "", 0755, ArchiveItem::Kind::Folder},
                                   {"jdk-17.0.20.1+1-jre/release", "JAVA_VERSION=\"17.0.20.1\"\n"},
                                   {"jdk-17.0.20.1+1-jre/lib/modules", test::filler(3, 200000)},
                                   {"jdk-17.0.20.1+1-jre/legal/java.base/LICENSE", "license"},
                                   {"jdk-17.0.20.1+1-jre/legal/java.xml/LICENSE", "../java.base/LICENSE", 0777,
                                    ArchiveItem::Kind::Symlink}};
    if (with_java) items.push_back({"jdk-17.0.20.1+1-jre/bin/java", "#!/bin/sh\nexit 7\n", 0755});
    return test::make_tar_gz(items);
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
    test::CallOutcome ensure(std::uint32_t major = 17) {
        return test::call_command(shell, "ensure_java", {{"javaMajor", major}, {"installPath", dir.path()}});
    }
    fs::path root() const { return dir.path(); }

    test::FakeHttpServer server;
    test::TempDir dir;
    std::shared_ptr<platform::HeadlessShell> shell;
};

TEST_F(EnsureJava, DownloadsChecksUnpacksAndFindsARunnableJava) {
    const std::string archive = runtime_archive();
    server.on(kQueryPath, Reply::json(adoptium_answer(server.url(kArchivePath), platform::sha256_hex(archive), archive.size()).dump()));
    server.on(kArchivePath, slow(archive, 8, 40));

    auto outcome = ensure();
    const fs::path java = root() / "jdk/17/jdk-17.0.20.1+1-jre/bin/java";
    ASSERT_EQ(outcome.answer(), "ok " + json(java.string()).dump());
    auto query = server.last_request(kQueryPath);
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->query, "architecture=x64&image_type=jre&os=linux&vendor=eclipse");

    int status = std::system((java.string() + " --version").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);  // the archive's executable bit survived
    EXPECT_TRUE(fs::is_symlink(root() / "jdk/17/jdk-17.0.20.1+1-jre/legal/java.xml/LICENSE"));
    EXPECT_TRUE(test::names_in(root() / ".temp").empty());

    auto events = progress_lines(outcome);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), "java 0/100 querying_api");
    EXPECT_EQ(events[events.size() - 2], "java 92/100 extracting");
    EXPECT_EQ(events.back(), "java 100/100 installed");
    char total[32];
    std::snprintf(total, sizeof total, "%.1f", static_cast<double>(archive.size()) / 1048576.0);
    const std::regex download(std::string(R"(java (\d+)/100 \d+\.\d / )") + total + " MB");
    int last = -1;
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(events[i], m, download)) << events[i];
        EXPECT_GE(std::stoi(m[1]), last);
        EXPECT_LE(std::stoi(m[1]), 90);
        last = std::stoi(m[1]);
    }
    EXPECT_GE(events.size(), 5u);       // the download lasted past one progress interval
    EXPECT_LE(events.size(), 3u + 4u);  // and was throttled

    server.clear_log();
    auto again = ensure();
    EXPECT_EQ(again.answer(), "ok " + json(java.string()).dump());
    EXPECT_EQ(progress_lines(again), (std::vector<std::string>{"java 1/1 ready"}));
    EXPECT_EQ(server.total_requests(), 0u);
}

TEST_F(EnsureJava, UnknownSizeReportsMegabytesOnly) {
    const std::string archive = runtime_archive();
    server.on(kQueryPath, Reply::json(adoptium_answer(server.url(kArchivePath), platform::sha256_hex(archive), 0).dump()));
    server.on(kArchivePath, slow(archive, 6, 50));
    auto outcome = ensure();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.answer();
    auto events = progress_lines(outcome);
    ASSERT_GE(events.size(), 4u);
    for (std::size_t i = 1; i + 2 < events.size(); ++i)
        EXPECT_TRUE(std::regex_match(events[i], std::regex(R"(java 50/100 \d+\.\d MB)"))) << events[i];
}

TEST_F(EnsureJava, FailuresKeepTheRuntimeFolderClean) {
    const std::string good = runtime_archive();
    const std::string no_java = runtime_archive(false);
    const std::string link = server.url(kArchivePath);
    const std::string runtime = (root() / "jdk/17").string();
    struct Case {
        const char* what;
        Reply answer;
        Reply archive;
        std::string error;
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
        {"no java inside", Reply::json(adoptium_answer(link, platform::sha256_hex(no_java), 0).dump()),
         Reply::bytes(no_java), "Java executable not found after extraction in " + runtime},
        {"damaged archive", Reply::json(adoptium_answer(link, platform::sha256_hex("junk bytes"), 0).dump()),
         Reply::bytes("junk bytes"), "Failed to extract tar.gz: Unrecognized archive format", true},
    };
    for (auto& c : cases) {
        fs::remove_all(root());
        fs::create_directories(root());
        server.on(kQueryPath, c.answer);
        server.on(kArchivePath, c.archive);
        auto outcome = ensure();
        EXPECT_EQ(outcome.answer(), "err " + c.error) << c.what;
        EXPECT_EQ(fs::exists(root() / ".temp/java-17.tar.gz"), c.archive_left) << c.what;
        if (!c.error.starts_with("Java executable not found")) {
            EXPECT_FALSE(fs::exists(root() / "jdk/17/jdk-17.0.20.1+1-jre")) << c.what;
        }
    }
}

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
    EXPECT_EQ(commands::find_java_executable(root, "java"), root / "b/bin/java");
    EXPECT_FALSE(commands::find_java_executable(root / "missing", "java").has_value());
}

TEST(EnsureJavaInvoke, RunsThroughOstrelInvoke) {
    test::FakeHttpServer server;
    test::TempDir dir;
    const std::string archive = runtime_archive();
    server.on(kQueryPath, Reply::json(adoptium_answer(server.url(kArchivePath), platform::sha256_hex(archive), archive.size()).dump()));
    server.on(kArchivePath, Reply::bytes(archive));
    auto out = test::run_invoke({"ensure_java", json{{"javaMajor", 17}, {"installPath", dir.path()}}.dump()},
                                {{"OSTREL_ADOPTIUM_API_URL", server.base_url()}});
    ASSERT_EQ(out.exit_code, 0) << out.out;
    EXPECT_EQ(out.lines.front(), R"(event mc-install-progress {"stage":"java","current":0,"total":100,"detail":"querying_api"})");
    EXPECT_EQ(out.lines.back(), "ok " + json(dir.path() + "/jdk/17/jdk-17.0.20.1+1-jre/bin/java").dump());
}

}  // namespace
}  // namespace ostrel
