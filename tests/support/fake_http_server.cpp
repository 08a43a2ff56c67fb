/*
 * Provides loopback HTTP servers for tests. FakeHttpServer runs cpp-httplib on a thread pool and
 * sends every method and path to Impl::serve. serve logs the request, picks a handler (an exact
 * path first, then prefix and regex routes in the order they were added) and writes the Reply as a
 * whole, chunked, delayed or broken-off body, counting the request as in flight while it runs.
 * RawSocketServer and HostileServer work below HTTP: each accepts on a listening socket plus a
 * wake pipe, and the destructor writes to the pipe to stop every thread before closing the
 * descriptors. RefusedPort and unused_port give ports where nothing answers.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace ostrel::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // Compares byte by byte after tolower, so "content-type" equals "Content-Type"; strings of
    // different length never match.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast to unsigned char keeps tolower away from negative char values, which it
               // does not accept.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The servers write to sockets that clients may already have closed; the test process must
// survive that.
void ignore_sigpipe() {
    static std::once_flag once;
    // call_once lets servers built at the same time on several threads set the process-wide
    // SIGPIPE handler once; a failed write then returns an error instead of ending the process.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// A socket bound to 127.0.0.1 on an ephemeral port; answers the descriptor and the port.
// A socket bound to a free port of 127.0.0.1, and the port. Without `reuse_address` no other
// socket can bind the port while this one is open, listening or not.
std::pair<int, int> bind_loopback(bool reuse_address = true) {
    // SOCK_CLOEXEC keeps the descriptor out of programs the tests start with exec.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    // Skipped for RefusedPort, so that while its socket is open no other socket can bind the port.
    if (reuse_address) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname below reads back which one it
    // chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    return {fd, ntohs(addr.sin_port)};
}

}  // namespace

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decodes only a '%' followed by two hex digits: "%2F" gives "/", while "%4" or "%zz" is
        // copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    // Splits on '&' and then on the first '='. A pair with no '=' has an empty value, and the
    // first pair whose decoded key matches wins.
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        auto eq = pair.find('=');
        std::string key(pair.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        // '+' becomes a space before percent-decoding, so "x+y" reads as "x y" while "x%2By" keeps
        // a literal plus.
        std::replace(key.begin(), key.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        if (percent_decode(key) == name) return percent_decode(value);
    }
    return std::nullopt;
}

// ---- Reply ----

Reply Reply::text(std::string body, int status) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

Reply Reply::json(std::string body, int status) {
    return text(std::move(body), status).with_content_type("application/json");
}

Reply Reply::bytes(std::string body, int status) {
    return text(std::move(body), status).with_content_type("application/octet-stream");
}

Reply Reply::status_only(int status) {
    Reply r;
    r.status = status;
    // With an empty content type, serve erases any Content-Type header, so the reply carries none.
    r.content_type.clear();
    return r;
}

Reply Reply::redirect(std::string location, int status) {
    return status_only(status).with_header("Location", std::move(location));
}

Reply Reply::chunked(std::vector<std::string> chunks, int status) {
    Reply r;
    r.status = status;
    r.content_type = "application/octet-stream";
    r.chunks = std::move(chunks);
    return r;
}

Reply Reply::truncated(std::string body, std::size_t announced_length, int status) {
    Reply r = bytes(std::move(body), status);
    // cut makes serve announce more than the body holds and then end the reply early.
    r.cut = true;
    r.announced_length = announced_length;
    return r;
}

Reply Reply::chunked_cut(std::vector<std::string> chunks, int status) {
    Reply r = chunked(std::move(chunks), status);
    r.cut = true;
    return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
    // Adds rather than replaces, so a header name can be sent more than once.
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply& Reply::with_content_type(std::string type) {
    content_type = std::move(type);
    return *this;
}

Reply& Reply::with_chunk_delay(std::chrono::milliseconds delay) {
    chunk_delay = delay;
    return *this;
}

// ---- FakeHttpServer ----

struct FakeHttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    int listen_fd = -1;

    struct PatternRoute {
        bool is_regex;
        std::string prefix;
        std::regex pattern;
        Handler handler;
    };

    mutable std::mutex mutex;
    // std::less<> lets find and request_count look up by string_view without building a
    // std::string.
    std::map<std::string, Handler, std::less<>> exact;
    std::vector<PatternRoute> patterns;
    std::vector<RecordedRequest> log;
    // Counts requests per path and is cleared together with log, so both always describe the same
    // requests.
    std::map<std::string, std::size_t, std::less<>> counts;

    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> max_in_flight{0};

    // Counts a request as in flight until release() or the end of the instance.
    struct InFlight {
        Impl* impl;
        bool released = false;
        explicit InFlight(Impl* i) : impl(i) {
            auto now = ++impl->in_flight;
            // The loop raises max_in_flight to this count unless another thread has already stored
            // a higher one; a failed compare_exchange_weak reloads `seen`, and the loop then
            // checks again.
            auto seen = impl->max_in_flight.load();
            while (now > seen && !impl->max_in_flight.compare_exchange_weak(seen, now)) {
            }
        }
        // Called just before the reply's last piece goes out: a client that has read the whole
        // reply and starts its next request never finds this one still counted, however late the
        // server's thread gets to finish up.
        void release() {
            // Runs at most once, so an early release() and the destructor never decrement twice.
            if (!released) --impl->in_flight;
            released = true;
        }
        ~InFlight() { release(); }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
    };

    Handler find(std::string_view path) {
        std::lock_guard lock(mutex);
        // A registered exact path wins over every prefix or regex route.
        if (auto it = exact.find(path); it != exact.end()) return it->second;
        for (const auto& route : patterns) {
            // regex_match has to match the whole path, while a prefix route only needs the path to
            // start with its text; the first route that fits wins.
            if (route.is_regex ? std::regex_match(path.begin(), path.end(), route.pattern)
                               : path.starts_with(route.prefix))
                return route.handler;
        }
        // The handler is returned as a copy and called outside the lock, so a handler may register
        // routes itself without deadlocking on the mutex.
        return nullptr;
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        // Held through a shared_ptr so the content providers below keep the request counted until
        // their reply has been sent, after serve has returned.
        auto guard = std::make_shared<InFlight>(this);
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        auto q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            // cpp-httplib adds these itself; they did not come from the client.
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
            rec.headers.emplace_back(k, v);
        }
        rec.body = req.body;
        rec.remote_port = req.remote_port;
        {
            std::lock_guard lock(mutex);
            // Logged before the handler runs, so a handler already sees its own request in
            // requests() and request_count().
            log.push_back(rec);
            ++counts[rec.path];
        }

        auto handler = find(rec.path);
        // An unrouted path gets a 404 with the body "not found".
        Reply reply = handler ? handler(rec) : Reply::text("not found", 404);
        res.status = reply.status;
        // emplace keeps repeated names, so headers added twice with with_header are both sent.
        for (auto& [k, v] : reply.headers) res.headers.emplace(k, v);

        if (reply.chunks) {
            struct Progress {
                std::vector<std::string> chunks;
                std::size_t next = 0;
            };
            auto progress = std::make_shared<Progress>();
            for (auto& c : *reply.chunks)
                if (!c.empty()) progress->chunks.push_back(std::move(c));
            res.set_chunked_content_provider(
                reply.content_type,
                [progress, guard, delay = reply.chunk_delay, cut = reply.cut](std::size_t, httplib::DataSink& sink) {
                    if (progress->next == progress->chunks.size()) {
                        // Returning false without sink.done() ends the connection before the
                        // closing chunk, so the client sees a broken chunked body.
                        if (cut) return false;
                        guard->release();
                        sink.done();
                        return true;
                    }
                    // The delay comes before each chunk, the first one included.
                    if (delay.count() > 0) std::this_thread::sleep_for(delay);
                    const auto& chunk = progress->chunks[progress->next++];
                    return sink.write(chunk.data(), chunk.size());
                },
                [guard](bool) {});
        } else if (!reply.body.empty() || reply.cut) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            // The announced length always exceeds the body by at least one byte, so the reply
            // always breaks off. For a 10-byte body with announced_length 5 the length is 11; the
            // provider writes 10 bytes, then returns false at offset 10.
            std::size_t length = reply.cut ? std::max(reply.announced_length, body->size() + 1) : body->size();
            res.set_content_provider(
                length, reply.content_type,
                [body, guard, cut = reply.cut](std::size_t offset, std::size_t want, httplib::DataSink& sink) {
                    if (offset >= body->size()) return false;  // break off: announced more than there is
                    auto n = std::min(want, body->size() - offset);
                    // Releases just before the last bytes are written; a cut body is never
                    // released here and stays counted until the provider is dropped.
                    if (!cut && offset + n == body->size()) guard->release();
                    return sink.write(body->data() + offset, n);
                },
                [guard](bool) {});
        } else if (!reply.content_type.empty()) {
            // An empty, uncut body gets no content provider, so the content type is set as a plain
            // header instead.
            res.set_header("Content-Type", reply.content_type);
        }
        if (reply.content_type.empty()) res.headers.erase("Content-Type");
    }
};

FakeHttpServer::FakeHttpServer(std::size_t threads, std::chrono::seconds keep_alive) : impl_(std::make_unique<Impl>()) {
    ignore_sigpipe();
    auto& server = impl_->server;
    // Each request runs on one of `threads` pool threads, which bounds how many requests can be in
    // flight at once.
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(keep_alive.count());
    // Allows request bodies up to 2^31 bytes (2 GiB).
    server.set_payload_max_length(std::size_t{1} << 31);
    auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
    // Each method is registered with a match-all pattern, so routing is done only by Impl::find.
    const std::string any = ".*";
    server.Get(any, serve);
    server.Post(any, serve);
    server.Put(any, serve);
    server.Patch(any, serve);
    server.Delete(any, serve);
    server.Options(any, serve);
    // cpp-httplib listens with a backlog of 5: a burst of connections beyond that would wait for
    // the client's SYN retry (a second). Widen it on the same socket once bound.
    server.set_socket_options([impl = impl_.get()](int sock) {
        httplib::default_socket_options(sock);
        // Records the listening socket so the constructor can call listen on it again with a
        // longer queue.
        impl->listen_fd = sock;
    });
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
    // listen on a socket that is already listening only changes its backlog.
    if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, SOMAXCONN);
    // The server's loop runs on its own thread; the wait after this line keeps the constructor
    // from returning until the server is running.
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
    // stop() makes listen_after_bind return, so the join that follows ends.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string FakeHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

FakeHttpServer& FakeHttpServer::on(std::string path, Reply reply) {
    // The handler returns a copy of the same Reply for each request.
    return on(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

FakeHttpServer& FakeHttpServer::on(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Assigning replaces any handler already on this exact path.
    impl_->exact[std::move(path)] = std::move(handler);
    return *this;
}

FakeHttpServer& FakeHttpServer::on_prefix(std::string prefix, Reply reply) {
    return on_prefix(std::move(prefix), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

FakeHttpServer& FakeHttpServer::on_prefix(std::string prefix, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // The regex stays empty because is_regex is false; find compares the prefix instead.
    impl_->patterns.push_back({false, std::move(prefix), std::regex(), std::move(handler)});
    return *this;
}

FakeHttpServer& FakeHttpServer::on_regex(std::string pattern, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->patterns.push_back({true, {}, std::regex(pattern), std::move(handler)});
    return *this;
}

void FakeHttpServer::remove(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    // Only exact routes can be removed; prefix and regex routes stay until the server goes.
    impl_->exact.erase(path);
}

std::string FakeHttpServer::redirect_chain(const std::string& prefix, std::size_t count, const std::string& target,
                                           int status) {
    // With count 0 no route is added and the client goes straight to `target`.
    if (count == 0) return target;
    for (std::size_t i = 0; i < count; ++i) {
        // For prefix "/r", count 2 and target "/end": /r/0 redirects to /r/1, /r/1 redirects to
        // /end, and the call returns "/r/0".
        auto next = i + 1 == count ? target : prefix + "/" + std::to_string(i + 1);
        on(prefix + "/" + std::to_string(i), Reply::redirect(next, status));
    }
    return prefix + "/0";
}

std::string FakeHttpServer::always_redirect(const std::string& prefix, int status) {
    on_prefix(prefix + "/", [prefix, status](const RecordedRequest& r) {
        // The number after the prefix comes from the path, so "/loop/4" redirects to "/loop/5" and
        // the chain never ends.
        auto n = std::stoull(r.path.substr(prefix.size() + 1));
        return Reply::redirect(prefix + "/" + std::to_string(n + 1), status);
    });
    return prefix + "/0";
}

std::size_t FakeHttpServer::request_count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

std::size_t FakeHttpServer::total_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy taken under the lock, so the caller can read it while new requests arrive.
    return impl_->log;
}

std::optional<RecordedRequest> FakeHttpServer::last_request(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    // Searches from the newest entry, so the most recent request to the path is returned.
    for (auto it = impl_->log.rbegin(); it != impl_->log.rend(); ++it)
        if (it->path == path) return *it;
    return std::nullopt;
}

void FakeHttpServer::clear_log() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    // in_flight and max_in_flight are left as they are.
    impl_->counts.clear();
}

std::size_t FakeHttpServer::in_flight() const { return impl_->in_flight.load(); }

std::size_t FakeHttpServer::max_in_flight() const { return impl_->max_in_flight.load(); }

// Starts the peak over from the requests open now, so the next max_in_flight() measures only what
// comes after.
void FakeHttpServer::reset_max_in_flight() { impl_->max_in_flight = impl_->in_flight.load(); }

// ---- RawSocketServer ----

namespace {

// A listening socket on 127.0.0.1 and the pipe that later tells its threads to end; answers
// the port.
int start_listener(int& listen_fd, int (&wake)[2]) {
    ignore_sigpipe();
    auto [fd, port] = bind_loopback();
    // The wake pipe is never read; once a byte is written it stays readable, so every thread
    // polling it sees the stop.
    if (::listen(fd, SOMAXCONN) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        ::close(fd);
        throw std::runtime_error("listen");
    }
    listen_fd = fd;
    return port;
}

// The next connection, or -1 once `wake_fd` is readable.
int accept_next(int listen_fd, int wake_fd) {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // A failed poll (an interrupted call, for example) is simply retried.
        if (::poll(fds, 2, -1) < 0) continue;
        // The wake pipe is checked before accepting, so the stop wins even when a connection is
        // waiting in the queue.
        if (fds[1].revents != 0) return -1;
        int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept leads back to poll instead of ending the loop.
        if (conn >= 0) return conn;
    }
}

// Wakes the serving thread through `wake`, joins it, and closes the listener and the pipe.
void stop_listener(std::thread& thread, int listen_fd, const int (&wake)[2]) {
    char byte = 0;
    [[maybe_unused]] auto n = ::write(wake[1], &byte, 1);
    // The listener and the pipe are closed only after the join, so the thread never polls a closed
    // descriptor.
    if (thread.joinable()) thread.join();
    ::close(listen_fd);
    ::close(wake[0]);
    ::close(wake[1]);
}

std::string loopback_url(int port, std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace

struct RawSocketServer::State {
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<std::size_t> connections{0};
    mutable std::mutex mutex;
    std::vector<std::string> heads;
};

RawSocketServer::RawSocketServer(std::string reply_bytes, bool read_request_first)
    : RawSocketServer(std::vector<std::string>{std::move(reply_bytes)}, read_request_first) {}

namespace {

// The Content-Length a raw request head announces (0 when it announces none).
std::size_t announced_body_length(const std::string& head) {
    std::string lower(head);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of "\r\ncontent-length:", so strtoull starts just after the colon and skips
    // leading spaces itself.
    return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

}  // namespace

RawSocketServer::RawSocketServer(std::vector<std::string> replies, bool read_request_first)
    : state_(std::make_shared<State>()) {
    // With no replies given, every connection gets an empty reply: it is closed without a byte
    // being sent.
    if (replies.empty()) replies.emplace_back();
    port_ = start_listener(state_->listen_fd, state_->wake);
    state_->thread = std::thread([state = state_.get(), replies = std::move(replies), read_request_first] {
        // One thread serves connections one after another, so a second client waits until the
        // first is done.
        for (int conn; (conn = accept_next(state->listen_fd, state->wake[0])) >= 0;) {
            // The reply is chosen by how many connections came before: with replies {A, B}, the
            // first connection gets A and the second and each later one get B.
            const std::string& reply = replies[std::min(state->connections.load(), replies.size() - 1)];
            ++state->connections;
            if (read_request_first) {
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    auto n = ::recv(conn, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    head.append(buf, static_cast<std::size_t>(n));
                }
                if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
                    // Take in the body too, so that closing does not reset the connection.
                    std::size_t body = head.size() - (end + 4);
                    for (std::size_t want = announced_body_length(head); body < want;) {
                        auto n = ::recv(conn, buf, sizeof buf, 0);
                        if (n <= 0) break;
                        body += static_cast<std::size_t>(n);
                    }
                    // The stored head keeps its blank line and drops any body bytes read with it;
                    // a head that never completed is stored as received.
                    head.resize(end + 4);
                }
                std::lock_guard lock(state->mutex);
                state->heads.push_back(std::move(head));
            }
            std::size_t sent = 0;
            while (sent < reply.size()) {
                auto n = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(conn, SHUT_WR);
            ::close(conn);
        }
    });
}

RawSocketServer::~RawSocketServer() { stop_listener(state_->thread, state_->listen_fd, state_->wake); }

std::string RawSocketServer::url(std::string_view path) const { return loopback_url(port_, path); }

std::size_t RawSocketServer::connections() const { return state_->connections.load(); }

std::vector<std::string> RawSocketServer::request_heads() const {
    std::lock_guard lock(state_->mutex);
    return state_->heads;
}

// ---- HostileServer ----

struct HostileServer::State {
    int listen_fd = -1;
    int wake[2] = {-1, -1};  // readable once the server goes
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> connections;
    std::atomic<std::size_t> count{0};

    // Waits `pause`, or less when the server goes; false once it goes.
    bool wait(std::chrono::milliseconds pause) const {
        pollfd fd{wake[0], POLLIN, 0};
        // poll returns 0 only when the pause ran out; 1 (the pipe became readable) or an error
        // both count as the server going.
        return ::poll(&fd, 1, static_cast<int>(pause.count())) == 0;
    }
};

HostileServer::HostileServer(std::vector<Step> script, End end) : state_(std::make_shared<State>()) {
    port_ = start_listener(state_->listen_fd, state_->wake);
    auto serve = [state = state_.get(), script = std::move(script), end](int conn) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd fds[2] = {{conn, POLLIN, 0}, {state->wake[0], POLLIN, 0}};
            // Stops reading when the server goes, so a client that never finishes its head does
            // not hold the destructor.
            if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) break;
            auto n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // The script is played only when a complete request head arrived.
        bool going = head.find("\r\n\r\n") != std::string::npos;
        for (const auto& step : script) {
            // Each step's bytes are sent `repeat` times before its pause; a failed send ends the
            // script.
            for (std::size_t r = 0; going && r < step.repeat; ++r) {
                std::size_t sent = 0;
                while (sent < step.bytes.size()) {
                    auto n = ::send(conn, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        going = false;
                        break;
                    }
                    sent += static_cast<std::size_t>(n);
                }
            }
            if (!going || (step.pause.count() > 0 && !state->wait(step.pause))) {
                going = false;
                break;
            }
        }
        // With End::Hold the connection stays open after the script until the server goes (at most
        // an hour).
        if (going && end == End::Hold) state->wait(std::chrono::hours(1));
        ::shutdown(conn, SHUT_RDWR);
        ::close(conn);
    };
    state_->acceptor = std::thread([state = state_.get(), serve] {
        for (int conn; (conn = accept_next(state->listen_fd, state->wake[0])) >= 0;) {
            // Counted before the thread starts, so connections() includes connections that are
            // still being served.
            ++state->count;
            std::lock_guard lock(state->mutex);
            // Every connection thread is kept so the destructor can join it.
            state->connections.emplace_back(serve, conn);
        }
    });
}

HostileServer::~HostileServer() {
    // No new connection comes in once the acceptor is gone; the pipe stays open until every
    // connection thread has seen it.
    char byte = 0;
    [[maybe_unused]] auto n = ::write(state_->wake[1], &byte, 1);
    if (state_->acceptor.joinable()) state_->acceptor.join();
    // Connection threads that are waiting in poll or pause see the wake pipe and finish, so these
    // joins end.
    for (auto& t : state_->connections) t.join();
    // Writes the wake byte again and finds the acceptor already joined; it then closes the
    // listener and the pipe once no thread uses them.
    stop_listener(state_->acceptor, state_->listen_fd, state_->wake);
}

std::string HostileServer::url(std::string_view path) const { return loopback_url(port_, path); }

std::size_t HostileServer::connections() const { return state_->count.load(); }

// Bound but never listening, so a connection to this port is refused while the object holds it.
RefusedPort::RefusedPort() { std::tie(fd_, port_) = bind_loopback(false); }

RefusedPort::~RefusedPort() { ::close(fd_); }

std::string RefusedPort::base_url() const { return loopback_url(port_, ""); }

std::string RefusedPort::url(std::string_view path) const { return loopback_url(port_, path); }

int unused_port() {
    auto [fd, port] = bind_loopback();
    ::close(fd);
    return port;
}

}  // namespace ostrel::test
