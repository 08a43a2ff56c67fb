#include "platform/transfer.hpp"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>

#include <curl/curl.h>
#include <unistd.h>

#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/http_multi.hpp"
#include "platform/fs.hpp"

namespace ostrel::platform {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked of the socket at a time: fewer, larger pieces mean fewer writes, hash updates and
// progress calls per file.
constexpr long kReceiveBuffer = 512 * 1024;

constexpr std::string_view kTempPrefix = ".ostrel-";
constexpr std::string_view kTempSuffix = ".part";
constexpr std::size_t kTempHexDigits = 16;

constexpr char kCancelledText[] = "cancelled";

http::Error fs_error(int error) { return http::make_error(http::ErrorKind::FileSystem, errno_text(error)); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ".ostrel-" + 16 random hex digits + ".part": the same length whatever the destination's name,
// so a destination name as long as the file system allows still has room for its temporary.
std::expected<std::string, http::Error> temp_name() {
    auto bytes = random_bytes(kTempHexDigits / 2);
    if (!bytes) return std::unexpected(http::make_error(http::ErrorKind::FileSystem, bytes.error()));
    return std::string(kTempPrefix) + models::to_hex(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()) +
           std::string(kTempSuffix);
}

bool is_temp_name(std::string_view name) {
    if (name.size() != kTempPrefix.size() + kTempHexDigits + kTempSuffix.size()) return false;
    if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return false;
    return std::ranges::all_of(name.substr(kTempPrefix.size(), kTempHexDigits), is_lower_hex);
}

// One try of one item: its temporary file, digest and count, from the head to the rename.
class Attempt {
public:
    Attempt(const TransferItem& item, std::size_t index, const TransferOptions& options)
        : item_(item), index_(index), options_(options) {}
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() { discard(); }

    std::expected<void, http::Error> on_head(const http::ResponseHead& head) {
        if (head.status < 200 || head.status > 299)
            return std::unexpected(
                http::make_error(http::ErrorKind::Status, "HTTP " + http::status_text(head.status), head.status));
        total_ = head.content_length;
        return open();
    }

    // libcurl hands the body over in small slices; they are gathered into pieces of up to one
    // receive (see flush) so that writes, digest updates and progress reports go per piece.
    std::expected<void, http::Error> on_chunk(std::string_view slice) {
        if (error_) return std::unexpected(*error_);
        if (slice.size() > kReceiveBuffer - buffered_) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        if (slice.size() >= kReceiveBuffer) return write_piece(slice);
        if (!buffer_) buffer_ = std::make_unique<char[]>(kReceiveBuffer);
        std::memcpy(buffer_.get() + buffered_, slice.data(), slice.size());
        buffered_ += slice.size();
        // libcurl hands over full slices while a received block lasts; a shorter one ends the
        // block or a chunk of a chunked body, and so the piece.
        if (slice.size() < CURL_MAX_WRITE_SIZE) return flush();
        return {};
    }

    // Writes what has been gathered as one piece. The engine calls this after every round of
    // receiving, so a slow body is reported as it arrives; a failure ends the transfer at its
    // next slice, or at its end.
    std::expected<void, http::Error> flush() {
        if (error_) return std::unexpected(*error_);
        if (buffered_ == 0) return {};
        auto written = write_piece(std::string_view(buffer_.get(), buffered_));
        buffered_ = 0;
        if (!written) error_ = written.error();
        return written;
    }

    // After the whole body: checks it and moves it into place. On failure nothing of it stays.
    TransferResult finish(http::ResponseHead head) {
        auto flushed = flush();
        auto done = flushed ? settle() : std::expected<TransferDone, http::Error>(std::unexpected(flushed.error()));
        discard();
        if (!done) return std::unexpected(std::move(done.error()));
        done->head = std::move(head);
        return done;
    }

private:
    std::expected<void, http::Error> write_piece(std::string_view piece) {
        std::size_t done = 0;
        while (done < piece.size()) {
            ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(fs_error(errno));
            }
            if (n == 0) return std::unexpected(fs_error(EIO));
            done += static_cast<std::size_t>(n);
        }
        if (hasher_) hasher_->update(piece);
        bytes_ += piece.size();
        if (options_.on_progress) options_.on_progress(index_, bytes_, total_);
        return {};
    }

    std::expected<void, http::Error> open() {
        // What can never be renamed into place fails before the body is fetched.
        if (item_.dest.empty() || !item_.dest.has_filename()) return std::unexpected(fs_error(item_.dest.empty() ? ENOENT : EISDIR));
        struct stat existing {};
        if (::lstat(item_.dest.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
            return std::unexpected(fs_error(EISDIR));
        const fs::path folder = item_.dest.parent_path();
        if (!folder.empty()) {
            if (auto made = create_folders(folder); !made)
                return std::unexpected(http::make_error(http::ErrorKind::FileSystem, made.error()));
        }
        const mode_t mode = item_.mode.value_or(0666);
        for (;;) {
            auto name = temp_name();
            if (!name) return std::unexpected(std::move(name.error()));
            fs::path temp = folder / *name;
            int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0) {
                fd_ = fd;
                temp_ = std::move(temp);
                break;
            }
            if (errno != EEXIST && errno != EINTR) return std::unexpected(fs_error(errno));
        }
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
        // The new content takes the permission bits of the file it replaces (an executable stays
        // executable), as rewriting that file would; only from a file of our own, so a file
        // someone else left at the name cannot lend its bits (world-writable, say) to ours.
        struct stat old {};
        if (!item_.mode_for_replaced && ::lstat(item_.dest.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
            old.st_uid == ::geteuid()) {
            if (::fchmod(fd_, old.st_mode & 07777) != 0) return std::unexpected(fs_error(errno));
        }
        int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR) return std::unexpected(fs_error(errno));
        // rename replaces whatever stands at the name, a link included, without following it.
        if (::rename(temp_.c_str(), item_.dest.c_str()) != 0) return std::unexpected(fs_error(errno));
        temp_.clear();
        return done;
    }

    void discard() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }

    const TransferItem& item_;
    std::size_t index_;
    const TransferOptions& options_;
    int fd_ = -1;
    fs::path temp_;  // set while a temporary file exists
    std::optional<Hasher> hasher_;
    std::uint64_t bytes_ = 0;
    std::unique_ptr<char[]> buffer_;  // slices gathered since the last piece
    std::size_t buffered_ = 0;
    std::optional<http::Error> error_;  // a failed write, reported at the next chance
    std::optional<std::uint64_t> total_;
};

class Engine {
public:
    Engine(std::vector<TransferItem> items, const TransferOptions& options)
        : items_(std::move(items)), options_(options), results_(items_.size(), cancelled()),
          tries_(items_.size(), 0) {}

    std::vector<TransferResult> run() {
        if (!multi_.usable()) {
            for (std::size_t i = 0; i < items_.size(); ++i)
                end(i, std::unexpected(http::make_error(http::ErrorKind::Builder, http::kBuilderErrorText)));
            return std::move(results_);
        }
        const std::size_t limit = std::max<std::size_t>(options_.max_in_flight, 1);
        for (;;) {
            start_more(limit);
            if (multi_.in_flight() == 0 && waiting_.empty() && (stopped_ || next_ >= items_.size())) break;
            auto round = multi_.step(wait_time());
            for (auto& [index, attempt] : attempts_) (void)attempt->flush();
            for (auto& finished : round) {
                auto attempt = std::move(attempts_.at(finished.tag));
                attempts_.erase(finished.tag);
                TransferResult result = finished.result ? attempt->finish(std::move(*finished.result))
                                                        : TransferResult(std::unexpected(std::move(finished.result.error())));
                attempt.reset();
                ended_try(finished.tag, std::move(result));
            }
        }
        return std::move(results_);
    }

private:
    static TransferResult cancelled() {
        return std::unexpected(http::make_error(http::ErrorKind::Cancelled, kCancelledText));
    }

    // Retries whose pause is over go first, then items not yet tried, up to the limit.
    void start_more(std::size_t limit) {
        const auto now = Clock::now();
        while (!stopped_ && multi_.in_flight() < limit) {
            auto due = std::ranges::find_if(waiting_, [&](const auto& w) { return w.first <= now; });
            std::size_t index;
            if (due != waiting_.end()) {
                index = due->second;
                waiting_.erase(due);
            } else if (next_ < items_.size()) {
                index = next_++;
            } else {
                break;
            }
            start(index);
        }
    }

    void start(std::size_t index) {
        ++tries_[index];
        auto attempt = std::make_unique<Attempt>(items_[index], index, options_);
        Attempt* a = attempt.get();
        auto exchange = http::detail::make_exchange(
            items_[index].request, [a](const http::ResponseHead& head) { return a->on_head(head); },
            [a](std::string_view piece) { return a->on_chunk(piece); }, kReceiveBuffer);
        if (!exchange) return ended_try(index, std::unexpected(std::move(exchange.error())));
        if (!multi_.add(std::move(*exchange), index))
            return ended_try(index, std::unexpected(http::make_error(http::ErrorKind::Builder, http::kBuilderErrorText)));
        attempts_.emplace(index, std::move(attempt));
    }

    void ended_try(std::size_t index, TransferResult result) {
        const RetryPolicy& retry = options_.retry;
        if (!result && !stopped_ && tries_[index] < retry.attempts &&
            result.error().kind != http::ErrorKind::Cancelled && (!retry.retry_if || retry.retry_if(result.error()))) {
            std::chrono::milliseconds pause{0};
            if (!retry.pauses.empty()) pause = retry.pauses[std::min<std::size_t>(tries_[index] - 1, retry.pauses.size() - 1)];
            waiting_.emplace_back(Clock::now() + pause, index);
            return;
        }
        end(index, std::move(result));
    }

    // The item's result for good; a false from on_done stops everything else.
    void end(std::size_t index, TransferResult result) {
        results_[index] = std::move(result);
        if (stopped_) {
            if (options_.on_done) options_.on_done(index, results_[index]);
            return;
        }
        bool go_on = !options_.on_done || options_.on_done(index, results_[index]);
        if (!go_on && !stopped_) stop();
    }

    // Nothing new starts; what is in flight or waiting for a retry ends as cancelled, and so
    // does every item not yet tried (each still gets its on_done, once).
    void stop() {
        stopped_ = true;
        std::vector<std::size_t> ending = multi_.stop_all();
        for (std::size_t index : ending) attempts_.erase(index);  // removes their temporary files
        for (const auto& w : waiting_) ending.push_back(w.second);
        waiting_.clear();
        while (next_ < items_.size()) ending.push_back(next_++);
        for (std::size_t index : ending) end(index, cancelled());
    }

    std::chrono::milliseconds wait_time() const {
        if (waiting_.empty()) return std::chrono::milliseconds(1000);
        auto soonest = std::ranges::min_element(waiting_, {}, [](const auto& w) { return w.first; })->first;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    std::vector<TransferItem> items_;
    const TransferOptions& options_;
    std::vector<TransferResult> results_;
    std::vector<unsigned> tries_;
    std::size_t next_ = 0;
    bool stopped_ = false;
    std::deque<std::pair<Clock::time_point, std::size_t>> waiting_;  // retries: when, which
    std::map<std::size_t, std::unique_ptr<Attempt>> attempts_;       // in flight, by item
    http::detail::Multi multi_;
};

}  // namespace

std::vector<TransferResult> run_transfers(std::vector<TransferItem> items, const TransferOptions& options) {
    Engine engine(std::move(items), options);
    return engine.run();
}

TransferResult transfer_one(TransferItem item, const TransferOptions& options) {
    std::vector<TransferItem> items;
    items.push_back(std::move(item));
    return std::move(run_transfers(std::move(items), options).front());
}

void remove_stale_temporaries(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_temp_name(it->path().filename().native())) continue;
        std::error_code type_error;
        if (it->symlink_status(type_error).type() != fs::file_type::regular || type_error) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

}  // namespace ostrel::platform
