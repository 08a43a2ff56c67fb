// The installation's download helper and queue.
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/install/install.hpp"
#include "platform/crypto.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"
#include "support/poll.hpp"

namespace ostrel::commands {
namespace {

namespace fs = std::filesystem;
using test::Reply;

// Turns a result into a string so that EXPECT_EQ compares successes and failures alike; an
// unexpected success then shows up as a mismatch against "(success)".
std::string error_of(const std::expected<void, std::string>& r) { return r ? "(success)" : r.error(); }

// Tuning with pauses of 5 and 10 ms, so that the repeated requests below (three to /cut) finish
// quickly.
InstallTuning fast() {
    InstallTuning t;
    t.pauses = {std::chrono::milliseconds(5), std::chrono::milliseconds(10)};
    return t;
}

// Checks one success and four failures of download_file, then lists the folder at the end to show
// which files each outcome leaves behind.
TEST(DownloadFile, OutcomesAndWhatTheyLeave) {
    test::FakeHttpServer server;
    test::TempDir dir;
    const fs::path root = dir.path();
    // Three answers: an empty body, a body of "half" that declares 100 bytes and breaks off, and
    // an HTML error page with status 404.
    server.on("/empty", Reply::bytes(""));
    server.on("/cut", Reply::truncated("half", 100));
    server.on("/page", Reply::text("<html>missing</html>", 404));
    // keep.jar holds old content so a failed download can be shown to leave it alone; "file" is a
    // plain file, so no folder can be made beneath it.
    test::write_file((root / "keep.jar").string(), "previous");
    test::write_file((root / "file").string(), "a file, not a folder");

    // The missing folders deep/er are created, and an empty body still counts as a valid zero-byte
    // file.
    EXPECT_TRUE(download_file(fast(), {server.url("/empty"), root / "deep/er/empty.jar", std::nullopt}));
    EXPECT_EQ(test::read_file((root / "deep/er/empty.jar").string()), "");

    // A body that breaks off is asked three times and leaves the old file as it was.
    auto cut = download_file(fast(), {server.url("/cut"), root / "keep.jar", std::nullopt});
    EXPECT_EQ(error_of(cut), "error decoding response body for url (" + server.url("/cut") + ")");
    EXPECT_EQ(server.request_count("/cut"), 3u);
    EXPECT_EQ(test::read_file((root / "keep.jar").string()), "previous");

    // An error page is not a file; a 404 is not asked again.
    auto page = download_file(fast(), {server.url("/page"), root / "page.jar", std::nullopt});
    EXPECT_EQ(error_of(page), "HTTP 404 Not Found for url (" + server.url("/page") + ")");
    EXPECT_EQ(server.request_count("/page"), 1u);
    EXPECT_FALSE(fs::exists(root / "page.jar"));

    // A folder that cannot be made fails before any request.
    server.clear_log();
    auto folder = download_file(fast(), {server.url("/empty"), root / "file/sub/x.jar", std::nullopt});
    EXPECT_EQ(error_of(folder), (root / "file/sub").string() + ": Not a directory");
    EXPECT_EQ(server.total_requests(), 0u);

    // A port where nobody listens, so the connection is refused before any HTTP exchange takes
    // place.
    test::RefusedPort refused_port;
    const std::string nobody = refused_port.url("/x");
    auto refused = download_file(fast(), {nobody, root / "x.jar", std::nullopt});
    EXPECT_EQ(error_of(refused), "error sending request for url (" + nobody + ")");

    // Only the successful download and the files written beforehand remain: no page.jar, no x.jar
    // and no partial file from the cut body.
    EXPECT_THAT(test::names_in(root), ::testing::ElementsAre("deep", "file", "keep.jar"));
}

// Runs 40 downloads with at most 16 at once; item 7 fails with 404 and item 30 fails with 410
// after every other answer is in, so the error returned is the failure that finished first.
TEST(DownloadQueue, EventsCountSuccessesAndTheFirstFailureWins) {
    test::FakeHttpServer server;
    test::TempDir dir;
    auto shell = std::make_shared<platform::HeadlessShell>();
    set_install_tuning(shell, fast());
    std::vector<DownloadItem> items;
    for (int i = 0; i < 40; ++i) {
        const std::string path = "/lib/" + std::to_string(i);
        if (i == 7) {
            server.on(path, Reply::text("nope", 404));
        } else if (i == 30) {
            // Answers last, once every other request has had its answer, so the 404 above is the
            // first failure to finish.
            server.on(path, [&server](const test::RecordedRequest&) {
                // This holds only once all 40 requests have arrived and this one is the last in
                // flight, so the queue must keep sending after the 404 for the wait to end.
                test::eventually([&] { return server.total_requests() == 40 && server.in_flight() == 1; },
                                 std::chrono::seconds(60));
                return Reply::text("nope", 410);
            });
        } else {
            server.on(path, Reply::bytes("lib " + std::to_string(i)));
        }
        // Each item expects the SHA-1 of its own body, so every item that answers with bytes
        // passes the digest check.
        items.push_back({server.url(path), fs::path(dir.path()) / "libs" / (std::to_string(i) + ".jar"),
                         platform::sha1_hex("lib " + std::to_string(i))});
    }
    auto result = download_queue(shell, "libraries", items, 16, false);
    EXPECT_EQ(error_of(result), "HTTP 404 Not Found for url (" + server.url("/lib/7") + ")");
    auto events = shell->events();
    // 38 events: one for each success, which is 40 items minus the two failures.
    ASSERT_EQ(events.size(), 38u);
    for (std::size_t k = 0; k < events.size(); ++k) {
        const auto n = std::to_string(k + 1);
        // The current count rises 1, 2, … 38 in event order, while total stays at the item count
        // of 40.
        EXPECT_EQ(events[k].second, R"({"stage":"libraries","current":)" + n + R"(,"total":40,"detail":")" + n + "/40\"}");
    }
    // The limit of 16 passed to download_queue holds for the server's busiest moment.
    EXPECT_LE(server.max_in_flight(), 16u);

    // A throttled queue of one still reports its only success.
    auto one_shell = std::make_shared<platform::HeadlessShell>();
    // A limit of 32 against a single item; the final argument is true here, and the one success is
    // still reported.
    auto one = download_queue(one_shell, "assets", {items[0]}, 32, true);
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one_shell->events().size(), 1u);
    EXPECT_EQ(one_shell->events()[0].second, R"({"stage":"assets","current":1,"total":1,"detail":"1/1"})");
}

// Each kind of failure is returned with the message that names its own file or URL, even when a
// success runs beside it.
TEST(DownloadQueue, FailuresNameTheirFile) {
    test::FakeHttpServer server;
    test::TempDir dir;
    auto shell = std::make_shared<platform::HeadlessShell>();
    set_install_tuning(shell, fast());
    const fs::path root = dir.path();
    server.on("/good", Reply::bytes("good"));
    server.on("/tampered", Reply::bytes("not what was promised"));
    server.on("/cut", Reply::truncated("half", 100));
    // A file named "taken" stands where a folder is needed, so taken/sub cannot be created.
    test::write_file((root / "taken").string(), "a file where a folder should be");
    // Forty characters, the length of a SHA-1 hex digest, that the tampered body will not match.
    const std::string promised(40, 'a');
    struct Case {
        const char* what;
        DownloadItem item;
        std::string error;
    } cases[] = {
        {"digest", {server.url("/tampered"), root / "libs/t.jar", promised},
         "Hash mismatch for " + (root / "libs/t.jar").string() + ": expected " + promised + ", got " +
             platform::sha1_hex("not what was promised")},
        {"body", {server.url("/cut"), root / "libs/c.jar", std::nullopt},
         "error decoding response body for url (" + server.url("/cut") + ")"},
        {"folder", {server.url("/good"), root / "taken/sub/g.jar", std::nullopt},
         (root / "taken/sub").string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        // Behind a success, so the failure is one of many.
        auto result = download_queue(shell, "libraries", {{server.url("/good"), root / "libs/ok.jar", std::nullopt}, c.item},
                                     16, false);
        // The case's label is streamed so that a failing case names itself.
        EXPECT_EQ(error_of(result), c.error) << c.what;
    }
}

// Shows which single names and which relative paths are accepted below an installation folder.
TEST(InstallNames, PlainNamesAndPathsBelowAFolder) {
    // Dots are allowed inside or at the start of a name, as long as the name is not exactly "." or
    // "..".
    for (const char* ok : {"1.20.1", "fabric-loader-0.14.21-1.20.1", "a..b", ".hidden"}) {
        EXPECT_TRUE(check_plain_name("version id", ok).has_value()) << ok;
    }
    // Empty names, the dot names, and names holding a forward slash, a backslash or a colon are
    // refused, and the refusal quotes the name.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
        EXPECT_EQ(error_of(check_plain_name("version id", bad)), "Unsafe version id: \"" + std::string(bad) + "\"");
    }
    test::TempDir dir;
    const fs::path root = dir.path();
    struct Case {
        const char* relative;
        const char* joined;  // nullptr: refused
    } cases[] = {
        {"g/a/1/a-1.jar", "g/a/1/a-1.jar"}, {"./a.jar", "a.jar"},   {"a//b.jar", "a/b.jar"},
        {"a/./b.jar", "a/b.jar"},           {"../x.jar", nullptr},  {"a/../b.jar", nullptr},
        {"a\\..\\b.jar", nullptr},         {"/etc/x.jar", nullptr}, {"\\x.jar", nullptr},
        {"C:x.jar", nullptr},               {"", nullptr},          {".", nullptr},
    };
    for (const auto& c : cases) {
        auto r = path_below(root, "library path", c.relative);
        if (c.joined == nullptr) {
            EXPECT_FALSE(r.has_value()) << c.relative;
        } else {
            ASSERT_TRUE(r.has_value()) << c.relative;
            // Both sides are normalized, because the returned path may keep the "./" or "//" of
            // the input.
            EXPECT_EQ(r->lexically_normal(), (root / c.joined).lexically_normal()) << c.relative;
        }
    }
    // A link on disk that leads out of the folder is outside too.
    fs::create_symlink("/tmp", root / "out");
    EXPECT_FALSE(path_below(root, "library path", "out/x.jar").has_value());
}

}  // namespace
}  // namespace ostrel::commands
