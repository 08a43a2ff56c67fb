#pragma once
// An in-process HTTP server on 127.0.0.1 for tests and benchmarks (cpp-httplib underneath).
//
//   FakeHttpServer server;
//   server.on("/groups", Reply::json(R"([{"id":1}])"));
//   server.on("/echo", [](const RecordedRequest& r) { return Reply::text(r.body); });
//   server.on_prefix("/files/", [&](const RecordedRequest& r) { return Reply::bytes(store.at(r.path)); });
//   server.on("/slow", Reply::chunked({"ab", "cd"}).with_chunk_delay(std::chrono::milliseconds(20)));
//   server.on("/cut", Reply::truncated("half", 100));          // announces 100 bytes, sends 4, closes
//   auto start = server.redirect_chain("/hop", 10, "/groups"); // ten redirects, then /groups
//   fetch(server.url(start));  ...  server.request_count("/groups") == 1
//
// Routes match the raw request path (as sent, without the query, not percent-decoded), for any
// method. Exact routes are looked up first (registering a path again replaces its route), then
// prefix and regex routes in the order they were added. Anything else answers 404. Routes may
// be added while the server runs. Handlers run on the server's threads, several at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // the request target exactly as sent: path and query
    std::string path;    // the raw path part of the target
    std::string query;   // the raw query (after "?"), empty when there is none
    HeaderList headers;  // as received (names as sent)
    std::string body;
    int remote_port = 0;  // the client's end of the connection: one value per connection

    // Case-insensitive header look-up: the first value, or nothing.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    // A query parameter, percent-decoded ("+" as space), or nothing.
    std::optional<std::string> param(std::string_view name) const;
};

struct Reply {
    int status = 200;
    HeaderList headers;                      // extra headers, in order
    std::string content_type = "text/plain";  // "" sends no Content-Type
    std::string body;

    // Streaming: when `chunks` is set the body goes out with chunked transfer encoding, one
    // chunk per element (`body` is then unused), with `chunk_delay` before each chunk.
    std::optional<std::vector<std::string>> chunks;
    std::chrono::milliseconds chunk_delay{0};
    // Breaking off: with `cut`, the connection closes after what is listed has been sent: for a
    // plain body, the head announces `announced_length` bytes but only `body` is sent; for
    // chunks, the terminating chunk never comes.
    bool cut = false;
    std::size_t announced_length = 0;

    static Reply text(std::string body, int status = 200);
    static Reply json(std::string body, int status = 200);
    static Reply bytes(std::string body, int status = 200);  // application/octet-stream
    static Reply status_only(int status);                   // empty body
    static Reply redirect(std::string location, int status = 302);
    static Reply chunked(std::vector<std::string> chunks, int status = 200);
    // Head announces `announced_length` bytes; `body` (shorter) is sent, then the connection closes.
    static Reply truncated(std::string body, std::size_t announced_length, int status = 200);
    // Chunked body that stops after `chunks` without its terminating chunk, then closes.
    static Reply chunked_cut(std::vector<std::string> chunks, int status = 200);

    Reply& with_header(std::string name, std::string value);
    Reply& with_content_type(std::string type);
    Reply& with_chunk_delay(std::chrono::milliseconds delay);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeHttpServer {
public:
    // Starts listening on 127.0.0.1 on an ephemeral port; `threads` is the size of the server's
    // worker pool (the most requests it serves at once); an idle connection is closed after
    // `keep_alive`.
    explicit FakeHttpServer(std::size_t threads = 64, std::chrono::seconds keep_alive = std::chrono::seconds(1));
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const;
    std::string base_url() const;               // "http://127.0.0.1:PORT"
    std::string url(std::string_view path) const;  // base_url() + path

    FakeHttpServer& on(std::string path, Reply reply);
    FakeHttpServer& on(std::string path, Handler handler);
    FakeHttpServer& on_prefix(std::string prefix, Reply reply);
    FakeHttpServer& on_prefix(std::string prefix, Handler handler);
    FakeHttpServer& on_regex(std::string pattern, Handler handler);  // std::regex, whole path
    void remove(const std::string& path);                          // an exact route

    // Registers `count` redirect answers in a row under `prefix` ("/hop/0" -> "/hop/1" -> ...),
    // the last one pointing at `target` (a path or a full URL). Answers the first path.
    std::string redirect_chain(const std::string& prefix, std::size_t count, const std::string& target,
                               int status = 302);
    // A path whose every answer is another redirect, forever ("/loop/0" -> "/loop/1" -> ...).
    std::string always_redirect(const std::string& prefix, int status = 302);

    // What has been received (each request is logged before its handler runs).
    std::size_t request_count(std::string_view path) const;  // raw path, any method
    std::size_t total_requests() const;
    std::vector<RecordedRequest> requests() const;
    std::optional<RecordedRequest> last_request(std::string_view path) const;
    void clear_log();

    // Requests being served right now (from the head's arrival until the reply's last piece is
    // handed to the socket), and the most seen at once since start or the last reset.
    std::size_t in_flight() const;
    std::size_t max_in_flight() const;
    void reset_max_in_flight();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A listener that answers every connection with fixed raw bytes once the request head (and a
// body of the announced Content-Length) has been read, then closes it. Empty bytes close the connection at once without any answer. It keeps
// each request head exactly as received, for checks on the bytes a client sends.
class RawSocketServer {
public:
    explicit RawSocketServer(std::string reply_bytes, bool read_request_first = true);
    // One reply per connection in turn; the last one answers every later connection.
    explicit RawSocketServer(std::vector<std::string> replies, bool read_request_first = true);
    ~RawSocketServer();
    RawSocketServer(const RawSocketServer&) = delete;
    RawSocketServer& operator=(const RawSocketServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const;
    std::size_t connections() const;
    std::vector<std::string> request_heads() const;  // up to and including the blank line

private:
    struct State;
    std::shared_ptr<State> state_;
    int port_ = 0;
};

// A server that misbehaves on purpose, byte by byte. Every connection reads the request head,
// then plays the script: each step sends its bytes (`repeat` times in a row) and then pauses; at
// the end the connection is closed, or held open without a word until the server goes.
// Connections are served each on their own thread.
//
//   HostileServer silent({}, HostileServer::End::Hold);   // accepts, never answers
//   HostileServer drip({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"}, {"a", 3, 200ms}});
class HostileServer {
public:
    struct Step {
        std::string bytes;
        std::size_t repeat = 1;
        std::chrono::milliseconds pause{0};
    };
    enum class End { Close, Hold };

    explicit HostileServer(std::vector<Step> script, End end = End::Close);
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    std::string url(std::string_view path) const;
    std::size_t connections() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    int port_ = 0;
};

// A port on 127.0.0.1 that refuses every connection for as long as the object lives: a socket
// bound to it that never listens (and does not allow address reuse), so no server of this or
// another process can be given the port meanwhile.
//
//   RefusedPort refused;
//   fetch(refused.url("/x"))  // "error sending request for url (http://127.0.0.1:PORT/x)"
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    int port() const { return port_; }
    std::string base_url() const;                  // "http://127.0.0.1:PORT"
    std::string url(std::string_view path) const;  // base_url() + path

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, then released), for a program
// that binds it itself. Anything may take it meanwhile: a refusal needs RefusedPort.
int unused_port();

// Percent-decoding of a URL part ("%20" -> " "); "+" stays as is.
std::string percent_decode(std::string_view text);

}  // namespace ostrel::test
