/*
 * Shared machinery for the installation commands: single and queued downloads with retries and
 * progress events, and JSON documents fetched, read and written whole. It also checks that outside
 * names and relative paths stay below a root, and provides the lock under which one installation
 * clears stale temporaries. Download tuning lives per application run behind a mutex.
 * download_queue takes one snapshot of it, makes folders before any request and reports weighted
 * progress from the transfer callbacks. Failures become text naming the URL or file concerned.
 */
#include "commands/install/install.hpp"

#include <atomic>
#include <mutex>
#include <sys/stat.h>

#include "commands/dispatch/events.hpp"
#include "models/page_records.hpp"
#include "models/json_value.hpp"
#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/temp_file.hpp"
#include "platform/transfer.hpp"

namespace ostrel::commands {

namespace fs = std::filesystem;

namespace {

// The tuning of one application run, guarded for the worker threads that read it.
struct TuningState {
    std::mutex mutex;
    InstallTuning tuning;
};

platform::RetryPolicy retry_policy(const InstallTuning& tuning) {
    platform::RetryPolicy policy;
    // An attempts value of 0 becomes 1; the pauses are copied as they are.
    policy.attempts = tuning.attempts == 0 ? 1 : tuning.attempts;
    policy.pauses = tuning.pauses;
    // A page that is gone stays gone: no point asking again.
    policy.retry_if = [](const http::Error& e) {
        return !(e.kind == http::ErrorKind::Status && (e.status == 404 || e.status == 410));
    };
    return policy;
}

// A failed download's text, naming what failed: the URL for what the server or the connection
// did (their texts that carry it already are left as they are), the file for the rest.
std::string failure_text(const http::Error& error, const DownloadItem& item) {
    // The path is converted lossily to UTF-8, so a name that is not valid text still yields a
    // message.
    const std::string file = models::utf8_lossy(item.dest.native());
    switch (error.kind) {
        case http::ErrorKind::Status:
        case http::ErrorKind::Decode: return error.text + " for url (" + item.url + ")";
        case http::ErrorKind::Digest:
            return "Hash mismatch for " + file + ": expected " + item.sha1.value_or("") + ", got " + error.actual_digest;
        case http::ErrorKind::FileSystem: return file + ": " + error.text;
        default: return error.text;
    }
}

std::string folder_failure(const fs::path& folder, const std::string& text) {
    return models::utf8_lossy(folder.native()) + ": " + text;
}

platform::TransferItem transfer_item(const DownloadItem& item) {
    platform::TransferItem t;
    t.request.url = item.url;
    t.dest = item.dest;
    t.size = item.size;
    if (item.sha1) {
        t.digest = platform::DigestKind::Sha1;
        t.expected_digest = *item.sha1;
    }
    return t;
}

}  // namespace

void emit_install_progress(const AppHandle& app, std::string_view stage, std::uint32_t current, std::uint32_t total,
                           std::string_view detail) {
    models::InstallProgress progress;
    progress.stage = std::string(stage);
    progress.current = current;
    progress.total = total;
    progress.detail = std::string(detail);
    (void)emit(app, kInstallProgressEvent, progress);
}

InstallTuning install_tuning(const AppHandle& app) {
    // The copy is taken under the lock, so a concurrent set_install_tuning is never seen
    // half-written.
    auto& state = app->run_state<TuningState>();
    std::lock_guard lock(state.mutex);
    return state.tuning;
}

void set_install_tuning(const AppHandle& app, const InstallTuning& tuning) {
    auto& state = app->run_state<TuningState>();
    std::lock_guard lock(state.mutex);
    state.tuning = tuning;
}

std::string count_text(std::uint32_t done, std::uint32_t total) {
    return std::to_string(done) + "/" + std::to_string(total);
}

std::expected<void, std::string> download_file(const InstallTuning& tuning, const DownloadItem& item) {
    if (auto folder = item.dest.parent_path(); !folder.empty()) {
        if (auto made = platform::create_folders(folder); !made) return std::unexpected(folder_failure(folder, made.error()));
    }
    platform::TransferOptions options;
    // A single file, so one transfer in flight; the folder is made first so that its failure names
    // the folder rather than the file.
    options.max_in_flight = 1;
    options.retry = retry_policy(tuning);
    auto done = platform::transfer_one(transfer_item(item), options);
    if (!done) return std::unexpected(failure_text(done.error(), item));
    return {};
}

std::expected<void, std::string> download_queue(const AppHandle& app, std::string_view stage,
                                                const std::vector<DownloadItem>& items, std::size_t limit,
                                                bool throttled) {
    const InstallTuning tuning = install_tuning(app);
    std::uint32_t total = 0;
    // Progress counts weights, not items: weights 2, 1 and 1 give a total of 4.
    for (const auto& item : items) total += item.weight;

    // Folders first, once each: a folder that cannot be made fails its items without a request.
    std::vector<std::optional<std::string>> folder_errors(items.size());
    {
        std::vector<fs::path> made;
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto folder = items[i].dest.parent_path();
            // Only a folder equal to the last one made is skipped. Items sorted by folder cost one
            // create_folders call per folder, but for folders a, b, a the folder a is asked for
            // twice. A folder that failed is not remembered, so each later item in it tries again
            // and records its own error.
            if (folder.empty() || (!made.empty() && made.back() == folder)) continue;
            if (auto r = platform::create_folders(folder); !r) {
                folder_errors[i] = folder_failure(folder, r.error());
            } else {
                made.push_back(folder);
            }
        }
    }

    std::vector<platform::TransferItem> transfers;
    std::vector<std::size_t> origin;  // transfer index -> item index
    std::optional<std::string> first_failure;
    // Folder failures are recorded before any transfer runs, so when there is one, the earliest by
    // item order is the reported failure.
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (folder_errors[i]) {
            if (!first_failure) first_failure = *folder_errors[i];
            continue;
        }
        transfers.push_back(transfer_item(items[i]));
        origin.push_back(i);
    }

    std::atomic<std::uint32_t> succeeded{0};
    std::mutex throttle_mutex;
    auto last_event = std::chrono::steady_clock::now();

    platform::TransferOptions options;
    options.max_in_flight = limit == 0 ? 1 : limit;
    options.retry = retry_policy(tuning);
    // The runner's index is a position in transfers, mapped back through origin because items with
    // folder errors were left out.
    options.on_done = [&](std::size_t index, const platform::TransferResult& result) {
        if (!result) {
            if (!first_failure) first_failure = failure_text(result.error(), items[origin[index]]);
            return true;
        }
        const std::uint32_t weight = items[origin[index]].weight;
        // fetch_add returns the sum before this success, so k includes it: with weights 2 then 1
        // of a total of 3, k is 2 and then 3.
        const std::uint32_t k = succeeded.fetch_add(weight) + weight;
        bool due = !throttled;
        if (throttled) {
            std::lock_guard lock(throttle_mutex);
            auto now = std::chrono::steady_clock::now();
            // last_event starts at the queue's start, so the first throttled event waits one
            // interval. The one reaching total always goes out, but a failed item of non-zero
            // weight keeps the count below total.
            if (now - last_event >= tuning.progress_interval || k == total) {
                last_event = now;
                due = true;
            }
        }
        if (due) emit_install_progress(app, stage, k, total, count_text(k, total));
        return true;
    };
    if (!transfers.empty()) platform::run_transfers(std::move(transfers), options);
    if (first_failure) return std::unexpected(*first_failure);
    return {};
}

std::expected<nlohmann::json, DocumentError> fetch_json_document(const std::string& url,
                                                                 const std::optional<std::string>& sha1) {
    http::Request request;
    request.url = url;
    auto response = http::fetch(request, kJsonDocumentCap);
    if (!response) {
        // A Decode error from the client counts as an unusable answer (Body); every other client
        // error counts as Request.
        auto stage = response.error().kind == http::ErrorKind::Decode ? DocumentError::Stage::Body
                                                                      : DocumentError::Stage::Request;
        return std::unexpected(DocumentError{stage, std::move(response.error().text)});
    }
    const long status = response->head.status;
    if (status < 200 || status > 299) {
        // The status is checked before the digest, so an error page fails as HTTP and not as a
        // hash mismatch.
        return std::unexpected(DocumentError{DocumentError::Stage::Request, "HTTP " + http::status_text(status)});
    }
    if (sha1) {
        auto actual = platform::sha1_hex(response->body);
        // Case is ignored, so an expected digest in upper or lower case hex matches.
        if (!models::equals_ignoring_ascii_case(actual, *sha1)) {
            return std::unexpected(DocumentError{DocumentError::Stage::Body,
                                                 "Hash mismatch for " + url + ": expected " + *sha1 + ", got " + actual});
        }
    }
    auto parsed = models::parse_json(response->body);
    if (!parsed) return std::unexpected(DocumentError{DocumentError::Stage::Body, std::move(parsed.error())});
    return std::move(*parsed);
}

std::expected<void, std::string> write_json_document(const fs::path& path, const nlohmann::json& document) {
    return platform::write_file_atomic(path, document.dump(2));
}

std::expected<nlohmann::json, std::string> read_json_document(const fs::path& path, std::string_view read_text,
                                                              std::string_view parse_text) {
    // Only the first "{}" is replaced; a pattern without one is used alone and the lower text is
    // dropped. "Cannot read: {}" with "no such file" gives "Cannot read: no such file".
    auto wrap = [](std::string_view pattern, const std::string& lower) {
        std::string out(pattern);
        auto at = out.find("{}");
        return at == std::string::npos ? out : out.replace(at, 2, lower);
    };
    auto bytes = platform::read_whole_file(path, kJsonDocumentCap);
    if (!bytes) return std::unexpected(wrap(read_text, bytes.error()));
    auto parsed = models::parse_json(*bytes);
    if (!parsed) return std::unexpected(wrap(parse_text, parsed.error()));
    return std::move(*parsed);
}

namespace {

// `value` in quotes for an error text, each NUL written \u0000.
std::string quoted(std::string_view value) { return "\"" + models::nul_escaped(value) + "\""; }

}  // namespace

std::expected<void, std::string> check_plain_name(std::string_view what, std::string_view name) {
    // Only the exact names "." and ".." are refused, so "..." and "a.b" pass while "a/b", "a\b"
    // and "C:" fail.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::unexpected("Unsafe " + std::string(what) + ": " + quoted(name));
    }
    return {};
}

std::expected<void, std::string> check_classpath_entry(std::string_view what, std::string_view path,
                                                       std::string_view separator) {
    if (path.find(separator) == std::string_view::npos) return {};
    return std::unexpected("Unsafe " + std::string(what) + ": " + quoted(path) + " (\"" + std::string(separator) +
                           "\" separates class path entries)");
}

std::expected<fs::path, std::string> path_below(const fs::path& root, std::string_view what,
                                                std::string_view relative) {
    auto refuse = [&] { return std::unexpected("Unsafe " + std::string(what) + ": " + quoted(relative)); };
    // A leading slash or backslash, or any NUL, is refused before the text is split.
    if (relative.empty() || relative.front() == '/' || relative.front() == '\\' ||
        relative.find('\0') != std::string_view::npos) {
        return refuse();
    }
    if (relative.size() >= 2 && relative[1] == ':') return refuse();  // a drive
    bool any = false;
    // Parts split on both slash and backslash on every platform, so "a\..\b" is caught like
    // "a/../b". Because start may equal size, a trailing separator yields one last empty part
    // before start passes size.
    for (std::size_t start = 0; start <= relative.size();) {
        auto end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        auto part = relative.substr(start, end - start);
        if (part == "..") return refuse();
        if (!part.empty() && part != ".") any = true;
        start = end + 1;
    }
    // Paths made only of "." and empty parts, such as "./" or ".//.", name no entry below root and
    // are refused.
    if (!any) return refuse();
    auto joined = platform::resolve_within(root, relative);
    // A refusal from resolve_within gets the same Unsafe text as the checks above.
    if (!joined) return refuse();
    return *joined;
}

std::expected<fs::path, std::string> library_path_below(const fs::path& root, std::string_view relative) {
    auto joined = path_below(root, "library path", relative);
    if (!joined) return joined;
    // The class path check runs on the relative text, not the joined path, using the host's
    // separator.
    if (auto entry = check_classpath_entry("library path", relative); !entry) return std::unexpected(entry.error());
    return joined;
}

namespace {

// Clears the temporary files below the folders an installation (or a launch's natives) writes,
// and the Java runtimes' unpackings; links are not followed.
void remove_stale_downloads(const fs::path& root) {
    std::error_code ec;
    for (const char* part : {"versions", "libraries", "assets", ".temp"}) {
        const fs::path top = root / part;
        // symlink_status stops a link with one of these names from being followed; a missing
        // folder or a status error just skips it.
        if (!fs::is_directory(fs::symlink_status(top, ec))) continue;
        platform::remove_stale_temporaries_below(top);
    }
    if (fs::is_directory(fs::symlink_status(root / "jdk", ec))) platform::remove_stale_temporary_folders(root / "jdk");
}

}  // namespace

InstallationLock InstallationLock::take(const fs::path& root) {
    InstallationLock held;
    const fs::path temp = root / ".temp";
    if (!platform::create_folders(temp)) return held;
    const fs::path file = temp / ".install.lock";
    // The first to arrive while nobody else installs here clears up, then shares the folder.
    if (auto sole = platform::FileLock::try_acquire(file, platform::FileLock::Kind::Exclusive); sole && *sole) {
        remove_stale_downloads(root);
        if ((*sole)->share()) held.lock_ = std::move(**sole);
        return held;
    }
    // When another holder exists or the try fails, a shared lock is taken with acquire instead,
    // and nothing is cleared.
    if (auto shared = platform::FileLock::acquire(file, platform::FileLock::Kind::Shared)) held.lock_ = std::move(*shared);
    return held;
}

InstallationLock InstallationLock::join(const fs::path& root) {
    InstallationLock held;
    if (!platform::create_folders(root / ".temp")) return held;
    if (auto shared = platform::FileLock::acquire(root / ".temp" / ".install.lock", platform::FileLock::Kind::Shared))
        held.lock_ = std::move(*shared);
    return held;
}

bool present(const fs::path& path) {
    struct stat st {};
    // Any stat failure, such as a permission error or a dangling link, counts as absent.
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace ostrel::commands
