#include "platform/transfer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>

#include <curl/curl.h>
#include <unistd.h>

#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/http_multi.hpp"
#include "platform/fs.hpp"
#include "platform/temp_file.hpp"

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked of the socket at a time: fewer, larger pieces mean fewer writes, hash updates and
// progress calls per file.
constexpr long kReceiveBuffer = 512 * 1024;

// A body up to this size that nobody watches piece by piece is written as it comes: the few
// extra writes cost less than a buffer kept warm for every place in flight.
constexpr std::uint64_t kSmallBody = 256 * 1024;

constexpr char kCancelledText[] = "cancelled";

http::Error fs_error(int error) { return http::make_error(http::ErrorKind::FileSystem, errno_text(error)); }

class Engine;

// What one place in flight keeps for the whole run: its HTTP handle and its piece buffer.
struct Slot {
    http::detail::ExchangePtr exchange;  // held here between requests; with the multi during one
    std::unique_ptr<char[]> buffer;      // kReceiveBuffer bytes, made when first needed
};

// One try of one item: its temporary file, digest and count, from the head to the rename.
class Attempt {
public:
    Attempt(const TransferItem& item, std::size_t index, Engine& engine, Slot& slot, bool watched)
        : item_(item), index_(index), engine_(engine), slot_(slot), watched_(watched) {}
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() { discard(); }

    std::expected<void, http::Error> on_head(const http::ResponseHead& head) {
        if (head.status < 200 || head.status > 299)
            return std::unexpected(
                http::make_error(http::ErrorKind::Status, "HTTP " + http::status_text(head.status), head.status));
        if (item_.size && head.content_length && *head.content_length > *item_.size)
            return std::unexpected(too_large(*head.content_length));
        total_ = head.content_length;
        gather_ = watched_ || !total_ || *total_ > kSmallBody;
        return open();
    }

    // libcurl hands the body over in small slices; those of one received block are gathered into
    // pieces of up to one receive (see flush) so that writes, digest updates and progress reports
    // go per piece. A small body nobody watches is written slice by slice, without the copy.
    std::expected<void, http::Error> on_chunk(std::string_view slice) {
        if (error_) return std::unexpected(*error_);
        received_ += slice.size();
        if (item_.size && received_ > *item_.size) return std::unexpected(too_large(received_));
        // A short slice ends the block (or a chunk of a chunked body): alone, it is the piece.
        if (buffered_ == 0 && (!gather_ || slice.size() < CURL_MAX_WRITE_SIZE)) return write_piece(slice);
        if (slice.size() > kReceiveBuffer - buffered_) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        if (slice.size() >= kReceiveBuffer) return write_piece(slice);
        if (!slot_.buffer) slot_.buffer = std::make_unique_for_overwrite<char[]>(kReceiveBuffer);
        std::memcpy(slot_.buffer.get() + buffered_, slice.data(), slice.size());
        buffered_ += slice.size();
        if (slice.size() < CURL_MAX_WRITE_SIZE) return flush();
        return {};
    }

    // Writes what has been gathered as one piece. The engine calls this after every round of
    // receiving, so a slow body is reported as it arrives; a failure ends the transfer at its
    // next slice, or at its end.
    std::expected<void, http::Error> flush() {
        if (error_) return std::unexpected(*error_);
        if (buffered_ == 0) return {};
        auto written = write_piece(std::string_view(slot_.buffer.get(), buffered_));
        buffered_ = 0;
        if (!written) error_ = written.error();
        return written;
    }

    // After the whole body: checks it and moves it into place, unless the run has been stopped
    // meanwhile. On failure nothing of it stays.
    TransferResult finish(http::ResponseHead head);

private:
    http::Error too_large(std::uint64_t got) const {
        return http::make_error(http::ErrorKind::Size, "Size mismatch: expected " + std::to_string(*item_.size) +
                                                           " bytes, got " + (got == received_ ? "at least " : "") +
                                                           std::to_string(got));
    }

    std::expected<void, http::Error> write_piece(std::string_view piece);

    std::expected<void, http::Error> open() {
        // What can never be renamed into place fails before the body is fetched.
        if (item_.dest.empty() || !item_.dest.has_filename()) return std::unexpected(fs_error(item_.dest.empty() ? ENOENT : EISDIR));
        if (!item_.dest_absent && ::lstat(item_.dest.c_str(), &existing_) == 0) {
            if (S_ISDIR(existing_.st_mode)) return std::unexpected(fs_error(EISDIR));
            had_existing_ = true;
        }
        const fs::path folder = item_.dest.parent_path();
        // A new file is made without a name and linked in under its own only when complete: it
        // is never seen there half-written, a run that is killed leaves nothing, and the folder
        // is changed once instead of three times. The folder is made only when it is missing:
        // most files land in folders that exist.
        auto file = TempFile::create(folder, item_.mode.value_or(0666), !had_existing_);
        if (!file && (file.error() == ENOENT || file.error() == ENOTDIR) && !folder.empty()) {
            if (auto made = create_folders(folder); !made)
                return std::unexpected(http::make_error(http::ErrorKind::FileSystem, made.error()));
            file = TempFile::create(folder, item_.mode.value_or(0666), !had_existing_);
        }
        if (!file) return std::unexpected(fs_error(file.error()));
        file_.emplace(std::move(*file));
        switch (item_.digest) {
            case DigestKind::None: break;
            case DigestKind::Sha1: hasher_.emplace(Hasher::Algorithm::Sha1); break;
            case DigestKind::Sha256: hasher_.emplace(Hasher::Algorithm::Sha256); break;
        }
        return {};
    }

    std::expected<TransferDone, http::Error> settle() {
        TransferDone done;
        done.bytes = bytes_;
        if (hasher_) done.digest = hasher_->hex_digest();
        if (!item_.expected_digest.empty() && !models::equals_ignoring_ascii_case(done.digest, item_.expected_digest)) {
            auto error = http::make_error(http::ErrorKind::Digest,
                                          "Hash mismatch: expected " + item_.expected_digest + ", got " + done.digest);
            error.actual_digest = done.digest;
            return std::unexpected(std::move(error));
        }
        if (!item_.mode_for_replaced && had_existing_) {
            if (auto bits = bits_to_keep(existing_); bits && ::fchmod(file_->fd(), *bits) != 0)
                return std::unexpected(fs_error(errno));
        }
        auto landed = file_->land(item_.dest, Landing::Replace, Durability::Plain);
        file_.reset();
        if (!landed) return std::unexpected(fs_error(landed.error()));
        return done;
    }

    void discard() { file_.reset(); }

    const TransferItem& item_;
    std::size_t index_;
    Engine& engine_;
    Slot& slot_;
    std::optional<TempFile> file_;  // the body's file, until it lands or is dropped
    struct stat existing_ {};  // what stood at `dest` when the body began (when had_existing_)
    bool had_existing_ = false;
    std::optional<Hasher> hasher_;
    std::uint64_t bytes_ = 0;     // written
    std::uint64_t received_ = 0;  // handed over by the client
    std::size_t buffered_ = 0;    // gathered in the slot's buffer since the last piece
    std::optional<http::Error> error_;  // a failed write, reported at the next chance
    std::optional<std::uint64_t> total_;
    bool watched_;        // someone follows the pieces (on_progress)
    bool gather_ = true;  // slices are gathered into pieces
};

using ItemSource = std::function<TransferItem(std::size_t)>;

// A run: the items, the shared counters and the callbacks, and the threads that share the limit.
class Engine {
public:
    Engine(std::size_t count, const ItemSource& item_at, const TransferOptions& options,
           std::vector<TransferResult>* results)
        : count_(count), item_at_(item_at), options_(options), results_(results), tries_(count, 0) {}

    void run();

    bool stopped() const { return stopped_.load(std::memory_order_acquire); }

    // The next item not yet started, and the item itself; nothing once all have been taken or
    // the run has stopped.
    std::optional<std::pair<std::size_t, TransferItem>> take() {
        std::lock_guard lock(mutex_);
        if (stopped() || next_ >= count_) return std::nullopt;
        std::size_t index = next_++;
        return std::pair{index, item_at_(index)};
    }
    bool all_taken() {
        std::lock_guard lock(mutex_);
        return stopped() || next_ >= count_;
    }

    // Tries of an item so far; one thread at a time handles an item.
    void count_try(std::size_t index) { ++tries_[index]; }
    unsigned tries(std::size_t index) const { return tries_[index]; }
    const TransferOptions& options() const { return options_; }

    void progress(std::size_t index, std::uint64_t bytes, std::optional<std::uint64_t> total) {
        if (!options_.on_progress) return;
        std::lock_guard lock(mutex_);
        options_.on_progress(index, bytes, total);
    }

    // The item's result for good; a false from on_done stops everything else.
    void end(std::size_t index, TransferResult result);

    static TransferResult cancelled() {
        return std::unexpected(http::make_error(http::ErrorKind::Cancelled, kCancelledText));
    }

private:
    class Worker;

    std::size_t count_;
    const ItemSource& item_at_;
    const TransferOptions& options_;
    std::vector<TransferResult>* results_;  // kept when asked for
    std::vector<unsigned> tries_;
    std::mutex mutex_;  // the callbacks, item_at_ and next_
    std::size_t next_ = 0;
    std::atomic<bool> stopped_{false};
    std::vector<std::unique_ptr<Worker>> workers_;
};

// One engine thread: its own curl_multi and its share of the places in flight.
class Engine::Worker {
public:
    Worker(Engine& engine, std::size_t places) : engine_(engine), places_(places) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void wake() { multi_.wake(); }

    void run() {
        for (;;) {
            if (engine_.stopped()) return stop();
            start_more();
            if (multi_.in_flight() == 0 && waiting_.empty() && engine_.all_taken()) return;
            auto round = multi_.step(wait_time());
            for (auto& place : places_) {
                if (place.attempt) (void)place.attempt->flush();
            }
            for (auto& finished : round) {
                Place& place = places_[finished.tag];
                place.slot.exchange = std::move(finished.exchange);
                TransferResult result = finished.result
                                            ? place.attempt->finish(std::move(*finished.result))
                                            : TransferResult(std::unexpected(std::move(finished.result.error())));
                ended_try(place, std::move(result));
            }
        }
    }

private:
    struct Place {
        Slot slot;
        std::size_t index = 0;
        std::optional<TransferItem> item;  // while an attempt of it runs
        std::optional<Attempt> attempt;
    };
    struct Waiting {
        Clock::time_point due;
        std::size_t index;
        TransferItem item;
    };

    // Retries whose pause is over go first, then items not yet tried.
    void start_more() {
        for (auto& place : places_) {
            if (place.item) continue;
            const auto now = Clock::now();
            auto due = std::ranges::find_if(waiting_, [&](const Waiting& w) { return w.due <= now; });
            if (due != waiting_.end()) {
                std::size_t index = due->index;
                TransferItem item = std::move(due->item);
                waiting_.erase(due);
                start(place, index, std::move(item));
            } else if (auto next = engine_.take()) {
                start(place, next->first, std::move(next->second));
            } else {
                return;
            }
        }
    }

    void start(Place& place, std::size_t index, TransferItem item) {
        engine_.count_try(index);
        place.index = index;
        place.item = std::move(item);
        place.item->request.kind = http::RequestKind::File;
        place.item->request.size = place.item->size;
        Attempt* a = &place.attempt.emplace(*place.item, index, engine_, place.slot,
                                            static_cast<bool>(engine_.options().on_progress));
        if (!multi_.usable())
            return ended_try(place, std::unexpected(http::make_error(http::ErrorKind::Builder, http::kBuilderErrorText)));
        auto ready = http::detail::prepare_exchange(
            place.slot.exchange, place.item->request, [a](const http::ResponseHead& head) { return a->on_head(head); },
            [a](std::string_view piece) { return a->on_chunk(piece); }, kReceiveBuffer);
        if (!ready) return ended_try(place, std::unexpected(std::move(ready.error())));
        if (!multi_.add(std::move(place.slot.exchange), static_cast<std::size_t>(&place - places_.data())))
            return ended_try(place, std::unexpected(http::make_error(http::ErrorKind::Builder, http::kBuilderErrorText)));
    }

    void ended_try(Place& place, TransferResult result) {
        place.attempt.reset();
        const std::size_t index = place.index;
        TransferItem item = std::move(*place.item);
        place.item.reset();
        const RetryPolicy& retry = engine_.options().retry;
        const unsigned tries = engine_.tries(index);
        if (!result && !engine_.stopped() && tries < retry.attempts && result.error().kind != http::ErrorKind::Cancelled &&
            result.error().kind != http::ErrorKind::Size && (!retry.retry_if || retry.retry_if(result.error()))) {
            std::chrono::milliseconds pause{0};
            if (!retry.pauses.empty()) pause = retry.pauses[std::min<std::size_t>(tries - 1, retry.pauses.size() - 1)];
            waiting_.push_back({Clock::now() + pause, index, std::move(item)});
            return;
        }
        engine_.end(index, std::move(result));
    }

    // The run has been stopped: what is in flight or waiting for a retry ends as cancelled.
    void stop() {
        for (std::size_t tag : multi_.stop_all()) {
            Place& place = places_[tag];
            place.attempt.reset();  // removes its temporary file
            place.item.reset();
            engine_.end(place.index, Engine::cancelled());
        }
        for (const auto& w : waiting_) engine_.end(w.index, Engine::cancelled());
        waiting_.clear();
    }

    std::chrono::milliseconds wait_time() const {
        if (waiting_.empty()) return std::chrono::milliseconds(1000);
        auto soonest = std::ranges::min_element(waiting_, {}, &Waiting::due)->due;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    Engine& engine_;
    std::vector<Place> places_;
    http::detail::Multi multi_;
    std::deque<Waiting> waiting_;
};

// The engine's threads: up to four, each with an equal share of the limit, and never more than
// half the machine's cores (the rest hash files, build and run the rest of the program).
constexpr std::size_t kMostThreads = 4;

void Engine::run() {
    if (count_ == 0) return;
    const std::size_t limit = std::max<std::size_t>(options_.max_in_flight, 1);
    const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency() / 2, 1);
    const std::size_t threads = std::min({limit, count_, kMostThreads, cores});
    for (std::size_t w = 0; w < threads; ++w)
        workers_.push_back(std::make_unique<Worker>(*this, limit / threads + (w < limit % threads ? 1 : 0)));

    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&](Worker& worker) {
        try {
            worker.run();
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            if (!failure) failure = std::current_exception();
            stopped_.store(true, std::memory_order_release);
            for (auto& w : workers_) w->wake();
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t w = 1; w < threads; ++w) helpers.emplace_back([&, w] { work(*workers_[w]); });
        work(*workers_[0]);
    }
    if (failure) std::rethrow_exception(failure);
    // Items never started (the run was stopped) end as cancelled, each once.
    while (next_ < count_) end(next_++, cancelled());
}

void Engine::end(std::size_t index, TransferResult result) {
    std::lock_guard lock(mutex_);
    const TransferResult* kept = &result;
    if (results_) {
        (*results_)[index] = std::move(result);
        kept = &(*results_)[index];
    }
    if (stopped()) {
        if (options_.on_done) options_.on_done(index, *kept);
        return;
    }
    if (options_.on_done && !options_.on_done(index, *kept)) {
        stopped_.store(true, std::memory_order_release);
        for (auto& w : workers_) w->wake();
    }
}

std::expected<void, http::Error> Attempt::write_piece(std::string_view piece) {
    std::size_t done = 0;
    while (done < piece.size()) {
        ssize_t n = ::write(file_->fd(), piece.data() + done, piece.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fs_error(errno));
        }
        if (n == 0) return std::unexpected(fs_error(EIO));
        done += static_cast<std::size_t>(n);
    }
    if (hasher_) hasher_->update(piece);
    bytes_ += piece.size();
    engine_.progress(index_, bytes_, total_);
    return {};
}

TransferResult Attempt::finish(http::ResponseHead head) {
    auto flushed = flush();
    TransferResult done = !flushed           ? TransferResult(std::unexpected(flushed.error()))
                          : engine_.stopped() ? Engine::cancelled()
                                              : settle();
    discard();
    if (!done) return done;
    done->head = std::move(head);
    return done;
}

}  // namespace

std::vector<TransferResult> run_transfers(std::vector<TransferItem> items, const TransferOptions& options) {
    std::vector<TransferResult> results(items.size(), Engine::cancelled());
    const ItemSource source = [&](std::size_t index) { return std::move(items[index]); };
    Engine(items.size(), source, options, &results).run();
    return results;
}

void run_transfers(std::size_t count, const std::function<TransferItem(std::size_t index)>& item_at,
                   const TransferOptions& options) {
    Engine(count, item_at, options, nullptr).run();
}

TransferResult transfer_one(TransferItem item, const TransferOptions& options) {
    std::vector<TransferItem> items;
    items.push_back(std::move(item));
    return std::move(run_transfers(std::move(items), options).front());
}

}  // namespace ostrel::platform
