#include "commands/install/java.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "commands/dispatch/groups.hpp"
#include "commands/install/install.hpp"
#include "config/endpoints.hpp"
#include "models/json_value.hpp"
#include "models/text.hpp"
#include "platform/archive.hpp"
#include "platform/fs.hpp"
#include "platform/temp_file.hpp"
#include "platform/target.hpp"
#include "platform/transfer.hpp"

namespace ostrel::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kJavaArch = "x64";

CommandResult fail(std::string text) { return std::unexpected(std::move(text)); }

std::string megabytes(double bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", bytes / 1048576.0);
    return buf;
}

// The share of the download (0-90) the page shows; not capped when a body outgrows its total.
std::uint32_t download_share(std::uint64_t written, std::uint64_t total) {
    double c = static_cast<double>(written) / static_cast<double>(total) * 90.0;
    if (!(c > 0)) return 0;
    if (c >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(c);
}

std::string path_text(const fs::path& p) { return models::utf8_lossy(p.native()); }

// A Java executable the process can start: a regular file with an executable bit.
bool can_run(const fs::file_status& status) {
    constexpr auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return fs::is_regular_file(status) && (status.permissions() & exec) != fs::perms::none;
}

// The runtime folder's Java executable when it has one that still answers to its name.
std::optional<fs::path> installed_java(const fs::path& runtime, std::string_view executable) {
    auto found = find_java_executable(runtime, executable);
    if (found && present(*found)) return found;
    return std::nullopt;
}

// Puts the complete unpacking `unpacked` at `runtime`: a runtime folder that is there (one
// without a Java that can run) moves aside first and goes afterwards. The error is the system's.
std::expected<void, std::string> move_into_place(const fs::path& unpacked, const fs::path& runtime) {
    std::error_code ec;
    std::optional<fs::path> replaced;
    if (fs::exists(fs::symlink_status(runtime, ec))) {
        auto aside = platform::temp_path_beside(runtime);
        if (!aside) return std::unexpected(aside.error());
        replaced = std::move(*aside);
        fs::rename(runtime, *replaced, ec);
        if (ec) return std::unexpected(ec.message());
    }
    fs::rename(unpacked, runtime, ec);
    if (ec) return std::unexpected(ec.message());
    if (replaced) fs::remove_all(*replaced, ec);
    return {};
}

}  // namespace

std::optional<fs::path> find_java_executable(const fs::path& folder, std::string_view executable) {
    std::error_code ec;
    if (auto st = fs::status(folder, ec); ec || !fs::is_directory(st)) return std::nullopt;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec || !can_run(status)) continue;
        if (it->path().filename() == executable) return it->path();
    }
    return std::nullopt;
}

CommandResult ensure_java(const AppHandle& app, const EnsureJavaArgs& args) {
    const fs::path root(args.install_path);
    const std::string major = std::to_string(args.java_major);
    const fs::path runtime = root / "jdk" / major;
    const TargetPlatform& target = kHostPlatform;
    auto ready = [&](const fs::path& java) -> CommandResult {
        emit_install_progress(app, "java", 1, 1, "ready");
        return JsonText{models::json_string(path_text(java))};
    };

    if (auto found = installed_java(runtime, target.java_executable)) return ready(*found);

    // One provisioning of a runtime at a time: a second call waits for the first and then finds
    // the runtime ready. A runtime folder only ever appears whole (unpacked beside it, then
    // renamed), so whatever cuts a provisioning short leaves the state before it.
    const auto installation = InstallationLock::take(root);
    std::optional<platform::FileLock> runtime_lock;
    if (platform::create_folders(runtime.parent_path())) {
        if (auto held = platform::FileLock::acquire(runtime.parent_path() / ("." + major + ".lock"),
                                                    platform::FileLock::Kind::Exclusive)) {
            runtime_lock = std::move(*held);
            if (auto found = installed_java(runtime, target.java_executable)) return ready(*found);
        }
    }

    emit_install_progress(app, "java", 0, 100, "querying_api");
    const std::string query = config::endpoint(config::kAdoptiumApiUrl) + "/v3/assets/latest/" + major +
                              "/hotspot?architecture=" + std::string(kJavaArch) +
                              "&image_type=jre&os=" + std::string(target.java_os) + "&vendor=eclipse";
    auto answer = fetch_json_document(query);
    if (!answer) {
        return fail((answer.error().stage == DocumentError::Stage::Request ? "Failed to query Adoptium API: "
                                                                            : "Failed to parse Adoptium response: ") +
                    answer.error().text);
    }
    if (!answer->is_array()) {
        return fail("Failed to parse Adoptium response: " +
                    models::invalid_type(models::found_part(*answer), "a sequence"));
    }
    if (answer->empty()) {
        return fail("No Java " + major + " JRE found for " + std::string(target.java_os) + "/" + std::string(kJavaArch));
    }
    const json& first = (*answer)[0];
    const json* package = nullptr;
    if (first.is_object()) {
        if (auto b = first.find("binary"); b != first.end() && b->is_object()) {
            if (auto p = b->find("package"); p != b->end() && p->is_object()) package = &*p;
        }
    }
    if (package == nullptr) return fail("Missing download URL in Adoptium response");
    auto link = package->find("link");
    if (link == package->end() || !link->is_string()) return fail("Missing download URL in Adoptium response");
    std::uint64_t size = 0;
    if (auto s = package->find("size"); s != package->end() && s->is_number_unsigned()) size = s->get<std::uint64_t>();
    // An empty or blank checksum checks nothing: it counts as none, and the runtime is refused.
    std::optional<std::string> checksum;
    if (auto c = package->find("checksum"); c != package->end() && c->is_string() &&
        c->get_ref<const std::string&>().find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
        checksum = c->get<std::string>();
    }

    const fs::path temp_dir = root / ".temp";
    if (auto made = platform::create_folders(temp_dir); !made) return fail(made.error());
    const fs::path archive = temp_dir / ("java-" + major + "." + std::string(target.java_archive));
    // The temporary archive starts empty, whatever an earlier run left there.
    if (auto made = platform::write_file_atomic(archive, ""); !made) return fail("Failed to create temp file: " + made.error());

    // The archive streams into a temporary file and is renamed into place only when its SHA-256
    // matches the answer's checksum.
    const InstallTuning tuning = install_tuning(app);
    platform::TransferItem item;
    item.request.url = link->get<std::string>();
    item.dest = archive;
    item.digest = platform::DigestKind::Sha256;
    item.expected_digest = checksum.value_or("");
    if (size > 0) item.size = size;
    auto last_event = std::chrono::steady_clock::now();
    platform::TransferOptions options;
    options.on_progress = [&](std::size_t, std::uint64_t written, std::optional<std::uint64_t> announced) {
        auto now = std::chrono::steady_clock::now();
        if (now - last_event < tuning.progress_interval) return;
        last_event = now;
        const std::uint64_t total = announced.value_or(size);
        if (total > 0) {
            emit_install_progress(app, "java", download_share(written, total), 100,
                                  megabytes(static_cast<double>(written)) + " / " +
                                      megabytes(static_cast<double>(total)) + " MB");
        } else {
            emit_install_progress(app, "java", 50, 100, megabytes(static_cast<double>(written)) + " MB");
        }
    };
    auto done = platform::transfer_one(std::move(item), options);
    std::error_code ec;
    if (!done) {
        fs::remove(archive, ec);
        const auto& e = done.error();
        switch (e.kind) {
            case http::ErrorKind::Decode: return fail("Download error: " + e.text);
            case http::ErrorKind::FileSystem: return fail("Write error: " + e.text);
            case http::ErrorKind::Digest:
                return fail("Java archive checksum mismatch: expected " + checksum.value_or("") + ", got " +
                            e.actual_digest);
            default: return fail("Failed to download Java: " + e.text);
        }
    }
    if (!checksum) {
        fs::remove(archive, ec);
        return fail("Java archive checksum missing from the Adoptium response");
    }

    emit_install_progress(app, "java", 92, 100, "extracting");
    // Unpacked beside the runtime folder, and moved into place only with a Java that can run; the
    // folder is held against sweeps until then.
    auto unpacking = platform::TempFolder::create_beside(runtime);
    if (!unpacking) return fail(platform::errno_text(unpacking.error()));
    const fs::path unpacked = unpacking->path();
    auto unpack = [&]() -> std::expected<fs::path, std::string> {
        auto file = platform::ArchiveFile::open(archive);
        if (!file) return std::unexpected("Failed to read temp file: " + file.error());
        auto done = target.java_archive == "zip" ? platform::extract_zip(*file, unpacked)
                                                 : platform::extract_tar_gz(*file, unpacked);
        if (!done) return std::unexpected(done.error());
        fs::remove(archive, ec);
        auto found = find_java_executable(unpacked, target.java_executable);
        if (!found) return std::unexpected("Java executable not found after extraction in " + path_text(runtime));
        if (auto moved = move_into_place(unpacked, runtime); !moved) return std::unexpected(moved.error());
        return runtime / found->lexically_relative(unpacked);
    };
    auto java = unpack();
    if (!java) {
        fs::remove_all(unpacked, ec);
        return fail(java.error());
    }
    emit_install_progress(app, "java", 100, 100, "installed");
    return JsonText{models::json_string(path_text(*java))};
}

std::vector<Command> java_commands() {
    return {command<EnsureJavaArgs>("ensure_java", Mode::Task, ensure_java)};
}

}  // namespace ostrel::commands
