// sync_files: brings a game version's files in an installation folder in line with the content
// service's manifest.
//
// A run reads the manifest, checks every listed path, then handles the files in two stages:
// first each file is looked at (present? digest?) on up to eight threads; then the files that
// need it are downloaded, eight in flight on one curl_multi. A download goes into a temporary
// file beside its destination and is renamed into place only once its body is complete and its
// digest is right. When every file has ended well, unlisted local files are deleted where the
// governing type is "full_sync".

#include "commands/sync.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/content_service.hpp"
#include "commands/groups.hpp"
#include "models/json_value.hpp"
#include "models/records.hpp"
#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/output_file.hpp"

namespace ostrel::commands {

namespace fs = std::filesystem;

std::string resolve_sync_type(std::string_view path, const FolderRules& folders, std::string_view root_type) {
    if (folders.empty()) return std::string(root_type);
    const std::string* chosen = nullptr;
    for (const auto& entry : folders) {
        const std::string& key = entry.first;
        if (key.empty() || path.size() <= key.size() || path[key.size()] != '/' || !path.starts_with(key)) continue;
        if (chosen == nullptr || key.size() > chosen->size()) chosen = &key;
    }
    if (chosen == nullptr) return std::string(root_type);
    // Walk up from the chosen folder: the first declared level that is not "inherit" decides.
    std::string current = *chosen;
    for (;;) {
        auto it = folders.find(current);
        if (it != folders.end() && it->second != "inherit") return it->second;
        auto slash = current.rfind('/');
        if (slash == std::string::npos) return std::string(root_type);
        current.resize(slash);
    }
}

std::unordered_set<std::string> list_local_files(const fs::path& folder) {
    std::unordered_set<std::string> files;
    std::error_code ec;
    if (!fs::exists(fs::status(folder, ec))) return files;
    // Folders still to read, relative to `folder`; links are never entered.
    std::vector<fs::path> pending{fs::path()};
    while (!pending.empty()) {
        fs::path relative = std::move(pending.back());
        pending.pop_back();
        std::error_code walk;
        for (fs::directory_iterator it(folder / relative, walk), end; !walk && it != end; it.increment(walk)) {
            std::error_code type_error;
            auto type = it->symlink_status(type_error).type();
            if (type_error) continue;
            fs::path name = relative / it->path().filename();
            if (type == fs::file_type::directory) {
                pending.push_back(std::move(name));
            } else if (type == fs::file_type::regular) {
                std::string text = models::utf8_lossy(name.native());
                std::ranges::replace(text, '\\', '/');
                files.insert(std::move(text));
            }
        }
    }
    return files;
}

namespace {

constexpr std::size_t kFilesInFlight = 8;
constexpr std::string_view kMissingOnly = "missing_only";
constexpr std::string_view kFullSync = "full_sync";

struct WorkItem {
    std::string path;  // as the manifest writes it, "\" turned into "/"
    std::string hash;
    std::string url;
    std::string sync_type;
};

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The manifest path check: answers nothing when `path` may be written under the installation
// folder, else the error that ends the run.
std::optional<std::string> check_manifest_path(const std::string& path, const fs::path& install,
                                               const fs::path& canonical_install) {
    bool drive = path.size() >= 2 && path[1] == ':' &&
                 ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
    if (path.find("..") != std::string::npos || path.starts_with('/') || drive)
        return "Invalid file path (path traversal): " + path;
    fs::path full = install / path;
    std::error_code ec;
    fs::path resolved = fs::canonical(full, ec);
    if (ec) {
        // Nothing there yet: the nearest folder above it that exists decides.
        fs::path ancestor = full.parent_path();
        while (!fs::exists(fs::status(ancestor, ec))) {
            fs::path up = ancestor.parent_path();
            if (up.empty() || up == ancestor) break;
            ancestor = std::move(up);
        }
        resolved = fs::canonical(ancestor, ec);
        if (ec) return ec.message();
    }
    if (!platform::path_within(resolved, canonical_install)) return "Path traversal detected: " + path;
    return std::nullopt;
}

// What one run shares between its file jobs.
class SyncRun {
public:
    SyncRun(AppHandle app, std::string game_id, fs::path install, std::uint32_t total)
        : app_(std::move(app)), game_id_(std::move(game_id)), install_(std::move(install)), total_(total) {}

    const fs::path& install() const { return install_; }

    void skipped(const WorkItem& item) {
        skipped_.fetch_add(1);
        ended_well(item);
    }
    void downloaded(const WorkItem& item) {
        downloaded_.fetch_add(1);
        ended_well(item);
    }
    // Keeps the first failure in the order the jobs end.
    void failed(std::string text) {
        std::lock_guard lock(mutex_);
        if (!first_error_) first_error_ = std::move(text);
    }

    const std::optional<std::string>& first_error() const { return first_error_; }
    std::uint32_t downloaded_count() const { return downloaded_.load(); }
    std::uint32_t skipped_count() const { return skipped_.load(); }

private:
    // Counting and sending under one lock keeps `current` rising in the order events go out.
    void ended_well(const WorkItem& item) {
        std::lock_guard lock(mutex_);
        ++ended_;
        std::string payload = "{\"game_id\":";
        models::append_json_string(payload, game_id_);
        payload += ",\"current\":" + std::to_string(ended_) + ",\"total\":" + std::to_string(total_) +
                   ",\"file_path\":";
        models::append_json_string(payload, item.path);
        payload += '}';
        if (app_) (void)app_->emit("sync-progress", JsonText{std::move(payload)});
    }

    AppHandle app_;
    std::string game_id_;
    fs::path install_;
    std::uint32_t total_;
    std::atomic<std::uint32_t> downloaded_{0};
    std::atomic<std::uint32_t> skipped_{0};
    std::uint32_t ended_ = 0;  // under mutex_
    std::mutex mutex_;
    std::optional<std::string> first_error_;
};

// First stage of a file job: skips a file that may stay, else prepares its folder. Answers
// whether the file is to be downloaded.
bool needs_download(const WorkItem& item, SyncRun& run) {
    fs::path full = run.install() / item.path;
    std::error_code ec;
    if (fs::exists(fs::status(full, ec))) {
        if (item.sync_type == kMissingOnly) {
            run.skipped(item);
            return false;
        }
        // An unreadable file (or a folder) has no digest and is fetched again.
        if (platform::sha256_file_hex(full).value_or(std::string()) == item.hash) {
            run.skipped(item);
            return false;
        }
    }
    if (auto made = platform::create_folders(full.parent_path()); !made) {
        run.failed(std::move(made.error()));
        return false;
    }
    return true;
}

// Second stage: the body goes into a temporary file beside the destination while its digest is
// taken; only a complete body with the right digest replaces the destination.
class Download {
public:
    Download(const WorkItem& item, const fs::path& install)
        : item_(item), dest_(install / item.path),
          temp_(platform::temp_name_beside(dest_)) {}
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download() { discard(); }

    const WorkItem& item() const { return item_; }

    std::expected<void, std::string> open() {
        auto file = platform::OutputFile::open(temp_, platform::OutputFile::Create::Fresh);
        if (!file) return std::unexpected(std::move(file.error()));
        file_.emplace(std::move(*file));
        created_ = true;
        return {};
    }

    std::expected<void, std::string> write(std::string_view piece) {
        if (auto w = file_->write(piece); !w) return w;
        digest_.update(piece);
        return {};
    }

    // After the whole body: checks it and moves it into place. On failure nothing of it stays.
    std::expected<void, std::string> finish() {
        if (!file_) {
            if (auto opened = open(); !opened) return opened;  // an empty body
        }
        auto closed = file_->close();
        file_.reset();
        if (!closed) return closed;
        std::string actual = digest_.hex_digest();
        if (is_sha256_hex(item_.hash) && !same_ignoring_case(actual, item_.hash))
            return std::unexpected("SHA-256 mismatch for " + item_.path + ": expected " + item_.hash + ", got " +
                                   actual);
        // The new content keeps the permission bits of the file it replaces (an executable
        // stays executable), as rewriting that file in place would.
        std::error_code ec;
        if (auto old = fs::status(dest_, ec); !ec && fs::is_regular_file(old)) {
            fs::permissions(temp_, old.permissions() & fs::perms::all, ec);
            if (ec) return std::unexpected(ec.message());
        }
        fs::rename(temp_, dest_, ec);
        if (ec) return std::unexpected(ec.message());
        created_ = false;
        return {};
    }

    void discard() {
        file_.reset();
        if (created_) {
            std::error_code ec;
            fs::remove(temp_, ec);
            created_ = false;
        }
    }

private:
    const WorkItem& item_;
    fs::path dest_;
    fs::path temp_;
    std::optional<platform::OutputFile> file_;
    platform::Sha256 digest_;
    bool created_ = false;
};

void download_all(const std::vector<const WorkItem*>& items, SyncRun& run) {
    std::vector<std::unique_ptr<Download>> downloads;
    std::vector<http::Transfer> transfers;
    downloads.reserve(items.size());
    transfers.reserve(items.size());
    for (const WorkItem* item : items) {
        auto& d = *downloads.emplace_back(std::make_unique<Download>(*item, run.install()));
        http::Transfer t;
        t.request.url = item->url;
        t.on_head = [&d](const http::ResponseHead&) -> std::expected<void, http::Error> {
            if (auto opened = d.open(); !opened) return std::unexpected(http::make_error(http::ErrorKind::FileSystem, opened.error()));
            return {};
        };
        t.on_chunk = [&d](std::string_view piece) -> std::expected<void, http::Error> {
            if (auto written = d.write(piece); !written)
                return std::unexpected(http::make_error(http::ErrorKind::FileSystem, written.error()));
            return {};
        };
        t.on_done = [&d, &run](std::expected<http::ResponseHead, http::Error> result) {
            std::expected<void, std::string> outcome;
            if (result) outcome = d.finish();
            else outcome = std::unexpected(std::move(result.error().text));
            if (outcome) {
                run.downloaded(d.item());
            } else {
                d.discard();
                run.failed(std::move(outcome.error()));
            }
        };
        transfers.push_back(std::move(t));
    }
    http::run_transfers(std::move(transfers), kFilesInFlight);
}

// Looks at every file (up to eight at once, in manifest order) and answers those to download,
// in manifest order.
std::vector<const WorkItem*> look_at_files(const std::vector<WorkItem>& items, SyncRun& run) {
    std::vector<char> wanted(items.size(), 0);
    std::atomic<std::size_t> next{0};
    {
        std::vector<std::jthread> workers;
        for (std::size_t n = 0; n < std::min(kFilesInFlight, items.size()); ++n) {
            workers.emplace_back([&] {
                for (std::size_t i; (i = next.fetch_add(1)) < items.size();) wanted[i] = needs_download(items[i], run);
            });
        }
    }
    std::vector<const WorkItem*> to_fetch;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (wanted[i]) to_fetch.push_back(&items[i]);
    return to_fetch;
}

struct SyncArgs {
    std::string api_base;
    std::string game_id;
    std::string version_id;
    std::string install_path;
    static constexpr auto fields() {
        return std::tuple{arg<&SyncArgs::api_base>("apiBase"), arg<&SyncArgs::game_id>("gameId"),
                          arg<&SyncArgs::version_id>("versionId"), arg<&SyncArgs::install_path>("installPath")};
    }
};

CommandResult sync_files(const AppHandle& app, const SyncArgs& args) {
    const std::string& api_base = args.api_base;
    const std::string& game_id = args.game_id;
    const std::string& version_id = args.version_id;
    const fs::path install = args.install_path;

    auto answer = get_content(api_base + "/versions/" + version_id + "/manifest");
    if (!answer) return std::unexpected(std::move(answer.error().text));
    auto manifest = models::read_json<models::ApiManifestResponse>(answer->body);
    if (!manifest) return std::unexpected(std::string(kBodyDecodeError));

    FolderRules folders;
    for (auto& folder : manifest->folders) folders.insert_or_assign(std::move(folder.path), std::move(folder.sync_type));
    const std::string& root_type = manifest->root_sync_type;

    std::vector<WorkItem> items;
    items.reserve(manifest->files.size());
    for (auto& file : manifest->files) {
        std::string type = resolve_sync_type(file.path, folders, root_type);
        std::ranges::replace(file.path, '\\', '/');
        items.push_back({std::move(file.path), std::move(file.hash), std::move(file.url), std::move(type)});
    }

    if (auto made = platform::create_folders(install); !made) return std::unexpected(std::move(made.error()));
    std::error_code ec;
    const fs::path canonical_install = fs::canonical(install, ec);
    if (ec) return std::unexpected(ec.message());

    std::unordered_set<std::string> listed;
    for (const auto& item : items) {
        if (auto bad = check_manifest_path(item.path, install, canonical_install)) return std::unexpected(std::move(*bad));
        listed.insert(item.path);
    }

    SyncRun run(app, game_id, install, static_cast<std::uint32_t>(items.size()));
    download_all(look_at_files(items, run), run);
    if (run.first_error()) return std::unexpected(*run.first_error());

    std::uint32_t deleted = 0;
    for (const auto& path : list_local_files(install)) {
        if (listed.contains(path) || resolve_sync_type(path, folders, root_type) != kFullSync) continue;
        fs::path file = install / path;
        // Only regular files go; a folder is never removed.
        if (fs::symlink_status(file, ec).type() != fs::file_type::regular) continue;
        if (fs::remove(file, ec) && !ec) ++deleted;
    }

    return JsonText{"{\"downloaded\":" + std::to_string(run.downloaded_count()) +
                    ",\"deleted\":" + std::to_string(deleted) + ",\"skipped\":" + std::to_string(run.skipped_count()) +
                    "}"};
}

}  // namespace

std::vector<Command> sync_commands() {
    return {
        command<SyncArgs>("sync_files", Mode::Task, sync_files),
    };
}

}  // namespace ostrel::commands
