/*
 * Installs a game version into an installation root, plus the Forge or Fabric loader for it. Each
 * command takes the InstallationLock for the root before it writes there. The vanilla command runs
 * three steps in order: client (profile and jar), then libraries, then assets. The profile
 * returned by the client step drives the other two. The Forge command reads the profile and
 * libraries out of a downloaded installer jar, and the Fabric command fetches them from its meta
 * service. Every step skips files that are already present, so a rerun only fetches what an
 * earlier run left missing.
 */
#include "commands/install/minecraft.hpp"

#include <map>
#include <system_error>

#include "commands/dispatch/groups.hpp"
#include "commands/install/install.hpp"
#include "commands/install/library_rules.hpp"
#include "config/endpoints.hpp"
#include "models/json_value.hpp"
#include "platform/archive.hpp"
#include "platform/fs.hpp"
#include "platform/target.hpp"

namespace ostrel::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Status = std::expected<void, std::string>;

const std::string* text_at(const json& object, const char* key) { return models::json_text_member(object, key); }
const json* object_at(const json& object, const char* key) { return models::json_member(object, key); }

// "downloads"."artifact" of a library, or null.
const json& artifact_of(const json& library) {
    // A static null, so callers get a reference that outlives the call when "downloads" or
    // "artifact" is missing.
    static const json kNull;
    const json* downloads = object_at(library, "downloads");
    if (downloads == nullptr) return kNull;
    const json* artifact = object_at(*downloads, "artifact");
    return artifact != nullptr ? *artifact : kNull;
}

std::optional<std::string> optional_text(const json& object, const char* key) {
    if (const auto* t = text_at(object, key)) return *t;
    return std::nullopt;
}

// The "size" a document gives beside a download (a positive whole number), or none.
std::optional<std::uint64_t> declared_size(const json& object) {
    // Zero, a negative or fractional number, or a non-number all count as no size.
    const json* size = object_at(object, "size");
    if (size == nullptr || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0) return std::nullopt;
    return size->get<std::uint64_t>();
}

CommandResult fail(std::string text) { return std::unexpected(std::move(text)); }

// A loader's profile under versions/<id>/<id>.json, its id taken from the document itself.
Status store_loader_profile(const fs::path& root, const json& profile, const char* missing_id_text) {
    // The id comes from the profile itself, not from the requested version. It is checked as a
    // plain name before it becomes both the folder name and the file name.
    const auto* id = text_at(profile, "id");
    if (id == nullptr) return std::unexpected(std::string(missing_id_text));
    if (auto ok = check_plain_name("version id", *id); !ok) return ok;
    const fs::path version_dir = root / "versions" / *id;
    if (auto made = platform::create_folders(version_dir); !made) return made;
    return write_json_document(version_dir / (*id + ".json"), profile);
}

// A library given by its Maven name, in its own repository ("url") or `default_repository`.
struct NamedLibrary {
    std::string path;  // below libraries/
    std::string url;
    fs::path dest;
};
std::expected<NamedLibrary, std::string> named_library(const json& library, const std::string& name,
                                                       const std::string& default_repository,
                                                       const fs::path& lib_root) {
    // A library's own "url" wins over the loader's default repository.
    const auto* repo = text_at(library, "url");
    auto [path, url] = maven_artifact(name, repo != nullptr ? *repo : default_repository);
    auto dest = library_path_below(lib_root, path);
    if (!dest) return std::unexpected(dest.error());
    return NamedLibrary{std::move(path), std::move(url), std::move(*dest)};
}

// Steps 1-3 of the vanilla installation: the version folder, its profile and its client jar.
std::expected<json, std::string> install_client(const AppHandle& app, const InstallTuning& tuning,
                                                const std::string& mc_version, const fs::path& root) {
    const fs::path version_dir = root / "versions" / mc_version;
    if (auto made = platform::create_folders(root); !made) return std::unexpected(made.error());
    if (auto made = platform::create_folders(version_dir); !made) return std::unexpected(made.error());

    json profile;
    const fs::path profile_path = version_dir / (mc_version + ".json");
    // A profile already on disk is reused as is, so the manifest is only consulted for a version
    // not seen before.
    if (present(profile_path)) {
        auto read = read_json_document(profile_path, "Failed to read local version JSON: {}",
                                       "Invalid local version JSON: {}");
        if (!read) return std::unexpected(read.error());
        profile = std::move(*read);
    } else {
        emit_install_progress(app, "client", 0, 3, "fetching_manifest");
        auto manifest = fetch_json_document(config::endpoint(config::kVersionManifestUrl));
        if (!manifest) return std::unexpected(manifest.error().text);
        const json* versions = object_at(*manifest, "versions");
        if (versions == nullptr || !versions->is_array()) return std::unexpected(std::string("Invalid manifest format"));
        const json* entry = nullptr;
        // The first manifest entry whose "id" matches is taken.
        for (const auto& v : *versions) {
            const auto* id = text_at(v, "id");
            if (id != nullptr && *id == mc_version) {
                entry = &v;
                break;
            }
        }
        if (entry == nullptr) return std::unexpected("MC version " + mc_version + " not found in manifest");
        const auto* url = text_at(*entry, "url");
        if (url == nullptr) return std::unexpected(std::string("Missing version URL"));
        emit_install_progress(app, "client", 1, 3, "downloading_profile");
        auto fetched = fetch_json_document(*url);
        if (!fetched) return std::unexpected(fetched.error().text);
        profile = std::move(*fetched);
        // The profile is stored before the jar is fetched. A failed jar download leaves the
        // profile in place, and a rerun goes straight to the jar.
        if (auto w = write_json_document(profile_path, profile); !w) return std::unexpected(w.error());
    }

    const fs::path jar = version_dir / (mc_version + ".jar");
    // A jar that is present is not checked again; only a missing one is downloaded, with the
    // profile's "sha1" and "size".
    if (!present(jar)) {
        emit_install_progress(app, "client", 2, 3, "downloading_client");
        const json* downloads = object_at(profile, "downloads");
        const json* client = downloads != nullptr ? object_at(*downloads, "client") : nullptr;
        const auto* url = client != nullptr ? text_at(*client, "url") : nullptr;
        if (url == nullptr) return std::unexpected(std::string("Missing client download URL"));
        auto got = download_file(tuning, {*url, jar, optional_text(*client, "sha1"), declared_size(*client)});
        if (!got) return std::unexpected(got.error());
    }
    emit_install_progress(app, "client", 3, 3, "ready");
    return profile;
}

// Gathers every rule-allowed library that has both an artifact "url" and "path" and is not on disk
// yet, then downloads them as one queue. A library without an artifact url or path is skipped, not
// reported.
Status install_libraries(const AppHandle& app, const json& profile, const fs::path& root) {
    const json* libraries = object_at(profile, "libraries");
    if (libraries == nullptr || !libraries->is_array()) return std::unexpected(std::string("Missing libraries"));
    const fs::path folder = root / "libraries";
    std::vector<DownloadItem> queue;
    for (const auto& library : *libraries) {
        if (!library_allowed(library, kHostPlatform)) continue;
        const json& artifact = artifact_of(library);
        const auto* url = text_at(artifact, "url");
        const auto* path = text_at(artifact, "path");
        if (url == nullptr || path == nullptr) continue;
        auto dest = library_path_below(folder, *path);
        if (!dest) return std::unexpected(dest.error());
        if (present(*dest)) continue;
        queue.push_back({*url, std::move(*dest), optional_text(artifact, "sha1"), declared_size(artifact)});
    }
    // When nothing is queued, the step still reports "done", as 0 of 0.
    const auto n = static_cast<std::uint32_t>(queue.size());
    if (n > 0) {
        if (auto r = download_queue(app, "libraries", queue, 16, false); !r) return r;
    }
    emit_install_progress(app, "libraries", n, n, "done");
    return {};
}

Status install_assets(const AppHandle& app, const json& profile, const fs::path& root) {
    const json* index_ref = object_at(profile, "assetIndex");
    const auto* index_url = index_ref != nullptr ? text_at(*index_ref, "url") : nullptr;
    if (index_url == nullptr) return std::unexpected(std::string("Missing asset index URL"));
    const auto* index_id = text_at(*index_ref, "id");
    if (index_id == nullptr) return std::unexpected(std::string("Missing asset index ID"));
    // The index id becomes a file name under assets/indexes, so it is checked as a plain name
    // first.
    if (auto ok = check_plain_name("asset index id", *index_id); !ok) return ok;

    const fs::path indexes = root / "assets" / "indexes";
    if (auto made = platform::create_folders(indexes); !made) return made;
    const fs::path index_path = indexes / (*index_id + ".json");
    json index;
    if (present(index_path)) {
        auto read = read_json_document(index_path, "Failed to read local asset index: {}",
                                       "Invalid local asset index: {}");
        if (!read) return std::unexpected(read.error());
        index = std::move(*read);
    } else {
        emit_install_progress(app, "assets", 0, 1, "downloading_index");
        // The index download is passed the reference's "sha1", if any. A local index is read
        // without one.
        auto fetched = fetch_json_document(*index_url, optional_text(*index_ref, "sha1"));
        if (!fetched) return std::unexpected(fetched.error().text);
        index = std::move(*fetched);
        if (auto w = write_json_document(index_path, index); !w) return w;
    }

    const json* objects = object_at(index, "objects");
    if (objects == nullptr || !objects->is_object()) return std::unexpected(std::string("Missing asset objects"));
    const fs::path objects_dir = root / "assets" / "objects";
    const std::string base = config::endpoint(config::kAssetObjectBaseUrl);
    std::vector<DownloadItem> queue;
    std::map<std::string_view, std::size_t> by_hash;  // one download per object, however many names share it
    for (const auto& [name, entry] : objects->items()) {
        const auto* hash = text_at(entry, "hash");
        // The first two hash characters name the object's folder, so a hash shorter than two
        // characters cannot be placed and is skipped. Example: hash "a1b2…" goes to
        // objects/a1/a1b2….
        if (hash == nullptr || hash->size() < 2) continue;
        const std::string prefix = hash->substr(0, 2);
        if (auto ok = check_plain_name("asset hash", *hash); !ok) return ok;
        if (auto ok = check_plain_name("asset hash", prefix); !ok) return ok;
        fs::path dest = objects_dir / prefix / *hash;
        if (present(dest)) continue;
        // A second name for a queued hash only raises that item's weight, so progress counts names
        // while each object downloads once. If the recorded size is set, a missing or larger size
        // replaces it. Example: 100 then 150 gives 150; 100 then no size gives none; once the size
        // is none it stays none.
        if (auto seen = by_hash.find(*hash); seen != by_hash.end()) {
            DownloadItem& shared = queue[seen->second];
            ++shared.weight;
            // Names that share an object may state its size differently: the largest bounds it.
            if (auto size = declared_size(entry); shared.size && (!size || *size > *shared.size)) shared.size = size;
            continue;
        }
        // Records the item's position in the queue, so later names with the same hash find it.
        by_hash.emplace(*hash, queue.size());
        // An object is named by its SHA-1: what arrives must match its name.
        queue.push_back({base + prefix + "/" + *hash, std::move(dest), *hash, declared_size(entry)});
    }
    // The total is the sum of weights, so it counts asset names rather than distinct files. Zero
    // means every object was already present.
    std::uint32_t m = 0;
    for (const auto& item : queue) m += item.weight;
    if (m > 0) {
        if (auto r = download_queue(app, "assets", queue, 32, true); !r) return r;
    }
    emit_install_progress(app, "assets", m, m, "done");
    return {};
}

}  // namespace

CommandResult install_minecraft(const AppHandle& app, const InstallMinecraftArgs& args) {
    // The version id becomes folder and file names, so it is checked before the lock is taken or
    // anything is written.
    if (auto ok = check_plain_name("version id", args.mc_version); !ok) return fail(ok.error());
    const fs::path root(args.install_path);
    const auto lock = InstallationLock::take(root);
    const InstallTuning tuning = install_tuning(app);
    auto profile = install_client(app, tuning, args.mc_version, root);
    if (!profile) return fail(profile.error());
    if (auto r = install_libraries(app, *profile, root); !r) return fail(r.error());
    if (auto r = install_assets(app, *profile, root); !r) return fail(r.error());
    return json_null();
}

// Steps: download the installer, read its version.json as the loader profile, fetch the libraries,
// then place the universal jar. The .temp folder is created before the lock is taken.
CommandResult install_forge(const AppHandle& app, const InstallForgeArgs& args) {
    const fs::path root(args.install_path);
    const fs::path temp = root / ".temp";
    if (auto made = platform::create_folders(temp); !made) return fail(made.error());
    const auto lock = InstallationLock::take(root);
    const std::string full = args.mc_version + "-" + args.forge_version;
    const std::string installer_name = "forge-" + full + "-installer.jar";
    if (auto ok = check_plain_name("installer name", installer_name); !ok) return fail(ok.error());
    const InstallTuning tuning = install_tuning(app);
    const std::string forge_maven = config::endpoint(config::kForgeMavenUrl);

    emit_install_progress(app, "forge", 0, 4, "downloading_installer");
    const fs::path installer = temp / installer_name;
    // The same Maven folder serves both the installer URL and the path of the universal jar inside
    // the installer.
    const std::string artifact_dir = "net/minecraftforge/forge/" + full + "/";
    // The installer is downloaded with no checksum.
    if (auto got = download_file(tuning, {forge_maven + artifact_dir + installer_name, installer, std::nullopt}); !got)
        return fail(got.error());
    emit_install_progress(app, "forge", 1, 4, "extracting");

    // The installer is read from its file piece by piece, and the version file no further than
    // a document may weigh.
    auto archive = platform::ArchiveFile::open(installer);
    if (!archive) return fail("Failed to read installer: " + archive.error());
    // The entry is read no further than the document cap. The result holds an error or an optional
    // text; an empty optional means the archive has no such entry.
    auto version_entry = platform::read_zip_entry(*archive, "version.json", kJsonDocumentCap);
    if (!version_entry) {
        // Only an error while opening the zip gets the prefix. Any other read error is reported
        // with its own text.
        if (version_entry.error().stage == platform::ZipError::Stage::Open)
            return fail("Failed to open installer zip: " + version_entry.error().text);
        return fail(version_entry.error().text);
    }
    if (!*version_entry) return fail("Missing version.json in installer: specified file not found in archive");
    auto version = models::parse_json(**version_entry);
    if (!version) return fail("Invalid version.json: " + version.error());

    if (auto stored = store_loader_profile(root, *version, "Missing Forge version id"); !stored)
        return fail(stored.error());
    emit_install_progress(app, "forge", 2, 4, "downloading_libraries");

    const json* libraries = object_at(*version, "libraries");
    if (libraries == nullptr || !libraries->is_array()) return fail("Missing Forge libraries");
    const fs::path lib_root = root / "libraries";
    // `k` counts every library, including skipped ones. Progress events therefore show the
    // library's position in the list, but are sent only for libraries that are actually
    // downloaded.
    const auto total = static_cast<std::uint32_t>(libraries->size());
    std::uint32_t k = 0;
    for (const auto& library : *libraries) {
        ++k;
        const json& artifact = artifact_of(library);
        const auto* url = text_at(artifact, "url");
        const auto* path = text_at(artifact, "path");
        // A library with a direct artifact url and path is fetched by that, with its sha1 and
        // size. Only the others fall back to their Maven "name".
        if (url != nullptr && path != nullptr) {
            auto dest = library_path_below(lib_root, *path);
            if (!dest) return fail(dest.error());
            if (present(*dest)) continue;
            emit_install_progress(app, "forge", k, total, *path);
            if (auto got = download_file(tuning, {*url, *dest, optional_text(artifact, "sha1"), declared_size(artifact)}); !got)
                return fail(got.error());
            continue;
        }
        const auto* name = text_at(library, "name");
        if (name == nullptr) continue;
        auto lib = named_library(library, *name, forge_maven, lib_root);
        if (!lib) return fail(lib.error());
        if (present(lib->dest)) continue;
        emit_install_progress(app, "forge", k, total, lib->path);
        // A named library is downloaded without a checksum. If it fails, Maven Central is tried
        // once and that result is ignored, so a named library never fails the command.
        if (!download_file(tuning, {lib->url, lib->dest, std::nullopt})) {
            // Whatever the loader's own repository said, Maven Central may have it; if not, the
            // library stays missing and the launch reports it.
            auto central = maven_artifact(*name, config::endpoint(config::kMavenCentralUrl)).second;
            (void)download_file(tuning, {central, lib->dest, std::nullopt});
        }
    }
    emit_install_progress(app, "forge", 3, 4, "extracting");

    // The universal jar streams into its place, replacing what is there only once it is whole; a
    // missing or damaged entry leaves things as they are.
    const std::string universal = artifact_dir + "forge-" + full + "-universal.jar";
    (void)platform::for_each_zip_entry(*archive, [&](platform::ZipEntry& entry) -> std::expected<bool, std::string> {
        // Entries that are not the universal jar return true to keep scanning. The match returns
        // false after saving it, which ends the scan. A name containing a NUL is never treated as
        // a match.
        if (entry.has_nul() || entry.name() != "maven/" + universal) return true;
        const fs::path dest = lib_root / universal;
        // A failure to create the folder or to save the entry is ignored, and the command still
        // reports "installed".
        if (platform::create_folders(dest.parent_path())) (void)entry.save_as(dest);
        return false;
    });
    std::error_code ec;
    // The installer is removed only on this path. Any earlier failure leaves it in .temp, where
    // the next run's download replaces it.
    fs::remove(installer, ec);
    emit_install_progress(app, "forge", 4, 4, "installed");
    return json_null();
}

// Fabric's profile comes whole from the meta service, and every library is resolved by its Maven
// name against the library's "url" or the Fabric repository. Unlike Forge, a failed library
// download fails the command, with no fallback.
CommandResult install_fabric(const AppHandle& app, const InstallFabricArgs& args) {
    const fs::path root(args.install_path);
    const auto lock = InstallationLock::take(root);
    const InstallTuning tuning = install_tuning(app);
    emit_install_progress(app, "fabric", 0, 3, "fetching_profile");
    const std::string url = config::endpoint(config::kFabricMetaUrl) + "/v2/versions/loader/" + args.mc_version + "/" +
                            args.loader_version + "/profile/json";
    auto profile = fetch_json_document(url);
    if (!profile) {
        return fail((profile.error().stage == DocumentError::Stage::Request ? "Failed to fetch Fabric profile: "
                                                                             : "Failed to parse Fabric profile: ") +
                    profile.error().text);
    }
    if (auto stored = store_loader_profile(root, *profile, "Missing Fabric profile id"); !stored)
        return fail(stored.error());
    emit_install_progress(app, "fabric", 1, 3, "downloading_libraries");

    const json* libraries = object_at(*profile, "libraries");
    if (libraries == nullptr || !libraries->is_array()) return fail("Missing Fabric libraries");
    const fs::path lib_root = root / "libraries";
    const std::string fabric_maven = config::endpoint(config::kFabricMavenUrl);
    const auto total = static_cast<std::uint32_t>(libraries->size());
    std::uint32_t k = 0;
    for (const auto& library : *libraries) {
        ++k;
        const auto* name = text_at(library, "name");
        if (name == nullptr) continue;
        auto lib = named_library(library, *name, fabric_maven, lib_root);
        if (!lib) return fail(lib.error());
        if (present(lib->dest)) continue;
        // Per-library events use the library count as their scale; the stage then closes as 3 of
        // 3.
        emit_install_progress(app, "fabric", k, total, lib->path);
        if (auto got = download_file(tuning, {lib->url, lib->dest, std::nullopt}); !got) return fail(got.error());
    }
    emit_install_progress(app, "fabric", 3, 3, "installed");
    return json_null();
}

// Registers the three install commands, each run as a task.
std::vector<Command> minecraft_commands() {
    return {
        command<InstallMinecraftArgs>("install_minecraft", Mode::Task, install_minecraft),
        command<InstallForgeArgs>("install_forge", Mode::Task, install_forge),
        command<InstallFabricArgs>("install_fabric", Mode::Task, install_fabric),
    };
}

}  // namespace ostrel::commands
