#pragma once
// HTTP over libcurl: one easy handle per request, redirects followed up to 10, proxy from the
// environment, the system's CA store. Every request gets a connect limit (30 s) and a stall limit
// (60 s without a byte moving); a transfer that keeps moving is never cut. A stall before the
// final answer's head fails as a failed send, a stall in the body as a broken body.
// Failures carry the page's fixed texts:
//   "builder error"                               no absolute URL, or the client cannot be set up
//   "builder error for url (U)"                   no host, or a scheme other than http/https
//   "error sending request for url (U)"           resolution, connection, TLS, proxy, or a
//                                                 connection that breaks before the head
//   "error following redirect for url (U)"        an eleventh redirect in a row
//   "error decoding response body"                the body breaks off (or does not decode)
// U is the URL in its normalised written form (normalize_url, platform/url.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::http {

// What went wrong, for callers that branch on it; `text` is exactly what the page sees.
enum class ErrorKind { Builder, Send, Redirect, Decode, Status, FileSystem, Digest, Cancelled, Handler };

struct Error {
    ErrorKind kind;
    std::string text;
    long status = 0;            // for Status
    std::string actual_digest;  // for Digest
};

inline Error make_error(ErrorKind kind, std::string text, long status = 0) {
    return Error{kind, std::move(text), status, {}};
}

inline constexpr char kBuilderErrorText[] = "builder error";
inline constexpr char kBrokenBodyText[] = "error decoding response body";

// The body cap of whole-body fetches.
inline constexpr std::size_t kDefaultBodyCap = std::size_t{64} << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";       // "GET" or "POST"
    std::string url;
    Headers headers;                  // sent as given, in order
    std::optional<std::string> body;  // request body (POST)
};

struct ResponseHead {
    long status = 0;
    Headers headers;                            // of the final answer, in order received
    std::optional<std::uint64_t> content_length;  // none when the answer does not say
    std::string url;                            // the final URL after redirects
};

struct Response {
    ResponseHead head;
    std::string body;
};

// A handler's error ends the transfer; that error is then the result, unchanged.
using HeadHandler = std::function<std::expected<void, Error>(const ResponseHead&)>;
using ChunkHandler = std::function<std::expected<void, Error>(std::string_view chunk)>;

// Sends the request and reads the whole body into memory. A body longer than `body_cap` bytes
// fails as a broken body (kind Decode) without being held.
std::expected<Response, Error> fetch(const Request& request, std::size_t body_cap = kDefaultBodyCap);

// Sends the request and hands the body over piece by piece as it arrives. on_head (may be
// empty) runs once, before the first chunk.
std::expected<ResponseHead, Error> stream(const Request& request, const HeadHandler& on_head,
                                          const ChunkHandler& on_chunk);

// Many streamed transfers on one thread (curl_multi), at most max_in_flight at once, started in
// the order given. Each transfer's on_done runs exactly once, on the calling thread, as it ends.
struct Transfer {
    Request request;
    HeadHandler on_head;    // may be empty
    ChunkHandler on_chunk;  // may be empty: the body is then discarded
    std::function<void(std::expected<ResponseHead, Error>)> on_done;
};
void run_transfers(std::vector<Transfer> transfers, std::size_t max_in_flight);

// The connect and stall limits every request gets. Tests lower them with set_time_limits or,
// for a whole process, the environment variables OSTREL_HTTP_CONNECT_LIMIT_MS and
// OSTREL_HTTP_STALL_LIMIT_MS (read once, at the first request).
struct TimeLimits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds stall{60'000};
};
TimeLimits time_limits();
void set_time_limits(TimeLimits limits);


// "404 Not Found", "599 <unknown status code>": a status code with its standard reason phrase.
std::string status_text(long status);

}  // namespace ostrel::http
