// The client and the download commands against servers that misbehave: answers that stall at
// each stage, bodies that crawl, error answers where files belong, manifest paths in odd
// spellings, and a JSON body far larger than any real one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/http.hpp"
#include "platform/transfer.hpp"
#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/game_mirror.hpp"
#include "support/invoke.hpp"
#include "support/poll.hpp"

using namespace ostrel::test;
using namespace std::chrono_literals;
namespace http = ostrel::http;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using End = HostileServer::End;

namespace {

constexpr auto kStall = 300ms;
constexpr char kHead[] = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
constexpr char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Lowers the stall limit for the test's own requests, and gives it back afterwards.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = http::time_limits();
        http::set_time_limits({2000ms, kStall});
    }
    void TearDown() override { http::set_time_limits(saved_); }

private:
    http::TimeLimits saved_;
};

// A server that answers `head` and then one byte every 50 ms for as long as anyone listens (up to
// half a minute): always moving, never done.
std::vector<HostileServer::Step> trickle(const std::string& head, const std::string& byte = "x") {
    std::vector<HostileServer::Step> script{{head}};
    for (int i = 0; i < 600; ++i) script.push_back({byte, 1, 50ms});
    return script;
}

// A request that ran out of time failed with the text of its stage: in the body a broken body,
// before the head a request that could not be sent.
void expect_stage_failure(const std::expected<http::Response, http::Error>& r, bool in_body, const std::string& url) {
    ASSERT_FALSE(r);
    if (in_body) {
        EXPECT_EQ(r.error().kind, http::ErrorKind::Decode);
        EXPECT_EQ(r.error().text, "error decoding response body");
    } else {
        EXPECT_EQ(r.error().kind, http::ErrorKind::Send);
        EXPECT_EQ(r.error().text, "error sending request for url (" + url + ")");
    }
}

// How long `f` took.
template <class F>
Clock::duration timed(F&& f) {
    auto start = Clock::now();
    f();
    return Clock::now() - start;
}

http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

// A command, its arguments, and its answer as the invoke tool prints it.
struct CommandCase {
    std::string command;
    json args;
    std::string answer;
};

json sync_args(const std::string& api, const std::string& install) {
    return {{"apiBase", api}, {"gameId", "g"}, {"versionId", "v1"}, {"installPath", install}};
}

json manifest_entry(const std::string& path, const std::string& hash, const std::string& url) {
    return {{"path", path}, {"hash", hash}, {"size", 0}, {"url", url}};
}

}  // namespace

TEST_F(Hostile, EachStallEndsWithItsText) {
    struct Case {
        std::string name;
        std::vector<HostileServer::Step> script;
        bool in_body;  // the stall comes after the head
    };
    const std::vector<Case> cases = {
        {"accepts and never answers", {}, false},
        {"stops inside the head", {{"HTTP/1.1 200 OK\r\nContent-Le"}}, false},
        {"head, then nothing", {{kHead}}, true},
        {"stops inside the body", {{kHead}, {"abc"}}, true},
        {"stops between chunks", {{kChunkedHead}, {"3\r\nabc\r\n"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostileServer server(c.script, End::Hold);
        std::expected<http::Response, http::Error> r;
        auto took = timed([&] { r = http::fetch(get(server.url("/x"))); });
        expect_stage_failure(r, c.in_body, server.url("/x"));
        EXPECT_GE(took, kStall);
        EXPECT_LT(took, 20s);  // well under the default limit of a minute, however loaded the machine
    }
}

// A transfer that keeps moving is never cut, however long it takes in all.
TEST_F(Hostile, SlowButMovingIsNotCut) {
    // A head that arrives a byte at a time: no line is whole within the limit, yet bytes move.
    std::vector<HostileServer::Step> head_drip;
    for (char ch : std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Padding: 0123456789\r\n\r\n"))
        head_drip.push_back({std::string(1, ch), 1, 40ms});
    head_drip.push_back({"body"});
    HostileServer slow_head(head_drip);
    // Pauses of a fifth of the limit: a busy machine may stretch them a lot before one looks like a stall.
    std::vector<HostileServer::Step> drip{{"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", 1, 60ms}};
    for (int i = 0; i < 20; ++i) drip.push_back({"x", 1, 60ms});
    HostileServer slow_body(drip);

    auto head = http::fetch(get(slow_head.url("/")));
    ASSERT_TRUE(head) << head.error().text;
    EXPECT_EQ(head->body, "body");
    Clock::duration took{};
    auto body = [&] {
        std::expected<http::Response, http::Error> r;
        took = timed([&] { r = http::fetch(get(slow_body.url("/"))); });
        return r;
    }();
    ASSERT_TRUE(body) << body.error().text;
    EXPECT_EQ(body->body, std::string(20, 'x'));
    EXPECT_GT(took, 3 * kStall);
}

// Every command that fetches ends when its server stalls, with the text of the stage.
TEST_F(Hostile, CommandsEndOnAStall) {
    HostileServer silent({}, End::Hold);
    HostileServer stalls_in_body({{kHead}, {"abc"}}, End::Hold);
    FakeHttpServer service;
    TempDir dir;
    const std::string broken = "err error decoding response body";
    auto not_sent = [](const std::string& url) { return "err error sending request for url (" + url + ")"; };
    service.on("/api/versions/v1/manifest",
               Reply::json(json{{"files", json::array({manifest_entry("a.bin", "", stalls_in_body.url("/a"))})}}.dump()));

    const std::vector<CommandCase> cases = {
        {"fetch_games", {{"apiBase", silent.url("")}, {"lang", "en"}, {"r2PublicUrl", ""}}, not_sent(silent.url("/groups"))},
        {"fetch_games", {{"apiBase", stalls_in_body.url("")}, {"lang", "en"}, {"r2PublicUrl", ""}}, broken},
        {"start_download", {{"gameId", "g"}, {"url", stalls_in_body.url("/f")}, {"dest", dir.path() + "/f"}}, broken},
        {"sync_files", sync_args(silent.url(""), dir.path() + "/game"), not_sent(silent.url("/versions/v1/manifest"))},
        {"sync_files", sync_args(service.url("/api"), dir.path() + "/game"), broken},
        {"download_launcher_update", {{"url", silent.url("/u")}, {"fileSize", 0}, {"expectedHash", ""}},
         not_sent(silent.url("/u"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        CallOutcome out;
        auto took = timed([&] { out = call_command(c.command, c.args); });
        EXPECT_EQ(out.answer(), c.answer);
        EXPECT_LT(took, 20s);  // well under the default limit of a minute
    }
    // Nothing of a stalled body is left anywhere.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"game"});
    EXPECT_TRUE(names_in(dir.path() + "/game").empty());
}

// The limits hold in a separate process too (set there through the environment), and a stalled
// command no longer holds up the commands read after it.
TEST(HostileProcess, StalledCommandDoesNotHoldUpTheNextOne) {
    HostileServer silent({}, End::Hold);
    FakeHttpServer good;
    good.on("/groups", Reply::json("[]"));
    auto line = [](const std::string& base) {
        return "fetch_games " + json{{"apiBase", base}, {"lang", "en"}, {"r2PublicUrl", ""}}.dump() + "\n";
    };
    auto out = run_invoke({}, {{"OSTREL_HTTP_STALL_LIMIT_MS", "300"}}, line(silent.url("")) + line(good.url("")));
    ASSERT_EQ(out.lines.size(), 2u) << out.out;
    EXPECT_EQ(out.lines[0], "err error sending request for url (" + silent.url("/groups") + ")");
    EXPECT_EQ(out.lines[1], "ok []");
}

// A refused port stays refused while it is held: connections are refused, and no server, even
// one that asks for address reuse, can bind it meanwhile.
TEST(RefusedPort, RefusesAndCannotBeTaken) {
    RefusedPort refused;
    auto r = http::fetch(get(refused.url("/x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "error sending request for url (" + refused.url("/x") + ")");

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(refused.port()));
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(fd);
}

// "./game.jar", "mods//a.jar" and the like name the listed file: it is downloaded once, counted
// as present afterwards, and never deleted as unlisted.
TEST(HostileManifest, PathSpellingsSurviveASecondFullSync) {
    FakeHttpServer service;
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"./game.jar", "game.jar"},         {"mods//a.jar", "mods/a.jar"},    {"mods/./b.jar", "mods/b.jar"},
        {"mods\\c.jar", "mods/c.jar"},      {"./cfg/.//d.txt", "cfg/d.txt"}, {"mods/e.jar/", "mods/e.jar"},
    };
    json files = json::array();
    for (const auto& [written, on_disk] : spellings) {
        std::string body = "content of " + on_disk;
        service.on("/files/" + on_disk, Reply::bytes(body));
        files.push_back(manifest_entry(written, ostrel::platform::sha256_hex(body), service.url("/files/" + on_disk)));
    }
    service.on("/api/versions/v1/manifest", Reply::json(json{{"files", files}, {"root_sync_type", "full_sync"}}.dump()));
    const std::string n = std::to_string(spellings.size());
    EXPECT_EQ(call_command("sync_files", sync_args(service.url("/api"), dir.path())).answer(),
              "ok {\"downloaded\":" + n + ",\"deleted\":0,\"skipped\":0}");
    EXPECT_EQ(call_command("sync_files", sync_args(service.url("/api"), dir.path())).answer(),
              "ok {\"downloaded\":0,\"deleted\":0,\"skipped\":" + n + "}");
    for (const auto& [written, on_disk] : spellings)
        EXPECT_EQ(read_file(dir.path() + "/" + on_disk), "content of " + on_disk) << written;
    EXPECT_EQ(service.total_requests(), 2 + spellings.size());
}

// An error answer is never taken for the file, whether the manifest gives a digest or not.
TEST(HostileManifest, ErrorAnswersLeaveNothingAndKeepAGoodFile) {
    for (int status : {404, 500}) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::to_string(status) + (existing ? " over a good file" : ""));
            FakeHttpServer service;
            TempDir dir;
            service.on("/files/game.jar", Reply::text("<html>error</html>", status));
            service.on("/api/versions/v1/manifest",
                       Reply::json(json{{"files", json::array({manifest_entry("bin/game.jar", "", service.url("/files/game.jar"))})},
                                        {"root_sync_type", "inherit"}}
                                       .dump()));
            // A present file is checked under "inherit": its digest is not the (empty) listed one.
            if (existing) write_file(dir.path() + "/bin/game.jar", "good");
            auto out = call_command("sync_files", sync_args(service.url("/api"), dir.path()));
            EXPECT_EQ(out.answer(), "err HTTP " + http::status_text(status) + " for bin/game.jar");
            if (existing) {
                EXPECT_EQ(read_file(dir.path() + "/bin/game.jar"), "good");
                EXPECT_EQ(names_in(dir.path() + "/bin"), std::vector<std::string>{"game.jar"});
            } else {
                EXPECT_FALSE(fs::exists(dir.path() + "/bin"));
            }

            // start_download over an existing complete file, and onto a new name.
            write_file(dir.path() + "/kept.bin", "complete");
            for (const std::string& dest : {dir.path() + "/kept.bin", dir.path() + "/dl/new.bin"}) {
                auto dl = call_command("start_download", {{"gameId", "g"}, {"url", service.url("/files/game.jar")}, {"dest", dest}});
                EXPECT_EQ(dl.answer(), "err HTTP " + http::status_text(status));
                EXPECT_TRUE(dl.events.empty());
            }
            EXPECT_EQ(read_file(dir.path() + "/kept.bin"), "complete");
            EXPECT_FALSE(fs::exists(dir.path() + "/dl"));
        }
    }
}

// A body of 200 MiB for a JSON endpoint fails clearly, announced or not, without being held:
// the process stays well under 100 MB.
TEST(HostileBody, HugeJsonBodyFailsWithFlatMemory) {
    const std::string mib(std::size_t{1} << 20, ' ');
    HostileServer unannounced({{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n["}, {mib, 200}});
    HostileServer announced({{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 209715200\r\n\r\n["},
                             {mib, 200}});
    for (const HostileServer* server : {&unannounced, &announced}) {
        auto out = run_invoke({"fetch_games", json{{"apiBase", server->url("")}, {"lang", "en"}, {"r2PublicUrl", ""}}.dump()});
        EXPECT_EQ(out.out, "err error decoding response body\n");
        EXPECT_EQ(out.exit_code, 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(out.max_rss_kb, 100 * 1000) << "peak resident memory in kB";
#endif
        RecordProperty(server == &announced ? "peak_rss_kb_announced" : "peak_rss_kb_unannounced",
                       std::to_string(out.max_rss_kb));
    }
}

// A redirect whose body never ends (as fast as the socket takes it, so neither the stall nor a
// file's growing allowance would end it): the request ends once the body passes what a redirect
// ever holds, for a document and for a file of declared size alike, and nothing lands. The
// document's limit is lowered so that a request left to run on to it shows in its time.
TEST(HostileBody, EndlessRedirectBodyEndsAtOnce) {
    struct Limits {
        http::TimeLimits saved = http::time_limits();
        ~Limits() { http::set_time_limits(saved); }
    } limits;
    auto lowered = limits.saved;
    lowered.document = 8s;
    http::set_time_limits(lowered);
    const std::string mib(std::size_t{1} << 20, 'r');
    for (const char* head : {"HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n",
                             "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next\r\nTransfer-Encoding: chunked\r\n\r\n"}) {
        SCOPED_TRACE(head);
        HostileServer endless({{head}, {mib, 100000}});
        http::Request request;
        request.url = endless.url("/doc");
        std::expected<http::Response, http::Error> document;
        auto took = timed([&] { document = http::fetch(request); });
        ASSERT_FALSE(document);
        EXPECT_EQ(document.error().text, "error decoding response body");
        EXPECT_LT(took, 4s);  // ended by the body's bound, not at the limit

        TempDir dir;
        ostrel::platform::TransferItem item;
        item.request.url = endless.url("/lib.jar");
        item.dest = fs::path(dir.path()) / "lib.jar";
        item.size = 10;
        auto file = ostrel::platform::transfer_one(item);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().text, "error decoding response body");
        EXPECT_TRUE(names_in(dir.path()).empty());
    }
}

// A chunked answer whose trailer lines never stop, sent as fast as the socket takes them: every
// kind of request ends at once as a broken body, well inside its time limit, and the process
// stays far under 300 MB. Ordinary trailers (a few, a few KiB), on a redirect and on the final
// answer, change nothing.
TEST(HostileBody, EndlessTrailersEndAtOnceWithFlatMemory) {
    std::string lines;
    for (int i = 0; i < 16; ++i) lines += "X-T: " + std::string(1000, 't') + "\r\n";
    const std::string last_chunk = std::string(kChunkedHead) + "2\r\n[]\r\n0\r\n";
    HostileServer endless({{last_chunk}, {lines, 1'000'000}});
    std::string short_lines;
    for (int i = 0; i < 4000; ++i) short_lines += "T:1\r\n";
    HostileServer endless_short({{last_chunk}, {short_lines, 1'000'000}});
    const std::string chunked_close = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    const std::string trailers = "X-Checksum: " + std::string(2000, 'c') + "\r\nServer-Timing: total;dur=12\r\n\r\n";
    RawSocketServer ordinary(std::vector<std::string>{
        "HTTP/1.1 302 Found\r\nLocation: /final\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "4\r\nsee \r\n0\r\n" + trailers,
        chunked_close + "1\r\n[\r\n1\r\n]\r\n0\r\n" + trailers});
    FakeHttpServer service;
    TempDir dir;
    const std::string tmp = dir.path() + "/tmp";
    fs::create_directories(tmp);
    service.on("/api/versions/v1/manifest",
               Reply::json(json{{"files", json::array({{{"path", "big.bin"}, {"hash", ""}, {"size", 1'000'000'000'000},
                                                          {"url", endless.url("/big.bin")}}})}}
                               .dump()));
    // Generous limits: only the bound on trailers can end these soon.
    const std::map<std::string, std::string> env{{"OSTREL_HTTP_SIGN_IN_LIMIT_MS", "120000"},
                                                 {"OSTREL_MC_PROFILE_URL", endless.url("/minecraft/profile")},
                                                 {"TMPDIR", tmp}};
    const std::string broken = "err error decoding response body";
    const std::vector<CommandCase> cases = {
        {"fetch_versions", {{"apiBase", endless.url("")}, {"tagId", 1}}, broken},
        {"fetch_versions", {{"apiBase", endless_short.url("")}, {"tagId", 1}}, broken},
        {"validate_token", {{"accessToken", "token"}}, broken},
        {"sync_files", sync_args(service.url("/api"), dir.path() + "/game"), broken},
        {"start_download", {{"gameId", "g"}, {"url", endless.url("/f")}, {"dest", dir.path() + "/f"}}, broken},
        {"download_launcher_update", {{"url", endless.url("/u")}, {"fileSize", 0}, {"expectedHash", ""}}, broken},
        {"fetch_versions", {{"apiBase", ordinary.url("")}, {"tagId", 1}}, "ok []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        InvokeOutput out;
        auto took = timed([&] { out = run_invoke({c.command, c.args.dump()}, env); });
        ASSERT_FALSE(out.lines.empty());
        EXPECT_EQ(out.lines.back(), c.answer);
        EXPECT_LT(took, 20s);  // far inside every limit of two minutes
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        EXPECT_LT(out.max_rss_kb, 100 * 1000) << "peak resident memory in kB";
#endif
    }
    EXPECT_EQ(ordinary.connections(), 2u);
}

// A server that sends one byte at a time never trips the stall limit; the overall limit of the
// request's kind ends it with the stall's texts: a document's or a sign-in step's fixed limit, a
// file's floor plus its declared size at the slowest accepted rate.
TEST_F(Hostile, TrickleEndsAtTheOverallLimitOfItsKind) {
    auto limits = http::time_limits();
    limits.stall = 10s;  // only the overall limit may end these, however late a byte comes on a busy machine
    limits.document = 500ms;
    limits.sign_in = 700ms;
    limits.file = 600ms;
    http::set_time_limits(limits);
    HostileServer in_body(trickle("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"));
    HostileServer in_head(trickle("HTTP/1.1 200 OK\r\n", "X"));  // one header line that never ends

    const auto per_byte = std::chrono::milliseconds(1000 / http::kFileBytesPerSecond + 1);
    struct Case {
        std::string name;
        http::RequestKind kind;
        std::optional<std::uint64_t> size;
        const HostileServer& server;
        bool in_body;
        std::chrono::milliseconds least;
    };
    const std::vector<Case> cases = {
        {"document, body", http::RequestKind::Document, {}, in_body, true, 500ms},
        {"document, head", http::RequestKind::Document, {}, in_head, false, 500ms},
        {"sign-in step", http::RequestKind::SignIn, {}, in_body, true, 700ms},
        {"file of no declared size", http::RequestKind::File, {}, in_body, true, 600ms},
        {"file declared 4 KiB", http::RequestKind::File, 4096, in_body, true,
         600ms + std::chrono::milliseconds(4096 * 1000 / http::kFileBytesPerSecond)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = get(c.server.url("/x"));
        request.kind = c.kind;
        request.size = c.size;
        std::expected<http::Response, http::Error> r;
        auto took = timed([&] { r = http::fetch(request); });
        expect_stage_failure(r, c.in_body, c.server.url("/x"));
        EXPECT_GE(took, c.least - per_byte);
        EXPECT_LT(took, 15s);
    }
}

// Every command that fetches ends when its server trickles, with the text of the stage, and
// leaves nothing of the body.
TEST_F(Hostile, CommandsEndOnATrickle) {
    auto limits = http::time_limits();
    limits.stall = 10s;  // the overall limit ends these, not a late byte on a busy machine
    limits.document = limits.sign_in = limits.file = 400ms;
    http::set_time_limits(limits);
    HostileServer drip(trickle("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"));
    FakeHttpServer service;
    TempDir dir;
    service.on("/api/versions/v1/manifest",
               Reply::json(json{{"files", json::array({manifest_entry("a.bin", "", drip.url("/a"))})}}.dump()));
    ::setenv("OSTREL_MS_OAUTH_URL", drip.url("").c_str(), 1);
    const std::string broken = "err error decoding response body";
    const std::vector<CommandCase> cases = {
        {"fetch_games", {{"apiBase", drip.url("")}, {"lang", "en"}, {"r2PublicUrl", ""}}, broken},
        {"start_download", {{"gameId", "g"}, {"url", drip.url("/f")}, {"dest", dir.path() + "/f"}}, broken},
        {"sync_files", sync_args(service.url("/api"), dir.path() + "/game"), broken},
        {"ms_auth_refresh", {{"refreshToken", "secret"}}, "err Failed to parse MS refresh response: error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        CallOutcome out;
        auto took = timed([&] { out = call_command(c.command, c.args); });
        EXPECT_EQ(out.answer(), c.answer);
        EXPECT_LT(took, 15s);
    }
    ::unsetenv("OSTREL_MS_OAUTH_URL");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"game"});
    EXPECT_TRUE(names_in(dir.path() + "/game").empty());
}

// The overall limits hold in a separate process too, set there through the environment.
TEST(HostileProcess, TrickleEndsAtTheLimitFromTheEnvironment) {
    HostileServer drip(trickle("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"));
    InvokeOutput out;
    auto took = timed([&] {
        out = run_invoke({"fetch_games", json{{"apiBase", drip.url("")}, {"lang", "en"}, {"r2PublicUrl", ""}}.dump()},
                         {{"OSTREL_HTTP_DOCUMENT_LIMIT_MS", "300"}});
    });
    EXPECT_EQ(out.out, "err error decoding response body\n");
    EXPECT_LT(took, 15s);
}

// A library its profile declares at under a kilobyte, answered with 16 MiB: the body stops at
// once, the download is not tried again, and nothing of it lands.
TEST(HostileBody, LibraryLargerThanDeclaredStopsAtOnce) {
    MirrorOptions options;
    options.synthetic_libraries = 2;
    options.library_bytes = 900;
    options.assets = 3;
    GameMirror mirror(options);
    const auto& artifact = mirror.profile["libraries"][0]["downloads"]["artifact"];
    const std::string path = artifact["path"].get<std::string>();
    const std::string served = "/files/libraries/" + path;
    mirror.server.on(served, Reply::bytes(std::string(std::size_t{16} << 20, 'x')));
    TempDir dir;
    mirror.apply_env();
    auto out = call_command("install_minecraft", {{"mcVersion", "1.20.1"}, {"installPath", dir.path()}});
    EXPECT_THAT(out.answer(), ::testing::HasSubstr("Size mismatch: expected " +
                                                   std::to_string(artifact["size"].get<std::uint64_t>()) +
                                                   " bytes, got 16777216"));
    EXPECT_EQ(mirror.server.request_count(served), 1u);
    const fs::path folder = fs::path(dir.path()) / "libraries" / fs::path(path).parent_path();
    if (fs::exists(folder)) {
        EXPECT_TRUE(names_in(folder).empty());
    }
}

// A download killed in the middle leaves nothing behind: its body was being written to a file
// without a name, which goes with the process. (Once the process holds that file open, part of
// the body is in it.)
TEST(HostileProcess, AKilledDownloadLeavesNothing) {
    HostileServer held({{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'x')}}, End::Hold);
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "dl";
    fs::create_directories(folder);
    InvokeChild child({"start_download", json{{"gameId", "g"}, {"url", held.url("/f")}, {"dest", (folder / "f.bin").string()}}.dump()});
    // The child has a file of the folder open for writing.
    auto writing = [&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", ec)) {
            std::error_code link_error;
            if (fs::read_symlink(fd.path(), link_error).string().starts_with(folder.string() + "/")) return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually(writing));
    child.kill(SIGKILL);
    EXPECT_EQ(child.wait().exit_code, 128 + SIGKILL);
    EXPECT_TRUE(names_in(folder).empty());
}
