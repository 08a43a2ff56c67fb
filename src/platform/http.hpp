#pragma once
// HTTP over libcurl: redirects followed up to 10, proxy from the environment, the system's CA
// store. Each redirect is checked and followed here, one hop at a time, from libcurl's own reading
// of the answer (its status and the target of its Location); the head is never read a second time
// to decide anything. Every request gets a connect limit (30 s), a stall limit (60 s without a byte moving) and
// an overall limit fitted to its kind (see TimeLimits). A request that runs out of time before the
// final answer's head fails as a failed send, one that runs out in the body as a broken body.
// Failures carry the page's fixed texts:
//   "builder error"                               no absolute URL, or the client cannot be set up
//   "builder error for url (U)"                   no host, or a scheme other than http/https
//   "error sending request for url (U)"           resolution, connection, TLS, proxy, or a
//                                                 connection that breaks before the head
//   "error following redirect for url (U)"        an eleventh redirect in a row, one to a scheme
//                                                 other than http/https, or one its rule refuses
//   "error decoding response body"                the body breaks off (or does not decode), or
//                                                 its trailer lines run past 16 KiB or 64 lines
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
enum class ErrorKind { Builder, Send, Redirect, Decode, Status, FileSystem, Digest, Size, Cancelled, Handler };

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

// What a request is for; it decides the request's overall time limit (TimeLimits).
enum class RequestKind {
    Document,  // a content query or a JSON document
    SignIn,    // one step of a sign-in
    File,      // a file's body, of `Request::size` bytes when that is known
};

// Which redirects a request follows. A request that carries a secret (a sign-in form, a token)
// follows only those that stay on its own origin (scheme, host and port): never one to another
// host or port, nor from https to http. Any other is refused as "error following redirect".
enum class RedirectRule { Any, SameOrigin };

struct Request {
    std::string method = "GET";       // "GET" or "POST"
    std::string url;
    Headers headers;                  // sent as given, in order
    std::optional<std::string> body;  // request body (POST)
    RequestKind kind = RequestKind::Document;
    std::optional<std::uint64_t> size;  // a File's declared size, for its time limit
    RedirectRule redirects = RedirectRule::Any;
};

struct ResponseHead {
    long status = 0;
    Headers headers;                            // of the final answer, in order received, as
                                                // libcurl's header store keeps them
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

// The limits every request gets. Each request has, besides the connect and stall limits, an
// overall limit from its start to its last byte: `document` for a content query or a JSON
// document, `sign_in` for a sign-in step, and for a file `file` plus one second for every
// kFileBytesPerSecond bytes of its declared size (or, when no size is declared, of what has
// arrived so far: a body that trickles in slower than that ends once `file` has passed). Running
// out of time ends a request with the same texts as a stall.
//
// Tests lower them with set_time_limits or, for a whole process, the environment variables
// OSTREL_HTTP_CONNECT_LIMIT_MS, OSTREL_HTTP_STALL_LIMIT_MS, OSTREL_HTTP_DOCUMENT_LIMIT_MS,
// OSTREL_HTTP_SIGN_IN_LIMIT_MS and OSTREL_HTTP_FILE_LIMIT_MS (read once, at the first request).
// No limit is taken below kLeastTimeLimit; a value from the environment that is no positive
// number of milliseconds leaves the default.
struct TimeLimits {
    std::chrono::milliseconds connect{30'000};
    std::chrono::milliseconds stall{60'000};
    std::chrono::milliseconds document{120'000};
    std::chrono::milliseconds sign_in{20'000};
    std::chrono::milliseconds file{120'000};
};
inline constexpr std::chrono::milliseconds kLeastTimeLimit{100};
inline constexpr std::uint64_t kFileBytesPerSecond = 8 * 1024;
TimeLimits time_limits();
void set_time_limits(TimeLimits limits);


// "404 Not Found", "599 <unknown status code>": a status code with its standard reason phrase.
std::string status_text(long status);

}  // namespace ostrel::http
