#pragma once
// What the installation commands (game versions, loaders, Java runtimes) share: progress
// events, downloads with retries, whole JSON documents from outside services, and the checks on
// names that come from outside before they become files.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file_lock.hpp"
#include "platform/shell.hpp"
#include "platform/target.hpp"

namespace ostrel::commands {

inline constexpr std::string_view kInstallProgressEvent = "mc-install-progress";

// Sends ("mc-install-progress", {stage, current, total, detail}); a failed delivery is ignored.
void emit_install_progress(const AppHandle& app, std::string_view stage, std::uint32_t current, std::uint32_t total,
                           std::string_view detail);

// How hard downloads try; lives on the application for one run, so tests can shorten the waits.
struct InstallTuning {
    unsigned attempts = 3;
    std::vector<std::chrono::milliseconds> pauses{std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
    std::chrono::milliseconds progress_interval{100};  // throttled queues and the runtime download
};
InstallTuning install_tuning(const AppHandle& app);
void set_install_tuning(const AppHandle& app, const InstallTuning& tuning);

struct DownloadItem {
    std::string url;
    std::filesystem::path dest;
    std::optional<std::string> sha1;  // expected digest, hex in any letter case
    std::optional<std::uint64_t> size{};  // declared size: a larger body fails at once, untried again
    std::uint32_t weight = 1;         // queue entries this one download stands for
};

// One file with up to `attempts` tries. The body lands under a temporary name beside `dest`
// and is renamed into place only when complete and matching `sha1`; an answer outside 200-299
// fails (404 and 410 at once, others after the usual tries), so nothing half-done or an error
// page is ever left at `dest`. The error is the last try's text, naming what failed: the URL
// for what the server or the connection did ("HTTP 404 Not Found for url (URL)"), the file for
// a digest ("Hash mismatch for FILE: expected X, got Y") or a file system fault ("FILE: text").
std::expected<void, std::string> download_file(const InstallTuning& tuning, const DownloadItem& item);

// Runs `items` with at most `limit` in flight on shared connections, and sends
// (stage, k, total, "k/total") after the k-th success: after every one, or when `throttled`
// at most once per progress interval plus the one that completes the count. `total` is the
// sum of the weights. Every item runs to its end; the result is the first failure to finish.
std::expected<void, std::string> download_queue(const AppHandle& app, std::string_view stage,
                                                const std::vector<DownloadItem>& items, std::size_t limit,
                                                bool throttled);

// The most a JSON document of an outside service may weigh.
inline constexpr std::size_t kJsonDocumentCap = std::size_t{32} << 20;

struct DocumentError {
    enum class Stage { Request, Body } stage;  // no answer / an answer that is no usable document
    std::string text;
};

// GET `url` and read the body as one JSON document. An answer outside 200-299 fails at the
// Request stage with "HTTP {code} {reason}"; a body over kJsonDocumentCap, or one whose SHA-1
// differs from `sha1` when given ("Hash mismatch for {url}: expected {}, got {}"), at the Body stage.
std::expected<nlohmann::json, DocumentError> fetch_json_document(const std::string& url,
                                                                 const std::optional<std::string>& sha1 = {});

// Writes `document` pretty-printed (two-space indent, keys in byte order, no final line break),
// replacing the file whole. The error is the file system's text.
std::expected<void, std::string> write_json_document(const std::filesystem::path& path,
                                                     const nlohmann::json& document);

// Reads and parses a JSON file; `read_text`/`parse_text` wrap the lower error ("{}" in them).
std::expected<nlohmann::json, std::string> read_json_document(const std::filesystem::path& path,
                                                              std::string_view read_text,
                                                              std::string_view parse_text);

// A name from outside that becomes one file or folder name: not empty, not "." or "..", without
// "/", "\", ":" or NUL. The error names the value ("Unsafe {what}: "{name}"", a NUL in it
// written \u0000).
std::expected<void, std::string> check_plain_name(std::string_view what, std::string_view name);

// A relative path from outside that must stay below `root`: the joined path (its own "/" kept),
// or an error naming the value as check_plain_name does.
std::expected<std::filesystem::path, std::string> path_below(const std::filesystem::path& root,
                                                             std::string_view what, std::string_view relative);

// A path that goes on Java's class path (or into java.library.path) must not hold the list's
// separator, which would cut it in two there: "Unsafe {what}: "{path}" ("{separator}"
// separates class path entries)".
std::expected<void, std::string> check_classpath_entry(std::string_view what, std::string_view path,
                                                       std::string_view separator = kHostPlatform.classpath_separator);

// A library's path below the libraries folder `root`: path_below, and check_classpath_entry, as
// the library goes on the class path at launch.
std::expected<std::filesystem::path, std::string> library_path_below(const std::filesystem::path& root,
                                                                     std::string_view relative);

// Held by an installation into `root` for as long as it runs (a shared lock on
// .temp/.install.lock). The one that takes it while no other installation of the folder is live
// first clears the temporary files that interrupted runs left below versions, libraries, assets
// and .temp, and the Java runtimes' unpackings under jdk; a temporary file of a live
// installation, in this process or another, is never touched. When the lock file cannot be made,
// the installation goes on unlocked and clears nothing (its own steps then report what is wrong
// with the folder). A launch joins while it writes its natives below versions: it keeps that
// clearing away and clears nothing itself.
class InstallationLock {
public:
    static InstallationLock take(const std::filesystem::path& root);
    static InstallationLock join(const std::filesystem::path& root);

private:
    std::optional<platform::FileLock> lock_;
};

// Present: the file system reports metadata for the path (links followed; a folder counts).
bool present(const std::filesystem::path& path);

// "{done}/{total}"
std::string count_text(std::uint32_t done, std::uint32_t total);

}  // namespace ostrel::commands
