// start_download against a local server: events per piece, the announced total, error pages
// saved, cut-off bodies, and the destination's folders and file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"

using namespace ostrel::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kGap{30};  // lets each chunk arrive as its own piece

json args(const std::string& url, const std::string& dest, const std::string& game = "sky") {
    return {{"gameId", game}, {"url", url}, {"dest", dest}};
}

// Builds the expected event: its name and the exact payload text, keys in a fixed order; the game
// id is inserted verbatim, so callers pass it already JSON-escaped.
std::pair<std::string, std::string> progress(std::uint64_t downloaded, std::uint64_t total,
                                             const std::string& game = "sky") {
    return {"download-progress", R"({"game_id":")" + game + R"(","downloaded":)" + std::to_string(downloaded) +
                                     R"(,"total":)" + std::to_string(total) + "}"};
}

using Events = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// Chunked bodies announce no length, so total is 0 and downloaded adds up: 3, then 3+2=5, then
// 5+5=10; a game id with quotes checks escaping.
TEST(StartDownload, ChunkedBodyGivesOneEventPerPieceWithTotalZero) {
    FakeHttpServer server;
    TempDir dir;
    server.on("/f", Reply::chunked({"abc", "de", "fghij"}).with_chunk_delay(kGap));
    // Three missing parent folders must be created on success.
    auto dest = dir.path() + "/a/b/c/file.bin";
    auto out = call_command("start_download", args(server.url("/f"), dest, "g \"1\""));
    EXPECT_EQ(out.answer(), "ok null");
    EXPECT_EQ(read_file(dest), "abcdefghij");
    EXPECT_EQ(out.events, (Events{progress(3, 0, "g \\\"1\\\""), progress(5, 0, "g \\\"1\\\""),
                                  progress(10, 0, "g \\\"1\\\"")}));
}

// An error answer is no file: it fails with its status and writes nothing, and a file already
// at the destination stays as it was.
TEST(StartDownload, ErrorAnswerFailsAndWritesNothing) {
    FakeHttpServer server;
    TempDir dir;
    std::string page = "<html><body>Not here</body></html>";
    server.on("/missing", Reply::text(page, 404).with_content_type("text/html"));
    server.on("/broken", Reply::text(page, 500).with_content_type("text/html"));
    server.on("/replaced", Reply::text("new content"));
    auto dest = dir.path() + "/page.html";
    write_file(dest, std::string(1000, 'x'));
    for (auto [path, error] : {std::pair{"/missing", "HTTP 404 Not Found"}, {"/broken", "HTTP 500 Internal Server Error"}}) {
        auto out = call_command("start_download", args(server.url(path), dest));
        EXPECT_EQ(out.answer(), std::string("err ") + error);
        EXPECT_TRUE(out.events.empty());
        EXPECT_EQ(read_file(dest), std::string(1000, 'x'));
        // A failed download onto a new path must not leave behind the folders it would have
        // created.
        auto fresh = call_command("start_download", args(server.url(path), dir.path() + "/sub/new.html"));
        EXPECT_EQ(fresh.answer(), std::string("err ") + error);
        EXPECT_FALSE(fs::exists(dir.path() + "/sub"));
    }
    // Only the original file remains, so no partial or temporary file is left after the error
    // answers.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"page.html"});
    // A good answer replaces the file whole.
    auto out = call_command("start_download", args(server.url("/replaced"), dest));
    EXPECT_EQ(out.answer(), "ok null");
    EXPECT_EQ(read_file(dest), "new content");
    // With Content-Length known, total is 11 and the small body arrives as a single event.
    EXPECT_EQ(out.events, (Events{progress(11, 11)}));
}

TEST(StartDownload, LargeBodyCountsEveryByte) {
    FakeHttpServer server;
    TempDir dir;
    // The length is not a whole number of MiB, and the varied byte pattern makes any lost or
    // reordered byte change the content.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
    server.on("/big", Reply::bytes(body));
    auto dest = dir.path() + "/big.bin";
    auto out = call_command("start_download", args(server.url("/big"), dest));
    EXPECT_EQ(out.answer(), "ok null");
    EXPECT_EQ(read_file(dest), body);
    // More than one event shows progress is reported while reading; each must grow strictly, and
    // total is the announced length.
    ASSERT_GT(out.events.size(), 1u);
    std::uint64_t last = 0;
    for (const auto& [name, payload] : out.events) {
        auto p = json::parse(payload);
        EXPECT_GT(p["downloaded"].get<std::uint64_t>(), last);
        EXPECT_EQ(p["total"], body.size());
        last = p["downloaded"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, body.size());
}

TEST(StartDownload, EmptyBodyGivesEmptyFileAndNoEvent) {
    FakeHttpServer server;
    TempDir dir;
    // A 204 with no body and a 200 with an empty body must both create an empty file, along with
    // its missing parent folder.
    server.on("/empty", Reply::status_only(204));
    server.on("/zero", Reply::bytes(""));
    for (std::string path : {"/empty", "/zero"}) {
        auto dest = dir.path() + "/sub" + path;
        auto out = call_command("start_download", args(server.url(path), dest));
        EXPECT_EQ(out.answer(), "ok null") << path;
        EXPECT_TRUE(fs::exists(dest)) << path;
        EXPECT_EQ(fs::file_size(dest), 0u) << path;
        EXPECT_TRUE(out.events.empty()) << path;
    }
}

// Events go out while bytes arrive; a body that breaks off then fails and leaves the
// destination as it was (absent, or the earlier complete file).
TEST(StartDownload, CutOffBodyLeavesTheDestinationAsItWas) {
    FakeHttpServer server;
    TempDir dir;
    server.on("/cut", Reply::chunked_cut({"first-", "second-", "third"}).with_chunk_delay(kGap));
    // Announces 5000 bytes but sends only a few before the connection ends.
    server.on("/short", Reply::truncated("only this", 5000));
    write_file(dir.path() + "/short", "complete old file");
    for (std::string path : {"/cut", "/short"}) {
        auto dest = dir.path() + path;
        auto out = call_command("start_download", args(server.url(path), dest));
        EXPECT_EQ(out.answer(), "err error decoding response body") << path;
        ASSERT_FALSE(out.events.empty()) << path;
        EXPECT_GT(json::parse(out.events.back().second)["downloaded"].get<std::uint64_t>(), 0u);
    }
    EXPECT_FALSE(fs::exists(dir.path() + "/cut"));
    EXPECT_EQ(read_file(dir.path() + "/short"), "complete old file");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"short"});
}

TEST(StartDownload, RequestFailuresTouchNothing) {
    TempDir dir;
    RefusedPort refused_port;
    std::string refused = refused_port.url("/f");
    struct Case {
        std::string url, error;
    };
    // An empty URL and a file URL fail before sending (builder errors); the refused port fails
    // while sending; none of them creates a folder.
    for (const auto& c : std::vector<Case>{{"", "builder error"},
                                           {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
                                           {refused, "error sending request for url (" + refused + ")"}}) {
        auto out = call_command("start_download", args(c.url, dir.path() + "/new/file"));
        EXPECT_EQ(out.answer(), "err " + c.error);
        EXPECT_FALSE(fs::exists(dir.path() + "/new")) << c.url;
        EXPECT_TRUE(out.events.empty());
    }
}

TEST(StartDownload, FileSystemFailuresAfterTheRequest) {
    FakeHttpServer server;
    TempDir dir;
    server.on("/f", Reply::bytes("data"));
    write_file(dir.path() + "/plain", "x");

    // Empty destination: the request goes out, then the file cannot be made.
    auto out = call_command("start_download", args(server.url("/f"), ""));
    EXPECT_EQ(out.answer(), "err No such file or directory");
    EXPECT_EQ(server.request_count("/f"), 1u);

    // A folder on the way is a file.
    out = call_command("start_download", args(server.url("/f"), dir.path() + "/plain/sub/file"));
    EXPECT_EQ(out.answer(), "err Not a directory");

    // The destination is a folder.
    out = call_command("start_download", args(server.url("/f"), dir.path()));
    EXPECT_EQ(out.answer(), "err Is a directory");
    // No progress event goes out when the destination cannot be opened.
    EXPECT_TRUE(out.events.empty());
}

TEST(StartDownload, BareFileNameLandsInTheCurrentFolder) {
    FakeHttpServer server;
    TempDir dir;
    server.on("/f", Reply::bytes("here"));
    auto before = fs::current_path();
    // The working folder is process-wide, so it is restored straight after the call and before any
    // assertion.
    fs::current_path(dir.path());
    auto out = call_command("start_download", args(server.url("/f"), "bare.txt"));
    fs::current_path(before);
    EXPECT_EQ(out.answer(), "ok null");
    EXPECT_EQ(read_file(dir.path() + "/bare.txt"), "here");
}

TEST(StartDownload, ThroughInvoke) {
    FakeHttpServer server;
    TempDir dir;
    server.on("/f", Reply::chunked({"12", "345"}).with_chunk_delay(kGap));
    auto dest = dir.path() + "/x/y.bin";
    // Through the invoke tool, each event is printed as "event <name> <payload>" ahead of the
    // final answer.
    auto ok = run_invoke({"start_download", args(server.url("/f"), dest).dump()});
    EXPECT_EQ(ok.out, "event download-progress {\"game_id\":\"sky\",\"downloaded\":2,\"total\":0}\n"
                      "event download-progress {\"game_id\":\"sky\",\"downloaded\":5,\"total\":0}\n"
                      "ok null\n");
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(read_file(dest), "12345");

    // The arguments are a valid object, so a wrong field type is a command failure with exit 1,
    // not the usage exit 2.
    auto err = run_invoke({"start_download", R"({"gameId":"sky","url":5,"dest":"x"})"});
    EXPECT_EQ(err.out, "err invalid args `url` for command `start_download`: invalid type: integer `5`, expected a "
                       "string\n");
    EXPECT_EQ(err.exit_code, 1);
}
