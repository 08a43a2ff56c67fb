// Self-update: the published launcher version, the update download into the temporary folder,
// and the start of the verified installer.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "commands/content/content_service.hpp"
#include "commands/dispatch/events.hpp"
#include "commands/dispatch/groups.hpp"
#include "models/json_value.hpp"
#include "models/progress_records.hpp"
#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/transfer.hpp"

namespace ostrel::commands {

namespace {

using models::LauncherVersionInfo;

// The lowercase hex SHA-256 of the last update download of this run that passed its check.
struct VerifiedDigest {
    std::mutex mutex;
    std::string hex;

    std::string get() {
        std::lock_guard lock(mutex);
        return hex;
    }
    void set(std::string value) {
        std::lock_guard lock(mutex);
        hex = std::move(value);
    }
};

VerifiedDigest& verified_digest(const AppHandle& app) { return app->run_state<VerifiedDigest>(); }

std::string hash_mismatch(std::string_view expected, std::string_view got) {
    return "Hash mismatch: expected " + std::string(expected) + ", got " + std::string(got);
}

// ---- fetch_launcher_version ----------------------------------------------------------------

// Fills every empty download_url that has a file-store hash: {base}/{first two bytes}/{rest}.
// A hash of one byte, or one whose split would cut a character, leaves the address empty.
void complete_download_urls(LauncherVersionInfo& info, std::string_view file_store) {
    for (auto& p : info.platforms) {
        if (p.download_url.empty()) p.download_url = models::file_store_url(file_store, p.r2_hash);
    }
}

struct LauncherVersionArgs {
    std::string api_base;
    std::string r2_public_url;
    static constexpr auto fields() {
        return std::tuple{arg<&LauncherVersionArgs::api_base>("apiBase"),
                          arg<&LauncherVersionArgs::r2_public_url>("r2PublicUrl")};
    }
};

CommandResult fetch_launcher_version(const AppHandle&, const LauncherVersionArgs& args) {
    auto answer = get_content(args.api_base + "/launcher/version?type=update");
    if (!answer) return std::unexpected(std::move(answer.error().text));
    if (answer->head.status == 204) return json_null();
    auto info = models::read_json<LauncherVersionInfo>(answer->body);
    if (!info) return std::unexpected(std::string(kBodyDecodeError));
    if (const std::string& file_store = args.r2_public_url; !file_store.empty())
        complete_download_urls(*info, file_store);
    return JsonText{models::write_json(*info)};
}

// ---- download_launcher_update --------------------------------------------------------------

struct UpdateDownloadArgs {
    std::string url;
    std::int64_t file_size = 0;
    std::string expected_hash;
    static constexpr auto fields() {
        return std::tuple{arg<&UpdateDownloadArgs::url>("url"), arg<&UpdateDownloadArgs::file_size>("fileSize"),
                          arg<&UpdateDownloadArgs::expected_hash>("expectedHash")};
    }
};

CommandResult download_launcher_update(const AppHandle& app, const UpdateDownloadArgs& args) {
    const std::string& url = args.url;
    const std::int64_t file_size = args.file_size;
    const std::string& expected_hash = args.expected_hash;

    std::string_view extension = url.ends_with(".tar.gz") ? "app.tar.gz" : "exe";
    platform::TransferItem item;
    item.request.url = url;
    item.dest = platform::temp_folder() / ("ostrel-launcher-update." + std::string(extension));
    // The temporary folder may be shared with other users: the body goes to a new file of our
    // own, owner only (owner-executable, since it is started later), which then replaces
    // whatever stands at the name, a link included, without following it.
    item.mode = 0700;
    item.mode_for_replaced = true;
    item.digest = platform::DigestKind::Sha256;
    item.expected_digest = expected_hash;
    // The size the page was told: a longer body ends at once ("Size mismatch: ...").
    if (file_size > 0) item.size = static_cast<std::uint64_t>(file_size);
    const std::filesystem::path dest = item.dest;

    platform::TransferOptions options;
    options.on_progress = [&](std::size_t, std::uint64_t downloaded, std::optional<std::uint64_t> length) {
        std::uint64_t total = file_size > 0 ? static_cast<std::uint64_t>(file_size) : length.value_or(0);
        emit(app, "launcher-update-progress", models::UpdateProgress{downloaded, total});
    };
    auto done = platform::transfer_one(std::move(item), options);
    std::optional<std::string> digest;
    if (done) digest = done->digest;
    else if (done.error().kind == http::ErrorKind::Digest) digest = done.error().actual_digest;
    else return std::unexpected(std::move(done.error().text));
    // The digest must match exactly: one written in capitals does not.
    if (*digest != expected_hash) {
        std::error_code ignored;
        std::filesystem::remove(dest, ignored);
        return std::unexpected(hash_mismatch(expected_hash, *digest));
    }
    verified_digest(app).set(*digest);
    return JsonText{models::json_string(models::utf8_lossy(dest.native()))};
}

// ---- install_launcher_update ---------------------------------------------------------------

struct InstallUpdateArgs {
    std::string path;
    static constexpr auto fields() { return std::tuple{arg<&InstallUpdateArgs::path>("path")}; }
};

CommandResult install_launcher_update(const AppHandle& app, const InstallUpdateArgs& args) {
    const std::filesystem::path path(args.path);
    std::error_code ec;
    if (auto metadata = std::filesystem::status(path, ec); ec || !std::filesystem::exists(metadata))
        return std::unexpected(std::string("Installer file not found"));

    auto canonical_path = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
    auto canonical_temp = std::filesystem::canonical(platform::temp_folder(), ec);
    if (ec) return std::unexpected(ec.message());
    if (!platform::resolve_within(canonical_temp, canonical_path.lexically_relative(canonical_temp).native()))
        return std::unexpected(std::string("Installer must be in the temp directory"));

    auto digest = platform::sha256_file_hex(path);
    if (!digest) return std::unexpected(std::move(digest.error()));
    std::string verified = verified_digest(app).get();
    if (verified.empty() || *digest != verified) return std::unexpected(hash_mismatch(verified, *digest));

    if (auto started = platform::spawn_detached(path.native(), {"/S"}); !started)
        return std::unexpected("Failed to launch installer: " + started.error());
    app->request_exit(0);
    return json_null();
}

}  // namespace

std::vector<Command> updater_commands() {
    return {
        command<LauncherVersionArgs>("fetch_launcher_version", Mode::Task, fetch_launcher_version),
        command<UpdateDownloadArgs>("download_launcher_update", Mode::Task, download_launcher_update),
        command<InstallUpdateArgs>("install_launcher_update", Mode::Task, install_launcher_update),
    };
}

}  // namespace ostrel::commands
