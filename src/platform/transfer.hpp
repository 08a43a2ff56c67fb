#pragma once
// The one place where bytes from the network become files.
//
// Each body streams into a temporary file of its own beside its destination (platform/temp_file:
// a new file without a name, one that replaces another under a temporary name), is hashed while
// it streams, checked against the expected digest, and only then put in place. A link at the
// destination is replaced, never written through. A run keeps a few engine threads, each with its own curl_multi, its share of
// the limit in flight, and for each place in flight one HTTP handle and one buffer kept for the
// whole run; connections are reused within a run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/http.hpp"

namespace ostrel::platform {

enum class DigestKind { None, Sha1, Sha256 };

struct TransferItem {
    http::Request request;                 // usually a GET
    std::filesystem::path dest;            // final path; missing parent folders are created
    DigestKind digest = DigestKind::None;  // computed while the body streams
    std::string expected_digest;           // hex, any letter case; empty: not checked
    std::optional<mode_t> mode;            // bits for a new file (default 0666 less umask); a
                                           // replaced file keeps its own bits
    bool mode_for_replaced = false;        // `mode` also for a file that is replaced
    // The size the document naming the file declares: a body that announces more or passes it
    // fails at once with kind Size ("Size mismatch: expected {size} bytes, got {n}"), is not
    // tried again, and leaves nothing. It also sets the request's time limit (http.hpp).
    std::optional<std::uint64_t> size;
    bool dest_absent = false;  // the caller has just found nothing at `dest`: it is not looked at again
};

struct TransferDone {
    std::string digest;  // lower-case hex of the chosen kind ("" for None)
    std::uint64_t bytes = 0;
    http::ResponseHead head;
};
using TransferResult = std::expected<TransferDone, http::Error>;
// Failures: kinds Builder/Send/Redirect/Decode as http gives them; Status for an answer outside
// 200-299 (text "HTTP {code} {reason}", error.status set, nothing written); Digest for a mismatch
// (text "Hash mismatch: expected {expected}, got {actual}", error.actual_digest set); FileSystem for
// a local write/rename failure (the file system's text); Size for a body larger than the item's
// declared size; Cancelled for items stopped by the caller.
// On every failure the temporary file is removed and `dest` is untouched.

struct RetryPolicy {
    unsigned attempts = 1;                             // total tries per item
    std::vector<std::chrono::milliseconds> pauses;     // pause before try 2, 3, ... (last repeats)
    std::function<bool(const http::Error&)> retry_if;  // empty: retry every failure kind
};

struct TransferOptions {
    std::size_t max_in_flight = 8;
    RetryPolicy retry;
    // After each piece of body written to disk: item index, bytes of this item so far, its
    // Content-Length if any. Runs on one of the engine's threads, never two at once (nor at once
    // with on_done).
    std::function<void(std::size_t index, std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
    // Once per item when it has finished for good (after its retries). Return false to cancel the
    // rest: nothing new starts, transfers in flight stop with kind Cancelled (text "cancelled"),
    // and every item still open then gets its on_done too (its answer no longer counts).
    std::function<bool(std::size_t index, const TransferResult& result)> on_done;
};

// Runs every item, at most max_in_flight at once (connections reused within the run), and answers
// one result per item in the items' order. Blocks the calling thread, which is one of the
// engine's threads.
std::vector<TransferResult> run_transfers(std::vector<TransferItem> items, const TransferOptions& options);

// The same for `count` items made when each is started (`item_at(i)` is called once for each i,
// from the engine's threads, one at a time), with the results handed to on_done only: a run of
// many thousand files holds no more than the items in flight.
void run_transfers(std::size_t count, const std::function<TransferItem(std::size_t index)>& item_at,
                   const TransferOptions& options);

// One item; the same rules.
TransferResult transfer_one(TransferItem item, const TransferOptions& options = {});

}  // namespace ostrel::platform
