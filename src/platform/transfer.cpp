// Stand-in for the transfer engine until the shared one lands: same interface, built on
// http::run_transfers. Retries run in rounds.
#include "platform/transfer.hpp"

#include <cerrno>
#include <openssl/evp.h>
#include <thread>
#include <unistd.h>

#include "models/text.hpp"
#include "platform/fs.hpp"
#include "platform/output_file.hpp"

namespace ostrel::platform {

namespace {

struct Digest {
    EVP_MD_CTX* ctx = nullptr;
    explicit Digest(DigestKind kind) {
        if (kind == DigestKind::None) return;
        ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, kind == DigestKind::Sha1 ? EVP_sha1() : EVP_sha256(), nullptr);
    }
    ~Digest() { EVP_MD_CTX_free(ctx); }
    void update(std::string_view b) {
        if (ctx) EVP_DigestUpdate(ctx, b.data(), b.size());
    }
    std::string hex() {
        if (!ctx) return {};
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        return models::to_hex(md, len);
    }
};

struct Running {
    std::filesystem::path temp;
    std::optional<OutputFile> out;
    std::unique_ptr<Digest> digest;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> total;
};

}  // namespace

std::vector<TransferResult> run_transfers(std::vector<TransferItem> items, const TransferOptions& options) {
    std::vector<TransferResult> results(items.size(), std::unexpected(http::make_error(http::ErrorKind::Cancelled, "cancelled")));
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < items.size(); ++i) pending.push_back(i);
    bool cancelled = false;
    const unsigned attempts = options.retry.attempts == 0 ? 1 : options.retry.attempts;
    for (unsigned attempt = 1; !pending.empty() && !cancelled; ++attempt) {
        if (attempt > 1 && !options.retry.pauses.empty()) {
            auto i = std::min<std::size_t>(attempt - 2, options.retry.pauses.size() - 1);
            std::this_thread::sleep_for(options.retry.pauses[i]);
        }
        std::vector<std::unique_ptr<Running>> state(items.size());
        std::vector<http::Transfer> transfers;
        for (std::size_t i : pending) {
            state[i] = std::make_unique<Running>();
            Running& r = *state[i];
            const TransferItem& item = items[i];
            http::Transfer t;
            t.request = item.request;
            t.on_head = [&r, &item](const http::ResponseHead& head) -> std::expected<void, http::Error> {
                if (head.status < 200 || head.status > 299)
                    return std::unexpected(http::make_error(http::ErrorKind::Status, "HTTP " + http::status_text(head.status), head.status));
                if (auto made = create_folders(item.dest.parent_path()); !made)
                    return std::unexpected(http::make_error(http::ErrorKind::FileSystem, made.error()));
                r.temp = temp_name_beside(item.dest);
                auto f = OutputFile::open(r.temp, OutputFile::Create::Fresh, item.mode.value_or(0666));
                if (!f) return std::unexpected(http::make_error(http::ErrorKind::FileSystem, f.error()));
                r.out.emplace(std::move(*f));
                r.digest = std::make_unique<Digest>(item.digest);
                r.total = head.content_length;
                return {};
            };
            t.on_chunk = [&r, i, &options](std::string_view chunk) -> std::expected<void, http::Error> {
                if (auto w = r.out->write(chunk); !w) return std::unexpected(http::make_error(http::ErrorKind::FileSystem, w.error()));
                r.digest->update(chunk);
                r.bytes += chunk.size();
                if (options.on_progress) options.on_progress(i, r.bytes, r.total);
                return {};
            };
            t.on_done = [&, i, attempt](std::expected<http::ResponseHead, http::Error> head) {
                Running& r = *state[i];
                const TransferItem& item = items[i];
                TransferResult result;
                if (head) {
                    std::string digest = r.digest ? r.digest->hex() : std::string();
                    auto closed = r.out ? r.out->close() : std::expected<void, std::string>{};
                    if (!closed) {
                        result = std::unexpected(http::make_error(http::ErrorKind::FileSystem, closed.error()));
                    } else if (!item.expected_digest.empty() && !models::equals_ignoring_ascii_case(digest, item.expected_digest)) {
                        http::Error e = http::make_error(http::ErrorKind::Digest, "Hash mismatch: expected " + item.expected_digest + ", got " + digest);
                        e.actual_digest = digest;
                        result = std::unexpected(e);
                    } else if (::rename(r.temp.c_str(), item.dest.c_str()) != 0) {
                        result = std::unexpected(http::make_error(http::ErrorKind::FileSystem, errno_text(errno)));
                    } else {
                        result = TransferDone{digest, r.bytes, *head};
                    }
                } else {
                    result = std::unexpected(head.error());
                }
                if (!result && !r.temp.empty()) ::unlink(r.temp.c_str());
                bool retry = !result && attempt < attempts && !cancelled &&
                             (!options.retry.retry_if || options.retry.retry_if(result.error()));
                results[i] = std::move(result);
                if (!retry) {
                    if (options.on_done && !cancelled && !options.on_done(i, results[i])) cancelled = true;
                }
            };
            transfers.push_back(std::move(t));
        }
        http::run_transfers(std::move(transfers), options.max_in_flight);
        std::vector<std::size_t> again;
        for (std::size_t i : pending) {
            if (!results[i] && attempt < attempts &&
                (!options.retry.retry_if || options.retry.retry_if(results[i].error())))
                again.push_back(i);
        }
        pending = std::move(again);
    }
    return results;
}

TransferResult transfer_one(TransferItem item, const TransferOptions& options) {
    std::vector<TransferItem> items;
    items.push_back(std::move(item));
    return run_transfers(std::move(items), options).front();
}

void remove_stale_temporaries(const std::filesystem::path&) {}

}  // namespace ostrel::platform
