#include "platform/http.hpp"
#include "platform/url.hpp"
#include "platform/http_multi.hpp"

#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace ostrel::http {
namespace {

bool global_init() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

using Clock = std::chrono::steady_clock;

// The longest limit, in milliseconds (about 146,000 years): sums of limits stop here.
constexpr std::uint64_t kMostMillis = std::uint64_t{1} << 62;

// Redirects followed in a row; the next one fails the request.
constexpr unsigned kMostRedirects = 10;
// The body of a 3xx answer is held until libcurl tells whether the answer redirects; a longer
// one ends the request at once as a broken body, redirect or not (a redirect's body is a line of
// text, and one that never ends must not keep the request going).
constexpr std::size_t kHeldBodyCap = std::size_t{1} << 20;
// The trailer section of a chunked body (header lines after the last chunk): libcurl keeps every
// line of it in its header store, and its cap on a head does not reach these (it bounds only a
// single line). Real trailers are a handful of short lines (a checksum, a status, a timing);
// past either bound the request ends at once as a broken body. The store then holds at most
// about 16 KiB in 64 small records for a request, well under a megabyte for 32 requests at once.
constexpr std::size_t kTrailerBytesCap = std::size_t{16} << 10;
constexpr std::size_t kTrailerLinesCap = 64;

// The limits in force, in milliseconds; 0 until first read (then the defaults, or the
// environment's values for a test process).
struct LimitCells {
    std::atomic<long long> connect{0}, stall{0}, document{0}, sign_in{0}, file{0};
};
LimitCells limit_ms;

long long raised_to_least(long long ms) { return std::max<long long>(ms, kLeastTimeLimit.count()); }

long long env_millis(const char* name, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback.count();
    long long value = 0;
    auto [end, ec] = std::from_chars(text, text + std::char_traits<char>::length(text), value);
    if (ec != std::errc() || *end != '\0' || value <= 0) return fallback.count();
    return raised_to_least(value);
}

void load_limits() {
    static std::once_flag once;
    std::call_once(once, [] {
        const TimeLimits d;
        auto init = [](std::atomic<long long>& cell, long long value) {
            long long expected = 0;
            cell.compare_exchange_strong(expected, value);
        };
        init(limit_ms.connect, env_millis("OSTREL_HTTP_CONNECT_LIMIT_MS", d.connect));
        init(limit_ms.stall, env_millis("OSTREL_HTTP_STALL_LIMIT_MS", d.stall));
        init(limit_ms.document, env_millis("OSTREL_HTTP_DOCUMENT_LIMIT_MS", d.document));
        init(limit_ms.sign_in, env_millis("OSTREL_HTTP_SIGN_IN_LIMIT_MS", d.sign_in));
        init(limit_ms.file, env_millis("OSTREL_HTTP_FILE_LIMIT_MS", d.file));
    });
}

Error error(ErrorKind kind, std::string text) { return make_error(kind, std::move(text)); }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y)) return false;
    }
    return true;
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

// A header field name is a token; a value holds no line break or NUL.
bool valid_header(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos)
            return false;
    }
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::string with_url(std::string_view text, const std::string& url) {
    return std::string(text) + " for url (" + url + ")";
}

// How long a multi loop waits for activity: short enough that a lowered limit is noticed in
// time (libcurl looks at the limits when the loop comes round).
int poll_wait_ms() {
    load_limits();
    long long shortest = std::min({limit_ms.stall.load(), limit_ms.document.load(), limit_ms.sign_in.load(),
                                   limit_ms.file.load()});
    return static_cast<int>(std::clamp<long long>(shortest / 4, 10, 1000));
}

// The scheme, host and port of an absolute URL, lower-cased with the port always written; or
// nothing when it cannot be read. `base` resolves a relative `url`.
std::optional<std::string> origin_of(const std::string& url, const std::string& base = {}) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> origin;
    bool ok = base.empty() || curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
    ok = ok && curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (ok && curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string text = std::string(scheme) + "://" + host + ":" + port;
        std::ranges::transform(text, text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
        origin = std::move(text);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(handle);
    return origin;
}

}  // namespace

namespace detail {

// One request on one easy handle, from set-up to its result. The handle outlives its request:
// prepare() makes it ready for the next one, keeping its buffers.
class Exchange {
public:
    Exchange() = default;
    ~Exchange() {
        if (easy_) curl_easy_cleanup(easy_);
        if (header_list_) curl_slist_free_all(header_list_);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    CURL* easy() const { return easy_; }

    std::expected<void, Error> prepare(const Request& request, HeadHandler on_head, ChunkHandler on_chunk,
                                       long receive_buffer) {
        const auto builder = std::unexpected(error(ErrorKind::Builder, kBuilderErrorText));
        on_head_ = std::move(on_head);
        on_chunk_ = std::move(on_chunk);
        status_ = 0;
        head_complete_ = head_delivered_ = false;
        trailer_bytes_ = trailer_lines_ = 0;
        head_ = ResponseHead{};
        handler_error_.reset();
        answered_url_.clear();
        seen_down_ = seen_up_ = 0;
        socket_ = -1;
        seen_wire_ = 0;
        if (header_list_) {
            curl_slist_free_all(header_list_);
            header_list_ = nullptr;
        }

        auto url = normalize_url(request.url);
        if (!url) return builder;
        url_ = std::move(*url);
        if (!is_http_url(url_)) return std::unexpected(error(ErrorKind::Builder, with_url(kBuilderErrorText, url_)));
        if (!global_init()) return builder;
        if (easy_) curl_easy_reset(easy_);
        else if (!(easy_ = curl_easy_init())) return builder;

        const auto limits = time_limits();
        stall_limit_ = limits.stall;
        kind_ = request.kind;
        declared_size_ = request.size;
        redirects_ = request.redirects;
        origin_.reset();
        if (redirects_ == RedirectRule::SameOrigin) {
            origin_ = origin_of(url_);
            if (!origin_) return builder;
        }
        method_ = request.method;
        hops_ = 0;
        held_ = false;
        held_body_.clear();
        overall_limit_ = kind_ == RequestKind::Document ? limits.document
                         : kind_ == RequestKind::SignIn ? limits.sign_in
                                                        : limits.file;
        started_ = last_movement_ = Clock::now();

        bool ok = true;
        auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK; };
        set(CURLOPT_URL, url_.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        // libcurl follows no redirect by itself: each hop is checked and made here (follow_redirect),
        // from what libcurl itself read of the answer, so no second reading of a head decides
        // where a request goes.
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
        // The stall and overall limits are kept here rather than with libcurl's low-speed check,
        // which would also cut a transfer that keeps moving below a rate for a while.
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
        set(CURLOPT_XFERINFODATA, this);
        set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
        set(CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
        set(CURLOPT_PREREQFUNCTION, &on_connected);
        set(CURLOPT_PREREQDATA, this);
        // A proxy's answer to CONNECT is no answer of the request: kept out of the head, a
        // tunnel that fails after it is still a request that could not be sent.
        set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        set(CURLOPT_HEADERFUNCTION, &Exchange::on_header_line);
        set(CURLOPT_HEADERDATA, this);
        set(CURLOPT_WRITEFUNCTION, &Exchange::on_body_data);
        set(CURLOPT_WRITEDATA, this);
        if (receive_buffer > 0) set(CURLOPT_BUFFERSIZE, receive_buffer);

        if (request.method == "GET") {
            set(CURLOPT_HTTPGET, 1L);
        } else if (request.method == "HEAD") {
            set(CURLOPT_NOBODY, 1L);
        } else if (request.method != "POST") {
            set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        const bool has_body = request.method == "POST" || request.body.has_value();
        body_.clear();
        if (has_body) {
            body_ = request.body.value_or("");
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
            set(CURLOPT_POSTFIELDS, body_.c_str());
        }

        // Exactly the listed headers go out: libcurl's own "Expect: 100-continue" and its form
        // content type for POST bodies are switched off unless the request lists them.
        for (const auto& [name, value] : request.headers) {
            // A name or value that would end the header line early is refused, not sent.
            if (!valid_header(name, value)) return builder;
            auto line = value.empty() ? name + ";" : name + ": " + value;
            if (!append_header(line)) return builder;
        }
        if (!has_header(request.headers, "Expect") && !append_header("Expect:")) return builder;
        if (has_body && !has_header(request.headers, "Content-Type") && !append_header("Content-Type:"))
            return builder;
        set(CURLOPT_HTTPHEADER, header_list_);
        if (!ok) return builder;
        return {};
    }

    // Called when libcurl reports the transfer finished with `code`: when the answer is a
    // redirect that may be followed, the handle is made ready for the next hop and the answer is
    // true (add it to the multi again). A redirect that may not be followed leaves its error for
    // finish(). Whether the answer redirects, and where to, is libcurl's own reading of it: its
    // response code and the absolute target it found in the answer's Location.
    bool follow_redirect(CURLcode code) {
        if (code != CURLE_OK || handler_error_ || !held_) return false;
        char* target = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) return false;
        std::string next = target;
        if (hops_ == kMostRedirects || !is_http_url(next) || !may_follow(next)) {
            handler_error_ = redirect_error();
            return false;
        }
        // As browsers (and libcurl) do: 303 turns every method but HEAD into GET, 301 and 302 a
        // POST; 307 and 308 repeat the request as it was.
        const long status = status_;
        const bool to_get = (status == 303 && method_ != "HEAD" && method_ != "GET") ||
                            ((status == 301 || status == 302) && method_ == "POST");
        bool ok = curl_easy_setopt(easy_, CURLOPT_URL, next.c_str()) == CURLE_OK;
        if (to_get) {
            method_ = "GET";
            ok = ok && curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr) == CURLE_OK &&
                 curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
        }
        if (!ok) {
            handler_error_ = error(ErrorKind::Builder, kBuilderErrorText);
            return false;
        }
        ++hops_;
        answered_url_ = std::move(next);
        status_ = 0;
        held_ = head_complete_ = false;
        held_body_.clear();
        trailer_bytes_ = trailer_lines_ = 0;
        seen_down_ = seen_up_ = 0;
        last_movement_ = Clock::now();
        return true;
    }

    // The transfer's result once libcurl reports it finished with `code` (and follow_redirect
    // did not take it on).
    std::expected<ResponseHead, Error> finish(CURLcode code) {
        if (handler_error_) return std::unexpected(*handler_error_);
        if (code == CURLE_OK) {
            if (!head_delivered_) {
                if (auto delivered = deliver_head(); !delivered) return std::unexpected(delivered.error());
            }
            if (held_) {
                // A 3xx answer that turned out final: its body, held until now, goes out.
                if (on_chunk_ && !held_body_.empty()) {
                    if (auto taken = on_chunk_(held_body_); !taken) return std::unexpected(taken.error());
                }
                held_body_.clear();
            }
            return head_;
        }
        if (head_complete_) return std::unexpected(error(ErrorKind::Decode, kBrokenBodyText));
        return std::unexpected(error(ErrorKind::Send, with_url("error sending request", current_url())));
    }

private:
    Error redirect_error() const {
        return error(ErrorKind::Redirect, with_url("error following redirect", answered_url_.empty() ? url_ : answered_url_));
    }

    bool append_header(const std::string& line) {
        auto* list = curl_slist_append(header_list_, line.c_str());
        if (!list) return false;
        header_list_ = list;
        return true;
    }

    // The URL of the request being made now (after the redirects followed so far), written
    // in normalised form.
    std::string current_url() const {
        char* effective = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return url_;
        return normalize_url(effective).value_or(effective);
    }

    // How long the request may take in all, given what has arrived so far, in milliseconds. The
    // sum saturates: any size a document can state gives a limit, never an overflow.
    long long allowed_ms(curl_off_t received) const {
        const auto base = static_cast<std::uint64_t>(overall_limit_.count());
        if (kind_ != RequestKind::File) return static_cast<long long>(std::min(base, kMostMillis));
        const std::uint64_t bytes =
            std::max<std::uint64_t>(declared_size_.value_or(0), static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0)));
        const std::uint64_t extra_ms =
            bytes / kFileBytesPerSecond * 1000 + bytes % kFileBytesPerSecond * 1000 / kFileBytesPerSecond;
        return static_cast<long long>(std::min(kMostMillis, base + std::min(extra_ms, kMostMillis)));
    }

    // Whole milliseconds from `since` to `now`: limits are compared in milliseconds, where no
    // limit overflows (the clock's nanoseconds hold only about 292 years).
    static long long millis_since(Clock::time_point since, Clock::time_point now) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
    }

    // Called by libcurl often while bytes move and about once a second while none do.
    static int on_progress(void* self_ptr, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total,
                           curl_off_t ul_now) {
        (void)dl_total;
        (void)ul_total;
        auto* self = static_cast<Exchange*>(self_ptr);
        auto now = Clock::now();
        if (millis_since(self->started_, now) >= self->allowed_ms(dl_now)) {
            return 1;
        }
        if (dl_now != self->seen_down_ || ul_now != self->seen_up_) {
            self->seen_down_ = dl_now;
            self->seen_up_ = ul_now;
            self->last_movement_ = now;
            return 0;
        }
        // Between whole head lines libcurl shows nothing; the socket's own count still moves.
        // It is asked only once a good part of the stall limit has passed in silence (a move
        // seen then counts from that moment, so a stall is never found early).
        const long long still_ms = millis_since(self->last_movement_, now);
        if (still_ms < self->stall_limit_.count() / 4) return 0;
        if (auto wire = socket_bytes(self->socket_); wire != self->seen_wire_) {
            self->seen_wire_ = wire;
            self->last_movement_ = now;
            return 0;
        }
        if (still_ms >= self->stall_limit_.count()) {
            return 1;
        }
        return 0;
    }

    // The sockets libcurl opens are made here, so that the one a request runs on can be found
    // (libcurl names it only by its local port) and its byte count read while a head arrives.
    static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        std::lock_guard lock(sockets_mutex());
        open_sockets()[fd] = 0;
        return fd;
    }

    static int close_socket(void*, curl_socket_t fd) {
        {
            std::lock_guard lock(sockets_mutex());
            open_sockets().erase(fd);
        }
        return ::close(fd);
    }

    // Before each request goes out, on a new connection or a reused one. A socket's local port
    // is looked up once; it does not change while the connection lives.
    static int on_connected(void* self_ptr, char*, char*, int, int local_port) {
        auto* self = static_cast<Exchange*>(self_ptr);
        self->socket_ = -1;
        {
            std::lock_guard lock(sockets_mutex());
            for (auto& [fd, port] : open_sockets()) {
                if (port == 0) {
                    sockaddr_storage local{};
                    socklen_t length = sizeof local;
                    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
                    port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                       : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
                    if (port == 0) continue;  // not bound yet
                }
                if (port == local_port) {
                    self->socket_ = fd;
                    break;
                }
            }
        }
        self->seen_wire_ = socket_bytes(self->socket_);
        return CURL_PREREQFUNC_OK;
    }

    // Bytes the socket has received and sent, as the kernel counts them (0 when unknown).
    static std::uint64_t socket_bytes(int fd) {
        if (fd < 0) return 0;
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
        return info.tcpi_bytes_received + info.tcpi_bytes_acked;
    }

    static std::mutex& sockets_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    // Open sockets and their local ports (0: not looked up yet).
    static std::map<int, int>& open_sockets() {
        static std::map<int, int> sockets;
        return sockets;
    }

    // libcurl hands over the head line by line; only its end matters here, where libcurl's own
    // reading of the status is taken. Lines after the end of a final answer's head are the
    // trailers of a chunked body (and, with some libcurl versions, the blank line that closes
    // them): they are only counted against their bounds, never read as a head.
    static std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Exchange*>(self_ptr);
        self->last_movement_ = Clock::now();
        std::string_view line(data, size * count);
        if (self->head_complete_) {
            self->trailer_bytes_ += line.size();
            if (++self->trailer_lines_ > kTrailerLinesCap || self->trailer_bytes_ > kTrailerBytesCap) {
                self->handler_error_ = error(ErrorKind::Decode, kBrokenBodyText);
                return 0;
            }
            return size * count;
        }
        if (line != "\r\n" && line != "\n") return size * count;
        long status = 0;
        if (curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
        self->status_ = status;
        if (status < 200) return size * count;  // an interim answer: the real one follows
        self->head_complete_ = true;
        // A 3xx answer may be a redirect, which libcurl tells only once the answer is over: its
        // head and body wait until then.
        self->held_ = status >= 300 && status < 400;
        return size * count;
    }

    // Whether a redirect to `target` may be followed: always, unless the request keeps to its
    // origin; then only to that same origin.
    bool may_follow(const std::string& target) const {
        if (redirects_ == RedirectRule::Any) return true;
        auto origin = origin_of(target);
        return origin && origin_ && *origin == *origin_;
    }

    static std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* self_ptr) {
        auto* self = static_cast<Exchange*>(self_ptr);
        std::string_view piece(data, size * count);
        if (self->held_) {
            // Kept while it may still be the body of a final answer; a redirect's is dropped.
            if (piece.size() > kHeldBodyCap - self->held_body_.size()) {
                self->held_body_ = std::string();
                self->handler_error_ = error(ErrorKind::Decode, kBrokenBodyText);
                return 0;
            }
            self->held_body_.append(piece);
            return size * count;
        }
        if (!self->head_delivered_) {
            if (auto delivered = self->deliver_head(); !delivered) {
                self->handler_error_ = delivered.error();
                return 0;
            }
        }
        if (self->on_chunk_ && !piece.empty()) {
            if (auto taken = self->on_chunk_(piece); !taken) {
                self->handler_error_ = taken.error();
                return 0;
            }
        }
        return size * count;
    }

    // The final answer's head, as libcurl read it: its status, its headers in the order received
    // (libcurl's header store), and its length, none when the body is chunked or not announced.
    std::expected<void, Error> deliver_head() {
        head_delivered_ = true;
        head_.status = status_;
        head_.headers.clear();
        for (curl_header* h = nullptr; (h = curl_easy_nextheader(easy_, CURLH_HEADER, -1, h));)
            head_.headers.emplace_back(h->name, h->value);
        head_.url = current_url();
        head_.content_length.reset();
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            head_.content_length = static_cast<std::uint64_t>(length);
        if (on_head_) return on_head_(head_);
        return {};
    }

    HeadHandler on_head_;
    ChunkHandler on_chunk_;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    std::string url_;
    std::string answered_url_;  // the URL of the request whose answer is being read
    std::string body_;

    long status_ = 0;
    bool head_complete_ = false;  // the head of a non-interim answer has been read
    bool head_delivered_ = false;
    ResponseHead head_;
    std::optional<Error> handler_error_;

    RequestKind kind_ = RequestKind::Document;
    std::optional<std::uint64_t> declared_size_;
    RedirectRule redirects_ = RedirectRule::Any;
    std::optional<std::string> origin_;  // for RedirectRule::SameOrigin
    std::string method_;                 // of the hop being made
    unsigned hops_ = 0;                  // redirects followed so far
    bool held_ = false;                  // a 3xx answer is being read: it may be a redirect
    std::string held_body_;              // its body, while it may be a final answer's
    std::size_t trailer_bytes_ = 0;      // of the trailer lines read after the head
    std::size_t trailer_lines_ = 0;
    std::chrono::milliseconds stall_limit_{0};
    std::chrono::milliseconds overall_limit_{0};
    Clock::time_point started_;
    Clock::time_point last_movement_;
    curl_off_t seen_down_ = 0;
    curl_off_t seen_up_ = 0;
    int socket_ = -1;  // the connection's socket, when known
    std::uint64_t seen_wire_ = 0;
};

void ExchangeDeleter::operator()(Exchange* exchange) const { delete exchange; }

std::expected<void, Error> prepare_exchange(ExchangePtr& exchange, const Request& request, HeadHandler on_head,
                                            ChunkHandler on_chunk, long receive_buffer) {
    if (!exchange) exchange.reset(new Exchange());
    auto ready = exchange->prepare(request, std::move(on_head), std::move(on_chunk), receive_buffer);
    if (!ready && !exchange->easy()) exchange.reset();
    return ready;
}

std::expected<ExchangePtr, Error> make_exchange(const Request& request, HeadHandler on_head, ChunkHandler on_chunk,
                                                long receive_buffer) {
    ExchangePtr exchange;
    if (auto ready = prepare_exchange(exchange, request, std::move(on_head), std::move(on_chunk), receive_buffer); !ready)
        return std::unexpected(std::move(ready.error()));
    return exchange;
}

Multi::Multi() {
    if (global_init()) multi_ = curl_multi_init();
}

Multi::~Multi() {
    stop_all();
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

bool Multi::add(ExchangePtr exchange, std::size_t tag) {
    if (!multi_ || !exchange) return false;
    CURL* easy = exchange->easy();
    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) return false;
    running_.emplace(easy, std::pair{std::move(exchange), tag});
    return true;
}

std::vector<Multi::Finished> Multi::collect() {
    auto* multi = static_cast<CURLM*>(multi_);
    int still_running = 0;
    curl_multi_perform(multi, &still_running);
    std::vector<Finished> finished;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode code = message->data.result;
        auto it = running_.find(easy);
        if (it == running_.end()) continue;
        curl_multi_remove_handle(multi, easy);
        // The next hop of a redirect runs on the same handle; a connection that stays open is
        // reused.
        const bool hop = it->second.first->follow_redirect(code);
        if (hop && curl_multi_add_handle(multi, easy) == CURLM_OK) continue;
        auto [exchange, tag] = std::move(it->second);
        running_.erase(it);
        auto result = hop ? std::unexpected(error(ErrorKind::Builder, kBuilderErrorText)) : exchange->finish(code);
        finished.push_back({tag, std::move(result), std::move(exchange)});
    }
    return finished;
}

std::vector<Multi::Finished> Multi::step(std::chrono::milliseconds wait) {
    if (!multi_) return {};
    auto wait_ms = std::clamp<long long>(wait.count(), 0, poll_wait_ms());
    if (running_.empty()) {
        // Nothing in flight (a retry's pause, say): wait all the same, until the time or a wake().
        curl_multi_poll(static_cast<CURLM*>(multi_), nullptr, 0, static_cast<int>(wait_ms), nullptr);
        return {};
    }
    auto finished = collect();
    if (!finished.empty() || running_.empty()) return finished;
    curl_multi_poll(static_cast<CURLM*>(multi_), nullptr, 0, static_cast<int>(wait_ms), nullptr);
    return collect();
}

void Multi::wake() {
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

std::vector<std::size_t> Multi::stop_all() {
    std::vector<std::size_t> tags;
    for (auto& [easy, entry] : running_) {
        curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy));
        tags.push_back(entry.second);
    }
    running_.clear();
    return tags;
}

}  // namespace detail

TimeLimits time_limits() {
    load_limits();
    using std::chrono::milliseconds;
    return TimeLimits{milliseconds(limit_ms.connect.load()), milliseconds(limit_ms.stall.load()),
                      milliseconds(limit_ms.document.load()), milliseconds(limit_ms.sign_in.load()),
                      milliseconds(limit_ms.file.load())};
}

void set_time_limits(TimeLimits limits) {
    load_limits();
    limit_ms.connect.store(raised_to_least(limits.connect.count()));
    limit_ms.stall.store(raised_to_least(limits.stall.count()));
    limit_ms.document.store(raised_to_least(limits.document.count()));
    limit_ms.sign_in.store(raised_to_least(limits.sign_in.count()));
    limit_ms.file.store(raised_to_least(limits.file.count()));
}

std::expected<ResponseHead, Error> stream(const Request& request, const HeadHandler& on_head,
                                          const ChunkHandler& on_chunk) {
    // On a multi of its own, like every other exchange, so the stall limit is looked at as
    // often as the multi loop comes round.
    auto exchange = detail::make_exchange(request, on_head, on_chunk);
    if (!exchange) return std::unexpected(std::move(exchange.error()));
    detail::Multi multi;
    if (!multi.add(std::move(*exchange), 0)) return std::unexpected(error(ErrorKind::Builder, kBuilderErrorText));
    for (;;) {
        auto finished = multi.step(std::chrono::milliseconds(1000));
        if (!finished.empty()) return std::move(finished.front().result);
    }
}

namespace {

// A body of unknown length, grown by remapping its pages instead of copying them: holding a body
// up to the cap never takes twice the cap, as a doubling string would while it moves.
class BodyBuffer {
public:
    BodyBuffer() = default;
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;
    ~BodyBuffer() { release(); }

    bool append(std::string_view piece) {
        if (piece.size() > capacity_ - size_) {
            std::size_t wanted = std::max({capacity_ * 2, size_ + piece.size(), std::size_t{1} << 20});
            wanted = (wanted + 4095) & ~std::size_t{4095};
            void* grown = data_ ? ::mremap(data_, capacity_, wanted, MREMAP_MAYMOVE)
                                : ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (grown == MAP_FAILED) return false;
            data_ = static_cast<char*>(grown);
            capacity_ = wanted;
        }
        std::memcpy(data_ + size_, piece.data(), piece.size());
        size_ += piece.size();
        return true;
    }
    std::size_t size() const { return size_; }
    std::string text() const { return std::string(data_ ? data_ : "", size_); }
    void release() {
        if (data_) ::munmap(data_, capacity_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace

std::expected<Response, Error> fetch(const Request& request, std::size_t body_cap) {
    Response response;
    BodyBuffer unannounced;  // used when the head gives no length
    bool announced = false;
    const auto too_long = std::unexpected(error(ErrorKind::Decode, kBrokenBodyText));
    auto check_head = [&](const ResponseHead& head) -> std::expected<void, Error> {
        if (head.content_length && *head.content_length > body_cap) return too_long;
        announced = head.content_length.has_value();
        if (announced) response.body.reserve(static_cast<std::size_t>(*head.content_length));
        return {};
    };
    auto head = stream(request, check_head, [&](std::string_view chunk) -> std::expected<void, Error> {
        std::size_t held = announced ? response.body.size() : unannounced.size();
        if (chunk.size() > body_cap - held) {
            response.body = std::string();  // give the memory back at once
            unannounced.release();
            return too_long;
        }
        if (announced) {
            response.body.append(chunk);
        } else if (!unannounced.append(chunk)) {
            return std::unexpected(error(ErrorKind::Decode, kBrokenBodyText));
        }
        return {};
    });
    if (!head) return std::unexpected(head.error());
    if (!announced) {
        response.body = unannounced.text();
        unannounced.release();
    }
    response.head = std::move(*head);
    return response;
}

std::string status_text(long status) {
    static const std::map<long, const char*> phrases = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    auto it = phrases.find(status);
    return std::to_string(status) + " " + (it == phrases.end() ? "<unknown status code>" : it->second);
}

}  // namespace ostrel::http
