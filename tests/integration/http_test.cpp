// The HTTP client against real sockets on 127.0.0.1: answers, streaming, concurrent transfers,
// the failure texts, URL normalisation and status texts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "platform/http.hpp"
#include "platform/url.hpp"
#include "support/fake_http_server.hpp"
#include "support/invoke.hpp"

namespace http = ostrel::http;
using ostrel::test::FakeHttpServer;
using ostrel::test::RawSocketServer;
using ostrel::test::RecordedRequest;
using ostrel::test::Reply;

namespace {

// Builds a request with only the URL filled in. Every other field keeps its default, which goes
// out as a GET with no listed headers, no body and the usual redirect handling (see the raw
// request head checked below).
http::Request get(std::string url) {
    http::Request r;
    r.url = std::move(url);
    return r;
}

// Finds the first header whose name matches without regard to ASCII case, and returns its value,
// or nullopt when none does. The lengths are compared first so std::equal never runs past the
// shorter name. Each char goes through unsigned char before std::tolower, because a negative char
// value is undefined for it, for example a UTF-8 byte.
std::optional<std::string> header(const http::Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return v;
    return std::nullopt;
}

// Streams the request, collecting the chunks as they were handed over.
struct Streamed {
    // Either the final head returned by http::stream or the error that ended the transfer.
    std::expected<http::ResponseHead, http::Error> result;
    std::vector<std::string> chunks;
    // How many times the head handler ran. The tests expect exactly one, even when redirects came
    // before the final answer.
    int heads = 0;
};

// Both handlers capture s by reference, which holds because http::stream returns before s is
// returned. Neither handler ever returns an error, so the transfer runs until the server finishes
// or the client itself fails. The head handler also checks that no chunk came before the head.
Streamed stream_all(const http::Request& request) {
    Streamed s;
    s.result = http::stream(
        request,
        [&](const http::ResponseHead&) -> std::expected<void, http::Error> {
            EXPECT_TRUE(s.chunks.empty()) << "head after a chunk";
            ++s.heads;
            return {};
        },
        [&](std::string_view chunk) -> std::expected<void, http::Error> {
            s.chunks.emplace_back(chunk);
            return {};
        });
    return s;
}

}  // namespace

// The 418 status and a custom header come back as an answer, not a failure. content_length is 15,
// the byte count of "short and stout". With no redirect, head.url is the requested URL unchanged.
TEST(Http, FetchAnswersStatusHeadersAndBody) {
    FakeHttpServer server;
    server.on("/teapot", Reply::text("short and stout", 418).with_header("X-Kind", "porcelain"));
    auto r = http::fetch(get(server.url("/teapot")));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->head.status, 418);
    EXPECT_EQ(r->body, "short and stout");
    EXPECT_EQ(header(r->head.headers, "x-kind"), "porcelain");
    EXPECT_EQ(r->head.content_length, 15u);
    EXPECT_EQ(r->head.url, server.url("/teapot"));

    // Any status is an answer, not a failure; no body at all is an empty body.
    server.on("/gone", Reply::status_only(500));
    auto gone = http::fetch(get(server.url("/gone")));
    ASSERT_TRUE(gone) << gone.error().text;
    EXPECT_EQ(gone->head.status, 500);
    EXPECT_EQ(gone->body, "");
}

// With chunked transfer there is no Content-Length, so content_length stays empty while the body
// is the three chunks joined. The Transfer-Encoding header itself is still handed to the caller.
TEST(Http, ChunkedAnswerHasNoContentLength) {
    FakeHttpServer server;
    server.on("/chunks", Reply::chunked({"alpha-", "beta-", "gamma"}));
    auto r = http::fetch(get(server.url("/chunks")));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "alpha-beta-gamma");
    EXPECT_FALSE(r->head.content_length.has_value());
    EXPECT_EQ(header(r->head.headers, "Transfer-Encoding"), "chunked");
}

// The echo handler returns the request body as the answer body, so one comparison covers the whole
// round trip. The headers the server recorded show what the client added on its own.
TEST(Http, PostSendsExactlyTheListedHeadersAndBody) {
    FakeHttpServer server;
    server.on("/echo", [](const RecordedRequest& req) { return Reply::text(req.body); });
    std::string body = "{\"a\":1,\"bytes\":\"";
    // The letters cycle a to z. The body is 16 bytes of prefix, 5000 letters and a 2-byte suffix,
    // 5018 in all, which is the Content-Length checked below.
    for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);  // long enough for Expect
    body += "\"}";

    http::Request post;
    post.method = "POST";
    post.url = server.url("/echo?x=1&y=two%20words");
    // X-Empty has an empty value. It must still be sent and must not make the request fail.
    post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t0k"}, {"X-Empty", ""}};
    post.body = body;
    auto r = http::fetch(post);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, body);

    auto seen = server.last_request("/echo");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    // The query goes over the wire exactly as written, with %20 still encoded. Only param() on the
    // server side decodes it.
    EXPECT_EQ(seen->query, "x=1&y=two%20words");
    EXPECT_EQ(seen->param("y"), "two words");
    EXPECT_EQ(seen->body, body);
    EXPECT_EQ(seen->header("Content-Type"), "application/json");
    EXPECT_EQ(seen->header("Authorization"), "Bearer t0k");
    // The client adds Content-Length from the body size. It adds no Expect, User-Agent or
    // Accept-Encoding, even for a body this long.
    EXPECT_EQ(seen->header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(seen->header("Expect"));
    EXPECT_FALSE(seen->header("User-Agent"));
    EXPECT_FALSE(seen->header("Accept-Encoding"));

    // A POST without a listed content type sends none (no form type of the client's own).
    http::Request bare;
    bare.method = "POST";
    bare.url = server.url("/echo");
    bare.body = "x=1";
    ASSERT_TRUE(http::fetch(bare));
    // Dereferenced without a check: the fetch just above was asserted to succeed, so a request to
    // /echo was recorded.
    EXPECT_FALSE(server.last_request("/echo")->header("Content-Type"));

}

TEST(Http, RequestHeadIsExactlyWhatWasAsked) {
    // Every connection gets this fixed two-byte answer, and the server keeps each raw request head
    // byte for byte.
    RawSocketServer raw("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto port = std::to_string(raw.port());

    ASSERT_TRUE(http::fetch(get(raw.url("/plain"))));
    http::Request post;
    post.method = "POST";
    post.url = raw.url("/post");
    post.headers = {{"X-First", "1"}, {"X-Empty", ""}, {"Accept", "application/json"}};
    post.body = "body";
    ASSERT_TRUE(http::fetch(post));

    auto heads = raw.request_heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0], "GET /plain HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAccept: */*\r\n\r\n");
    // Listed headers go out in their listed order and only once. An Accept that was listed
    // replaces the default one, an empty value is written as "X-Empty:" with no space, and
    // Content-Length comes last.
    EXPECT_EQ(heads[1], "POST /post HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                            "\r\nX-First: 1\r\nX-Empty:\r\nAccept: application/json\r\nContent-Length: 4\r\n\r\n");
}

TEST(Http, StreamHandsOverChunksAsTheyArrive) {
    FakeHttpServer server;
    // The 30 ms pause before each chunk makes each one arrive in its own read. The exact chunk
    // list compared below depends on that timing.
    server.on("/slow", Reply::chunked({"one", "two", "three"}).with_chunk_delay(std::chrono::milliseconds(30)));
    auto s = stream_all(get(server.url("/slow")));
    ASSERT_TRUE(s.result) << s.result.error().text;
    EXPECT_EQ(s.heads, 1);
    // Each chunk was sent after a pause, so each arrives on its own.
    EXPECT_EQ(s.chunks, (std::vector<std::string>{"one", "two", "three"}));

    // An empty body still gets its head handler, once.
    server.on("/empty", Reply::status_only(204));
    // A 204 with no body still runs the head handler exactly once and never runs the chunk
    // handler.
    auto e = stream_all(get(server.url("/empty")));
    ASSERT_TRUE(e.result) << e.result.error().text;
    EXPECT_EQ(e.heads, 1);
    EXPECT_EQ(e.result->status, 204);
    EXPECT_TRUE(e.chunks.empty());
}

TEST(Http, HandlerErrorsEndTheTransferUnchanged) {
    FakeHttpServer server;
    server.on("/data", Reply::chunked({"first", "second", "third"}).with_chunk_delay(std::chrono::milliseconds(10)));

    int chunks = 0;
    // The head handler is passed as {} and so is left out. The chunk handler fails on the first
    // chunk, and the stream must stop there: chunks ends at 1 although three were sent. The error
    // text comes back exactly as the handler made it.
    auto by_chunk = http::stream(get(server.url("/data")), {},
                                 [&](std::string_view) -> std::expected<void, http::Error> {
                                     ++chunks;
                                     return std::unexpected(http::make_error(http::ErrorKind::FileSystem, "disk full: sorry"));
                                 });
    ASSERT_FALSE(by_chunk);
    EXPECT_EQ(by_chunk.error().text, "disk full: sorry");
    EXPECT_EQ(chunks, 1);

    bool chunk_seen = false;
    auto by_head = http::stream(
        get(server.url("/data")),
        [](const http::ResponseHead& head) -> std::expected<void, http::Error> {
            // status_text(200) yields "200 OK", so the error text is "HTTP 200 OK". The status
            // also travels in the error as its third argument.
            return std::unexpected(http::make_error(http::ErrorKind::Status, "HTTP " + http::status_text(head.status), head.status));
        },
        [&](std::string_view) -> std::expected<void, http::Error> {
            chunk_seen = true;
            return {};
        });
    ASSERT_FALSE(by_head);
    EXPECT_EQ(by_head.error().text, "HTTP 200 OK");
    // Once the head handler fails, no chunk is delivered.
    EXPECT_FALSE(chunk_seen);

    // A head handler's error also counts for an answer without a body.
    server.on("/nothing", Reply::status_only(404));
    // Even with no body to read, the head handler's error is the result. The chunk handler is left
    // out here.
    auto empty = http::stream(
        get(server.url("/nothing")),
        [](const http::ResponseHead& head) -> std::expected<void, http::Error> {
            return std::unexpected(http::make_error(http::ErrorKind::Status, "HTTP " + http::status_text(head.status), head.status));
        },
        {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text, "HTTP 404 Not Found");
}

TEST(Http, RedirectsAreFollowedUpToTen) {
    FakeHttpServer server;
    server.on("/end", Reply::text("arrived"));
    server.on("/moved", Reply::text("the body of a redirect is not the answer", 301).with_header("Location", "/end"));
    // Only the final answer reaches the handlers. heads is 1, not 2, and the body of the 301 never
    // shows up as a chunk.
    auto moved = stream_all(get(server.url("/moved")));
    ASSERT_TRUE(moved.result) << moved.result.error().text;
    EXPECT_EQ(moved.heads, 1);
    EXPECT_EQ(moved.result->status, 200);
    EXPECT_EQ(moved.chunks, std::vector<std::string>{"arrived"});
    // Clears the request log, so the /end count checked below covers only the redirect chain.
    server.clear_log();

    // The chain has ten redirects before /end. Exactly ten are followed, and /end is requested
    // once.
    auto start = server.redirect_chain("/ten", 10, "/end");
    auto ok = http::fetch(get(server.url(start)));
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->body, "arrived");
    EXPECT_EQ(ok->head.url, server.url("/end"));
    EXPECT_EQ(server.request_count("/end"), 1u);

    // The eleventh redirect answer in a row fails, naming the request that received it.
    auto eleven = server.redirect_chain("/eleven", 11, "/end");
    auto failed = http::fetch(get(server.url(eleven)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "error following redirect for url (" + server.url("/eleven/10") + ")");
    EXPECT_EQ(server.request_count("/eleven/10"), 1u);
    EXPECT_EQ(server.request_count("/end"), 1u);

    // A path that always redirects fails the same way: the error names /loop/10, the request whose
    // redirect would have been the eleventh followed.
    auto loop = http::fetch(get(server.url(server.always_redirect("/loop", 307))));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().text, "error following redirect for url (" + server.url("/loop/10") + ")");

    // A redirect to another scheme is not followed.
    server.on("/to-ftp", Reply::redirect("ftp://127.0.0.1/file"));
    // A redirect to ftp is not followed. The error names the URL that gave the redirect, not the
    // ftp target.
    auto ftp = http::fetch(get(server.url("/to-ftp")));
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().text, "error following redirect for url (" + server.url("/to-ftp") + ")");
}

TEST(Http, PostTurnsIntoGetOnSeeOther) {
    FakeHttpServer server;
    server.on("/form", Reply::redirect("/result", 303));
    // The handler answers with "method:body". After a 303 the answer is "GET:", which shows the
    // method became GET and the body was dropped.
    server.on("/result", [](const RecordedRequest& req) { return Reply::text(req.method + ":" + req.body); });
    http::Request post;
    post.method = "POST";
    post.url = server.url("/form");
    post.body = "payload";
    auto r = http::fetch(post);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "GET:");
}

TEST(Http, FailureTexts) {
    // RefusedPort gives a port on which connections are refused.
    ostrel::test::RefusedPort refused_port;
    auto refused = refused_port.url("/groups");

    // One raw server closes without sending anything and the other sends text that is not HTTP.
    // Both count as send errors, not decode errors.
    RawSocketServer closes_at_once("");
    RawSocketServer garbage("this is not HTTP\r\n\r\n");

    FakeHttpServer server;
    // The truncated reply announces 100 bytes but sends 10. The cut chunked reply ends partway
    // through its chunk framing. Both fail while the body is being read.
    server.on("/short", Reply::truncated("0123456789", 100));
    server.on("/cut-chunks", Reply::chunked_cut({"part one;", "part two;"}));

    struct Case {
        std::string url;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "builder error"},
        {"not a url", "builder error"},
        {"http://", "builder error"},
        {"http://exa mple.com/", "builder error"},
        {"ftp://example.com/x", "builder error for url (ftp://example.com/x)"},
        {"mailto:someone@example.com", "builder error for url (mailto:someone@example.com)"},
        {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
        {"HTTP://127.0.0.1:" + std::to_string(refused_port.port()) + "/groups", "error sending request for url (" + refused + ")"},
        {"http://does-not-exist.invalid/x", "error sending request for url (http://does-not-exist.invalid/x)"},
        {closes_at_once.url("/a"), "error sending request for url (" + closes_at_once.url("/a") + ")"},
        {garbage.url("/b"), "error sending request for url (" + garbage.url("/b") + ")"},
        {server.url("/short"), "error decoding response body"},
        {server.url("/cut-chunks"), "error decoding response body"},
    };
    for (const auto& c : cases) {
        auto r = http::fetch(get(c.url));
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().text, c.expected) << c.url;
    }

    // A header that would break the request apart is refused before anything is sent.
    for (http::Headers bad : {http::Headers{{"X-Token", "a\r\nX-Injected: 1"}}, http::Headers{{"Bad Name", "v"}},
                              http::Headers{{"", "v"}}, http::Headers{{"X-Nul", std::string("a\0b", 3)}}}) {
        auto request = get(server.url("/short"));
        request.headers = bad;
        auto r = http::fetch(request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "builder error");
    }
    EXPECT_EQ(server.request_count("/short"), 1u);

    // The part of the body that did arrive was handed over before the failure.
    auto s = stream_all(get(server.url("/cut-chunks")));
    ASSERT_FALSE(s.result);
    std::string got;
    for (const auto& chunk : s.chunks) got += chunk;
    EXPECT_EQ(got, "part one;part two;");
    EXPECT_EQ(s.heads, 1);

    // A redirect into a refused port names the redirect's target.
    server.on("/away", Reply::redirect(refused));
    auto away = http::fetch(get(server.url("/away")));
    ASSERT_FALSE(away);
    EXPECT_EQ(away.error().text, "error sending request for url (" + refused + ")");
}

TEST(Http, UntrustedCertificateIsRefused) {
    ostrel::test::TempDir dir;
    auto cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
    auto command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                   "subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    tls.Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("secret", "text/plain"); });
    int port = tls.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto url = "https://127.0.0.1:" + std::to_string(port) + "/x";
    auto r = http::fetch(get(url));
    // The server is stopped and the thread joined before any assertion. An ASSERT that failed
    // would otherwise return with the thread still joinable, and std::thread's destructor would
    // then call std::terminate.
    tls.stop();
    serving.join();
    ASSERT_FALSE(r);
    // Refusing the untrusted certificate counts as a send error for the requested URL.
    EXPECT_EQ(r.error().text, "error sending request for url (" + url + ")");
}

// Sets an environment variable for the length of a scope.
class ScopedEnv {
public:
    // Saves any value the variable already had, even an empty one, and overwrites the current
    // value. The destructor puts the saved value back, or unsets the variable when it had none.
    // Nested scopes therefore unwind in reverse order.
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

TEST(Http, ProxyComesFromTheEnvironment) {
    FakeHttpServer proxy;
    proxy.on_prefix("http://", [](const RecordedRequest& req) { return Reply::text("via proxy: " + req.target); });
    // An empty no_proxy means no host bypasses the proxy, whatever the surrounding environment
    // set.
    ScopedEnv no_proxy("no_proxy", "");
    {
        ScopedEnv http_proxy("http_proxy", proxy.base_url());
        auto r = http::fetch(get("http://content.example/groups"));
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->body, "via proxy: http://content.example/groups");
    }
    {
        ostrel::test::RefusedPort refused;
        // When the proxy refuses the connection, the error names the requested URL, not the
        // proxy's.
        ScopedEnv http_proxy("http_proxy", refused.base_url());
        auto r = http::fetch(get("http://content.example/groups"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "error sending request for url (http://content.example/groups)");
    }
}

TEST(Http, NormalizeUrl) {
    // nullopt means the input is rejected. Special schemes get a lower-case host, no default port,
    // percent-encoding and removed dot segments; only these also encode ' in the query. IPv4 hosts
    // accept hex and single-number forms: 2130706433 is 127×16777216+1, so 127.0.0.1. IPv6 is
    // lower-cased, and the longest zero run is compressed, so the three zeros win over the two.
    // Other schemes keep their case and most of their text.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"HTTP://Example.COM", "http://example.com/"},
        {"https://example.com:443/a", "https://example.com/a"},
        {"http://example.com:80/", "http://example.com/"},
        {"http://example.com:8080", "http://example.com:8080/"},
        {"ws://h:80/x", "ws://h/x"},
        {"wss://h:443", "wss://h/"},
        {"ftp://h:21/f", "ftp://h/f"},
        {"http://h:/x", "http://h/x"},
        {"http://h/a b\"<>`{}?q r\"<>'#f g\"<>`", "http://h/a%20b%22%3C%3E%60%7B%7D?q%20r%22%3C%3E%27#f%20g%22%3C%3E%60"},
        {"foo://h/p?q'r", "foo://h/p?q'r"},
        {"http://h/caf\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://h/caf%C3%A9?%C3%A9#%C3%A9"},
        {"http://h/already%2Fencoded%zz", "http://h/already%2Fencoded%zz"},
        {"http://h/a/./b/../c/%2e/%2E%2e/d", "http://h/a/d"},
        {"http://h/a/b/..", "http://h/a/"},
        {"http://h/..", "http://h/"},
        {"http://h/a/.", "http://h/a/"},
        {"http:\\\\h\\a\\b", "http://h/a/b"},
        {"http:///x", "http://x/"},
        {"http:h/p", "http://h/p"},
        {"  http://h/p \n", "http://h/p"},
        {"http://h/p\tq\nr", "http://h/pqr"},
        {"http://user:pa ss@h/", "http://user:pa%20ss@h/"},
        {"http://us@er:p@ss@h/", "http://us%40er:p%40ss@h/"},
        {"http://:@h/", "http://h/"},
        {"http://h/?", "http://h/?"},
        {"http://h/#", "http://h/#"},
        {"http://h/p?a=1#frag#more", "http://h/p?a=1#frag#more"},
        {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://1.2.3.256/", std::nullopt},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://[2001:DB8:0:0:0:0:0:1]/", "http://[2001:db8::1]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[::1/", std::nullopt},
        {"http://M\xC3\xBCnchen.example/", "http://xn--mnchen-3ya.example/"},
        {"http://b\xC3\xBC\x63her.example/", "http://xn--bcher-kva.example/"},
        {"http://ex%41mple.com/", "http://example.com/"},
        {"http://h:99999/", std::nullopt},
        {"http://h:12a/", std::nullopt},
        {"http://a<b/", std::nullopt},
        {"http://", std::nullopt},
        {"http://user@/", std::nullopt},
        {"", std::nullopt},
        {"not a url", std::nullopt},
        {"/relative/path", std::nullopt},
        {"1http://h/", std::nullopt},
        {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"urn:isbn:0451450523", "urn:isbn:0451450523"},
        {"foo://Host/A", "foo://Host/A"},
        {"foo://", "foo://"},
        {"foo:/a/../b", "foo:/b"},
        {"foo:/.//p", "foo:/.//p"},
        {"file:///C:/x/../y", "file:///C:/y"},
        {"file://localhost/etc", "file:///etc"},
        {"file:/tmp/a", "file:///tmp/a"},
    };
    // Each input is compared in order, and its text is printed when it fails.
    for (const auto& [in, expected] : cases) EXPECT_EQ(http::normalize_url(in), expected) << in;
}

TEST(Http, RequestUrlIsSentNormalised) {
    FakeHttpServer server;
    // One prefix handler takes every path, so the recorded target shows exactly what the client
    // sent.
    server.on_prefix("/", Reply::text("ok"));
    auto base = "HTTP://127.0.0.1:" + std::to_string(server.port());
    // Before sending, the client encodes spaces, removes dot segments and drops the fragment. The
    // upper-case scheme is accepted.
    ASSERT_TRUE(http::fetch(get(base + "/a b/./c/../d?q=x y#ignored")));
    EXPECT_EQ(server.requests().back().target, "/a%20b/d?q=x%20y");
    // Dot-segment handling leaves the empty segment of a doubled slash alone.
    ASSERT_TRUE(http::fetch(get(base + "//groups")));  // a doubled slash is kept
    EXPECT_EQ(server.requests().back().target, "//groups");
    // |, ^, [ ], and a stray %zz stay as written in both path and query. Only the non-ASCII UTF-8
    // bytes are percent-encoded.
    ASSERT_TRUE(http::fetch(get(base + "/a|b^c[d]e%zz/\xC3\xA9?k=[v]|^")));
    EXPECT_EQ(server.requests().back().target, "/a|b^c[d]e%zz/%C3%A9?k=[v]|^");
}

TEST(Http, StatusText) {
    EXPECT_EQ(http::status_text(200), "200 OK");
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(418), "418 I'm a teapot");
    EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
    // Codes without a known reason phrase, even inside a known class such as 2xx, get "<unknown
    // status code>" after the number.
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

// The proxy grants the tunnel and then drops it: the request never reached the origin, so it
// was not sent, whatever the proxy's own answer said.
TEST(Http, TunnelBrokenAfterConnectIsASendingError) {
    // The fixed answer grants the CONNECT, and no TLS exchange follows it.
    RawSocketServer tunnel("HTTP/1.1 200 Connection established\r\n\r\n");
    ScopedEnv no_proxy("no_proxy", "");
    // https_proxy routes the https request through the raw tunnel server. The empty no_proxy makes
    // sure the host is not exempt.
    ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:" + std::to_string(tunnel.port()));
    auto r = http::fetch(get("https://content.example/groups"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "error sending request for url (https://content.example/groups)");
}

TEST(Http, EachFailureCarriesItsKind) {
    FakeHttpServer server;
    server.on("/cut", Reply::truncated("half", 100));
    auto loop = server.always_redirect("/loop", 307);
    RawSocketServer hangup("");
    struct Case {
        std::string url;
        http::ErrorKind kind;
    };
    // Builder for an unparseable URL and for a scheme the client does not fetch, Send for a hangup
    // before any answer, Redirect for too many redirects, Decode for a short body.
    const std::vector<Case> cases = {
        {"not a url", http::ErrorKind::Builder},
        {"ftp://127.0.0.1/x", http::ErrorKind::Builder},
        {hangup.url("/x"), http::ErrorKind::Send},
        {server.url(loop), http::ErrorKind::Redirect},
        {server.url("/cut"), http::ErrorKind::Decode},
    };
    for (const auto& c : cases) {
        auto r = http::fetch(get(c.url));
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().text;
    }
}

// Whole-body fetches stop at their cap, whether the length is announced or not.
TEST(Http, FetchRefusesABodyOverItsCap) {
    FakeHttpServer server;
    server.on("/announced", Reply::text(std::string(5000, 'x')));
    server.on("/chunked", Reply::chunked({std::string(3000, 'x'), std::string(3000, 'y')}));
    server.on("/fits", Reply::text(std::string(4096, 'z')));
    for (const char* path : {"/announced", "/chunked"}) {
        // The second argument caps the body at 4096 bytes. The announced 5000 bytes fail, and so
        // does the chunked body, whose two 3000-byte chunks are each under the cap but total 6000.
        auto r = http::fetch(get(server.url(path)), 4096);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, http::ErrorKind::Decode) << path;
        EXPECT_EQ(r.error().text, "error decoding response body") << path;
    }
    // A body of exactly 4096 bytes passes, so reaching the cap is not exceeding it.
    auto fits = http::fetch(get(server.url("/fits")), 4096);
    ASSERT_TRUE(fits) << fits.error().text;
    EXPECT_EQ(fits->body.size(), 4096u);
}

class HttpLimits : public ::testing::Test {
protected:
    // Time limits are process-wide state. SetUp saves them and sets tighter ones, and TearDown
    // puts the saved ones back so later tests see the usual limits. The test below calls 2000 ms
    // five limits, so 400 ms is the limit its stalls run into.
    void SetUp() override {
        saved_ = http::time_limits();
        http::set_time_limits({std::chrono::milliseconds(2000), std::chrono::milliseconds(400)});
    }
    void TearDown() override { http::set_time_limits(saved_); }
    http::TimeLimits saved_;
};

// A server that stops sending: before the head the request counts as not sent, in the body as a
// broken body. One that keeps sending, however slowly, is never cut.
TEST_F(HttpLimits, StallsEndWithTheirTexts) {
    FakeHttpServer server;
    // The late answers come five limits late: had the limit not cut them, they would succeed.
    server.on("/silent", [](const RecordedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        return Reply::text("late");
    });
    // The first chunk arrives and then 2000 ms pass with nothing more. A stall after the head is a
    // decode error.
    server.on("/stops", Reply::chunked({"a", "b"}).with_chunk_delay(std::chrono::milliseconds(2000)));
    // Eight chunks 80 ms apart take about 640 ms in all, longer than 400 ms. No single gap reaches
    // the limit, though, so the fetch succeeds: the limit is on silence, not on total time.
    server.on("/drips", Reply::chunked({"a", "b", "c", "d", "e", "f", "g", "h"})
                            .with_chunk_delay(std::chrono::milliseconds(80)));

    auto silent = http::fetch(get(server.url("/silent")));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text, "error sending request for url (" + server.url("/silent") + ")");
    EXPECT_EQ(silent.error().kind, http::ErrorKind::Send);

    auto stops = stream_all(get(server.url("/stops")));
    ASSERT_FALSE(stops.result);
    EXPECT_EQ(stops.result.error().text, "error decoding response body");
    EXPECT_EQ(stops.result.error().kind, http::ErrorKind::Decode);

    auto drips = http::fetch(get(server.url("/drips")));
    ASSERT_TRUE(drips) << drips.error().text;
    EXPECT_EQ(drips->body, "abcdefgh");
}

// No limit is taken below the least one, from the setter or the environment: a test hook cannot
// turn the client into a busy loop or cut every request at once.
TEST_F(HttpLimits, NoLimitBelowTheLeastOne) {
    using std::chrono::milliseconds;
    // Every value here, including 99 ms, is raised to kLeastTimeLimit. Together with the "5" and
    // "250" cases below, that puts the least limit between 99 and 250 ms.
    http::set_time_limits({milliseconds(1), milliseconds(0), milliseconds(-5), milliseconds(1), milliseconds(99)});
    const auto limits = http::time_limits();
    for (auto limit : {limits.connect, limits.stall, limits.document, limits.sign_in, limits.file})
        EXPECT_EQ(limit, http::kLeastTimeLimit);

    // From the environment, as a process with every variable set to `value` has them: a value that
    // is no positive number of milliseconds leaves the default (not the least limit, nor none).
    auto every_limit = [](long long connect, long long stall, long long document, long long sign_in, long long file) {
        return nlohmann::json{{"connect", connect}, {"stall", stall}, {"document", document}, {"sign_in", sign_in}, {"file", file}};
    };
    auto all = [&](long long ms) { return every_limit(ms, ms, ms, ms, ms); };
    const http::TimeLimits d;
    const auto defaults = every_limit(d.connect.count(), d.stall.count(), d.document.count(), d.sign_in.count(), d.file.count());
    const struct {
        const char* value;
        nlohmann::json limits;
    } cases[] = {{"0", defaults},  {"-3", defaults}, {"x", defaults},   {"", defaults},
                 {"250ms", defaults}, {"5", all(http::kLeastTimeLimit.count())}, {"250", all(250)}};
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        for (const char* name : {"CONNECT", "STALL", "DOCUMENT", "SIGN_IN", "FILE"})
            env[std::string("OSTREL_HTTP_") + name + "_LIMIT_MS"] = c.value;
        auto out = ostrel::test::run_invoke({"--time-limits"}, env);
        // Parsing without exceptions turns output that is not JSON into a discarded value. That
        // fails the comparison, with the output printed, instead of throwing.
        EXPECT_EQ(nlohmann::json::parse(out.out, nullptr, false), c.limits) << '"' << c.value << "\": " << out.out;
    }
}

// A request that carries a secret keeps its redirects to its own origin: one to another port
// (as to another host) or another scheme is refused before anything is sent there, naming the
// request that answered with it; one on its own origin is followed as usual.
TEST(Http, SameOriginRequestsFollowOnlyRedirectsThatStayHome) {
    // elsewhere must never receive a request. Its final total of zero proves nothing was sent
    // there.
    FakeHttpServer home, elsewhere;
    elsewhere.on_prefix("/", Reply::text("took the secret"));
    home.on("/token", Reply::json(R"({"access_token":"t"})"));
    home.on("/moved-here", Reply::redirect("/token", 307));
    home.on("/moved-here-absolute", Reply::redirect(home.url("/token"), 308));
    home.on("/to-another-port", Reply::redirect(elsewhere.url("/token"), 307));
    // Same host and same port but https is a different origin, so this redirect is refused.
    home.on("/to-another-scheme", Reply::redirect("https://127.0.0.1:" + std::to_string(home.port()) + "/token", 308));
    home.on("/to-localhost", Reply::redirect("http://localhost:" + std::to_string(home.port()) + "/token", 307));
    // A 303 would drop the body, but the target is on another origin, so it is still refused.
    home.on("/see-other-away", Reply::redirect(elsewhere.url("/token"), 303));

    struct Case {
        std::string path;
        bool followed;
    };
    const std::vector<Case> cases = {
        {"/moved-here", true},        {"/moved-here-absolute", true}, {"/to-another-port", false},
        {"/to-another-scheme", false}, {"/to-localhost", false},       {"/see-other-away", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        http::Request post;
        post.method = "POST";
        post.url = home.url(c.path);
        post.headers = {{"Authorization", "Bearer secret"}};
        post.body = "refresh_token=secret";
        // SameOrigin follows only redirects whose scheme, host and port match the request that
        // received them.
        post.redirects = http::RedirectRule::SameOrigin;
        auto r = http::fetch(post);
        if (c.followed) {
            ASSERT_TRUE(r) << r.error().text;
            EXPECT_EQ(r->body, R"({"access_token":"t"})");
            // 307 and 308 keep the method and body, so the followed request carries the same form
            // body to /token.
            EXPECT_EQ(home.last_request("/token")->body, "refresh_token=secret");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, http::ErrorKind::Redirect);
            EXPECT_EQ(r.error().text, "error following redirect for url (" + home.url(c.path) + ")");
        }
    }
    EXPECT_EQ(elsewhere.total_requests(), 0u);

    // Without the rule the same redirect is followed.
    auto open = http::fetch(get(home.url("/to-another-port")));
    ASSERT_TRUE(open) << open.error().text;
    EXPECT_EQ(open->body, "took the secret");
}
