#pragma once
// Many HTTP exchanges on one curl_multi, for the platform layer's own loops (a streamed request
// and the transfer engine). Exchanges follow every rule of http.hpp; a multi
// keeps its connections open between the exchanges it runs, so later ones reuse them. An
// exchange that has ended can be prepared again for the next request: its handle and buffers are
// kept, so a loop of many requests allocates them once.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <vector>

#include "platform/http.hpp"

namespace ostrel::http::detail {

class Exchange;
struct ExchangeDeleter {
    void operator()(Exchange* exchange) const;
};
using ExchangePtr = std::unique_ptr<Exchange, ExchangeDeleter>;

// One request made ready to run, keeping its handlers. `receive_buffer` (bytes, 0: libcurl's
// default) sets the size of the pieces the body arrives in.
std::expected<ExchangePtr, Error> make_exchange(const Request& request, HeadHandler on_head, ChunkHandler on_chunk,
                                                long receive_buffer = 0);

// The same, reusing `exchange` (one that is not running) when it holds one; on failure
// `exchange` may be left empty.
std::expected<void, Error> prepare_exchange(ExchangePtr& exchange, const Request& request, HeadHandler on_head,
                                            ChunkHandler on_chunk, long receive_buffer = 0);

class Multi {
public:
    Multi();
    ~Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    bool usable() const { return multi_ != nullptr; }

    // Starts `exchange`; `tag` names it in what step() answers. False when it cannot start.
    bool add(ExchangePtr exchange, std::size_t tag);
    std::size_t in_flight() const { return running_.size(); }

    struct Finished {
        std::size_t tag;
        std::expected<ResponseHead, Error> result;
        ExchangePtr exchange;  // ended; may be prepared again
    };
    // Moves every exchange on as far as it goes, waiting up to `wait` for activity when none ends
    // at once (with none in flight, waiting `wait` or until wake()); answers the exchanges that ended.
    std::vector<Finished> step(std::chrono::milliseconds wait);

    // Stops every exchange in flight; answers their tags.
    std::vector<std::size_t> stop_all();

    // Ends a wait in step() at once; may be called from any thread.
    void wake();

private:
    std::vector<Finished> collect();

    void* multi_ = nullptr;  // CURLM*
    std::map<void*, std::pair<ExchangePtr, std::size_t>> running_;  // by easy handle
};

}  // namespace ostrel::http::detail
