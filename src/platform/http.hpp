#pragma once
// HTTP over libcurl: one easy handle per request, redirects followed up to 10, no time-out,
// proxy from the environment, the system's CA store. Failures carry the page's fixed texts:
//   "builder error"                               no absolute URL, or the client cannot be set up
//   "builder error for url (U)"                   no host, or a scheme other than http/https
//   "error sending request for url (U)"           resolution, connection, TLS, proxy, or a
//                                                 connection that breaks before the head
//   "error following redirect for url (U)"        an eleventh redirect in a row
//   "error decoding response body"                the body breaks off (or does not decode)
// U is the URL in its normalised written form (see normalize_url).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::http {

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

// A handler's error ends the transfer; that error text is then the result, unchanged.
using HeadHandler = std::function<std::expected<void, std::string>(const ResponseHead&)>;
using ChunkHandler = std::function<std::expected<void, std::string>(std::string_view chunk)>;

// Sends the request and reads the whole body into memory.
std::expected<Response, std::string> fetch(const Request& request);

// Sends the request and hands the body over piece by piece as it arrives. on_head (may be
// empty) runs once, before the first chunk.
std::expected<ResponseHead, std::string> stream(const Request& request, const HeadHandler& on_head,
                                                const ChunkHandler& on_chunk);

// Many streamed transfers on one thread (curl_multi), at most max_in_flight at once, started in
// the order given. Each transfer's on_done runs exactly once, on the calling thread, as it ends.
struct Transfer {
    Request request;
    HeadHandler on_head;    // may be empty
    ChunkHandler on_chunk;  // may be empty: the body is then discarded
    std::function<void(std::expected<ResponseHead, std::string>)> on_done;
};
void run_transfers(std::vector<Transfer> transfers, std::size_t max_in_flight);

// The WHATWG serialisation of an absolute URL (scheme and host lower-cased, default port
// dropped, an empty path written "/"), or nothing when the text is no absolute URL.
std::optional<std::string> normalize_url(std::string_view url);

// "404 Not Found", "599 <unknown status code>": a status code with its standard reason phrase.
std::string status_text(long status);

}  // namespace ostrel::http
