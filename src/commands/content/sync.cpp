// sync_files: brings a game version's files in an installation folder in line with the content
// service's manifest.
//
// A run reads the manifest, checks every listed path (noting what stands there), then handles the
// files in two stages: first each file found present is looked at (digest?) on up to eight
// threads; then the files that need it are downloaded by the transfer engine, eight in flight.
// A download goes into a temporary
// file beside its destination and is renamed into place only once its body is complete and its
// digest is right. When every file has ended well, unlisted local files are deleted where the
// governing type is "full_sync".

#include "commands/content/sync.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "commands/content/content_service.hpp"
#include "commands/dispatch/events.hpp"
#include "commands/dispatch/groups.hpp"
#include "models/json_value.hpp"
#include "models/progress_records.hpp"
#include "models/records.hpp"
#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/temp_file.hpp"
#include "platform/transfer.hpp"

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


namespace {

constexpr std::size_t kFilesInFlight = 8;
constexpr std::string_view kMissingOnly = "missing_only";
constexpr std::string_view kFullSync = "full_sync";

// What the path check found at a listed file's place.
enum class Found : std::uint8_t { Nothing, File, Folder };

// One listed file, kept small: a run may list tens of thousands.
struct WorkItem {
    std::string written;     // as the manifest writes it, "\" turned into "/": what the page is shown
    std::string normalised;  // `written` without "." and empty parts, when that differs
    std::string hash;
    std::string url;
    std::uint64_t size = 0;     // as the manifest declares it; 0: not declared
    bool missing_only = false;  // its sync type keeps any file that is present
    bool differs = false;       // `normalised` is set
    Found found = Found::Nothing;

    // Where the file goes, relative to the installation folder.
    const std::string& path() const { return differs ? normalised : written; }
};

// "\" becomes "/"; "." and empty parts are dropped ("./a", "mods//a" and "mods/./a" name the same
// file as "a" and "mods/a"), so a path is written, checked and compared in one form.
std::string normalise_manifest_path(std::string_view written) {
    std::string out;
    std::size_t start = 0;
    while (start <= written.size()) {
        std::size_t end = written.find('/', start);
        if (end == std::string_view::npos) end = written.size();
        std::string_view part = written.substr(start, end - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        start = end + 1;
    }
    return out;
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) { return models::hex_digit_value(c) >= 0; });
}

// The manifest path check, which also notes what stands at each place: the one look at the file
// system a listed file needs before it is hashed or fetched. Whether a folder lies inside the
// installation folder is decided once per folder; a file that is itself a link is followed on
// its own.
class PathCheck {
public:
    explicit PathCheck(fs::path install) : install_(std::move(install)) {}

    // Nothing when `item` may be written under the installation folder, else the error that
    // ends the run.
    std::optional<std::string> check(WorkItem& item) {
        const std::string& written = item.written;
        bool drive = written.size() >= 2 && written[1] == ':' &&
                     ((written[0] >= 'a' && written[0] <= 'z') || (written[0] >= 'A' && written[0] <= 'Z'));
        // A NUL would end the name the file system sees: "a.jar\0.txt" would write "a.jar".
        if (written.find('\0') != std::string::npos)
            return "Invalid file path (path traversal): " + models::nul_escaped(written);
        if (written.find("..") != std::string::npos || written.starts_with('/') || drive)
            return "Invalid file path (path traversal): " + written;
        const std::string& path = item.path();
        auto slash = path.rfind('/');
        std::string_view folder = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
        auto known = folders_.find(folder);
        if (known == folders_.end())
            known = folders_.emplace(std::string(folder), platform::resolve_within(install_, folder).has_value()).first;
        bool inside = known->second;
        item.found = Found::Nothing;
        if (inside && !path.empty()) {
            const fs::path full = install_ / path;
            struct stat st {};
            if (::lstat(full.c_str(), &st) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    inside = platform::resolve_within(install_, path).has_value();
                    if (::stat(full.c_str(), &st) != 0) st.st_mode = 0;  // a link to nothing: nothing there
                }
                if (st.st_mode != 0) item.found = S_ISDIR(st.st_mode) ? Found::Folder : Found::File;
            }
        } else if (inside) {
            item.found = Found::Folder;  // the installation folder itself
        }
        if (!inside) return "Path traversal detected: " + written;
        return std::nullopt;
    }

    // The folders that hold listed files.
    std::vector<fs::path> folders() const {
        std::vector<fs::path> out;
        for (const auto& [folder, inside] : folders_)
            if (inside) out.push_back(install_ / folder);
        return out;
    }

private:
    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    fs::path install_;
    std::unordered_map<std::string, bool, Hash, std::equal_to<>> folders_;  // relative folder -> inside
};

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
        if (app_) (void)emit(app_, "sync-progress", models::SyncProgress{game_id_, ended_, total_, item.written});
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

// First stage of a file job: skips a file that may stay. Answers whether the file is to be
// downloaded. Only a file found present under a checked type is read.
bool needs_download(const WorkItem& item, SyncRun& run) {
    if (item.found == Found::Nothing) return true;
    // An unreadable file (or a folder) has no digest and is fetched again. The digest is
    // compared ignoring letter case: hexadecimal in capitals names the same content.
    if (item.missing_only ||
        models::equals_ignoring_ascii_case(platform::sha256_file_hex(run.install() / item.path()).value_or(std::string()),
                                           item.hash)) {
        run.skipped(item);
        return false;
    }
    return true;
}

// Second stage: the transfer engine fetches the files, eight in flight. A body goes to a
// temporary file beside its destination and replaces it only when complete, with the right
// status and (for a 64-digit hash) the right digest. Each transfer is made as it starts.
void download_all(const std::vector<WorkItem>& items, const std::vector<std::uint32_t>& wanted, SyncRun& run) {
    platform::TransferOptions options;
    options.max_in_flight = kFilesInFlight;
    options.on_done = [&](std::size_t index, const platform::TransferResult& result) {
        const WorkItem& item = items[wanted[index]];
        if (result) {
            run.downloaded(item);
        } else if (result.error().kind == http::ErrorKind::Digest) {
            run.failed("SHA-256 mismatch for " + item.written + ": expected " + item.hash + ", got " +
                       result.error().actual_digest);
        } else if (result.error().kind == http::ErrorKind::Status || result.error().kind == http::ErrorKind::Size) {
            run.failed(result.error().text + " for " + item.written);
        } else {
            run.failed(result.error().text);
        }
        return true;
    };
    platform::run_transfers(
        wanted.size(),
        [&](std::size_t index) {
            const WorkItem& item = items[wanted[index]];
            platform::TransferItem t;
            t.request.url = item.url;
            t.dest = run.install() / item.path();
            t.dest_absent = item.found == Found::Nothing;
            // A body longer than the manifest says ends at once: a server cannot fill the disk.
            if (item.size > 0) t.size = item.size;
            if (is_sha256_hex(item.hash)) {
                t.digest = platform::DigestKind::Sha256;
                t.expected_digest = item.hash;
            }
            return t;
        },
        options);
}

// Looks at every file found present (up to eight at once, in manifest order) and answers the
// positions of those to download, in manifest order.
std::vector<std::uint32_t> look_at_files(const std::vector<WorkItem>& items, SyncRun& run) {
    std::vector<char> wanted(items.size(), 0);
    std::size_t to_read = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].found == Found::Nothing) wanted[i] = 1;
        else ++to_read;
    }
    if (to_read > 0) {
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < items.size();) {
                if (items[i].found != Found::Nothing) wanted[i] = needs_download(items[i], run);
            }
        };
        std::vector<std::jthread> workers;
        for (std::size_t n = 1; n < std::min(kFilesInFlight, to_read); ++n) workers.emplace_back(work);
        work();
    }
    std::vector<std::uint32_t> to_fetch;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (wanted[i]) to_fetch.push_back(static_cast<std::uint32_t>(i));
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
    const fs::path install = args.install_path;

    // The manifest's text goes once it is read, its records once the work list is made.
    FolderRules folders;
    std::string root_type;
    std::vector<WorkItem> items;
    {
        models::ApiManifestResponse manifest;
        {
            auto answer = get_content(args.api_base + "/versions/" + args.version_id + "/manifest");
            if (!answer) return std::unexpected(std::move(answer.error().text));
            auto read = models::read_json<models::ApiManifestResponse>(answer->body);
            if (!read) return std::unexpected(std::string(kBodyDecodeError));
            manifest = std::move(*read);
        }
        for (auto& folder : manifest.folders)
            folders.insert_or_assign(std::move(folder.path), std::move(folder.sync_type));
        root_type = std::move(manifest.root_sync_type);
        items.reserve(manifest.files.size());
        for (auto& file : manifest.files) {
            WorkItem& item = items.emplace_back();
            std::ranges::replace(file.path, '\\', '/');
            item.written = std::move(file.path);
            std::string normalised = normalise_manifest_path(item.written);
            if (normalised != item.written) {
                item.normalised = std::move(normalised);
                item.differs = true;
            }
            item.hash = std::move(file.hash);
            item.url = std::move(file.url);
            if (file.size > 0) item.size = static_cast<std::uint64_t>(file.size);
            item.missing_only = resolve_sync_type(item.path(), folders, root_type) == kMissingOnly;
        }
    }

    if (auto made = platform::create_folders(install); !made) return std::unexpected(std::move(made.error()));
    std::error_code ec;
    if ((void)fs::canonical(install, ec); ec) return std::unexpected(ec.message());

    {
        PathCheck paths(install);
        for (auto& item : items) {
            if (auto bad = paths.check(item)) return std::unexpected(std::move(*bad));
        }
        // Temporary files an interrupted run left beside the destinations go first; a listed file
        // that happens to be named like one is the run's own and stays.
        std::unordered_set<std::string> listed_like_temporaries;
        for (const auto& item : items) {
            const fs::path file = install / item.path();
            if (platform::is_temp_name(file.filename().native())) listed_like_temporaries.insert(file.lexically_normal());
        }
        auto listed = [&](const fs::path& path) { return listed_like_temporaries.contains(path.lexically_normal()); };
        for (const auto& folder : paths.folders()) platform::remove_stale_temporaries(folder, listed);
    }

    SyncRun run(app, args.game_id, install, static_cast<std::uint32_t>(items.size()));
    download_all(items, look_at_files(items, run), run);
    if (run.first_error()) return std::unexpected(*run.first_error());

    // Unlisted files can go only where some rule says "full_sync"; without one there is nothing
    // to look for.
    std::uint32_t deleted = 0;
    const bool may_delete = root_type == kFullSync ||
                            std::ranges::any_of(folders, [](const auto& rule) { return rule.second == kFullSync; });
    if (may_delete) {
        std::unordered_set<std::string> listed;
        listed.reserve(items.size());
        for (auto& item : items) listed.insert(std::move(item.differs ? item.normalised : item.written));
        std::vector<WorkItem>().swap(items);
        for (const auto& path : platform::list_local_files(install)) {
            if (listed.contains(path) || resolve_sync_type(path, folders, root_type) != kFullSync) continue;
            fs::path file = install / path;
            // Only regular files go; a folder is never removed. A temporary file another writer
            // (another sync, a launch) still holds is no file of the folder yet.
            if (fs::symlink_status(file, ec).type() != fs::file_type::regular) continue;
            if (platform::is_temp_name(file.filename().native())) {
                if (platform::remove_temporary_unless_held(file)) ++deleted;
            } else if (fs::remove(file, ec) && !ec) {
                ++deleted;
            }
        }
    }

    return JsonText{models::write_json(models::SyncResult{run.downloaded_count(), deleted, run.skipped_count()})};
}

}  // namespace

std::vector<Command> sync_commands() {
    return {
        command<SyncArgs>("sync_files", Mode::Task, sync_files),
    };
}

}  // namespace ostrel::commands
