// The class path of a version and the extraction of its native libraries.

#include <filesystem>
#include <optional>
#include <system_error>

#include "commands/install/install.hpp"
#include "commands/install/library_rules.hpp"
#include "commands/launch/mc_launch.hpp"
#include "models/json_value.hpp"
#include "models/text.hpp"
#include "platform/archive.hpp"
#include "platform/fs.hpp"

namespace ostrel::commands {

namespace fs = std::filesystem;

bool library_path_safe(std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return false;
    if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return false;
    if (relative.size() >= 2 && relative[1] == ':' &&
        ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z')))
        return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string maven_library_path(std::string_view name) { return maven_artifact(name, "").first; }

namespace {

// The text at profile[k1][k2]..., when every level is there and the last is a text.
const std::string* text_at(const nlohmann::json& value, std::initializer_list<std::string> keys) {
    const nlohmann::json* at = &value;
    for (const auto& key : keys)
        if (!(at = models::json_member(*at, key))) return nullptr;
    return at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

const nlohmann::json* libraries_of(const nlohmann::json& profile) {
    const nlohmann::json* libraries = models::json_member(profile, "libraries");
    return libraries && libraries->is_array() ? libraries : nullptr;
}

// The natives jar of one allowed library, as a path relative to the libraries folder.
std::optional<std::string> natives_jar_of(const nlohmann::json& library, const TargetPlatform& target) {
    const std::string* name = text_at(library, {"name"});
    if (const std::string* classifier_text = text_at(library, {"natives", std::string(target.natives_key)})) {
        std::string classifier = replace_all(*classifier_text, "${arch}", "64");
        if (const std::string* path = text_at(library, {"downloads", "classifiers", classifier, "path"})) return *path;
        if (!name) return std::nullopt;
        auto parts = models::split(*name, ':');
        if (parts.size() < 3) return std::nullopt;
        std::string group = replace_all(std::string(parts[0]), ".", "/");
        std::string artifact(parts[1]), version(parts[2]);
        return group + "/" + artifact + "/" + version + "/" + artifact + "-" + version + "-" + classifier + ".jar";
    }
    if (name && name->find(":natives-") != std::string::npos) {
        if (const std::string* path = text_at(library, {"downloads", "artifact", "path"})) return *path;
        return maven_library_path(*name);
    }
    return std::nullopt;
}

// The class path's entries as text, in their order.
std::vector<std::string> classpath_entries(const nlohmann::json& profile, const std::string& install_path,
                                           const std::string& version_id, const std::string& mc_version,
                                           const TargetPlatform& target) {
    std::vector<std::string> entries;
    const std::string libraries = join_path(install_path, "libraries");
    if (const nlohmann::json* libs = libraries_of(profile)) {
        for (const auto& library : *libs) {
            if (!library_allowed(library, target)) continue;
            std::string relative;
            if (const std::string* path = text_at(library, {"downloads", "artifact", "path"})) {
                relative = *path;
            } else if (const std::string* name = text_at(library, {"name"})) {
                relative = maven_library_path(*name);
            } else {
                continue;
            }
            if (!library_path_safe(relative)) continue;
            std::string candidate = join_path(libraries, relative);
            if (path_present(candidate)) entries.push_back(models::utf8_lossy(candidate));
        }
    }
    const std::string versions = join_path(install_path, "versions");
    if (is_plain_name(mc_version)) {
        std::string client = join_path(join_path(versions, mc_version), mc_version + ".jar");
        if (path_present(client)) entries.push_back(models::utf8_lossy(client));
    }
    if (version_id != mc_version && is_plain_name(version_id)) {
        std::string loader_jar = join_path(join_path(versions, version_id), version_id + ".jar");
        if (path_present(loader_jar)) entries.push_back(models::utf8_lossy(loader_jar));
    }
    return entries;
}

std::string join_entries(const std::vector<std::string>& entries, std::string_view separator) {
    std::string out;
    for (const auto& entry : entries) {
        if (&entry != &entries.front()) out += separator;
        out += entry;
    }
    return out;
}

}  // namespace

std::string build_classpath(const nlohmann::json& profile, const std::string& install_path,
                            const std::string& version_id, const std::string& mc_version,
                            const TargetPlatform& target) {
    return join_entries(classpath_entries(profile, install_path, version_id, mc_version, target),
                        target.classpath_separator);
}

std::expected<std::string, std::string> checked_classpath(const nlohmann::json& profile,
                                                          const std::string& install_path,
                                                          const std::string& version_id,
                                                          const std::string& mc_version,
                                                          const TargetPlatform& target) {
    auto entries = classpath_entries(profile, install_path, version_id, mc_version, target);
    for (const auto& entry : entries) {
        if (auto ok = check_classpath_entry("class path entry", entry, target.classpath_separator); !ok)
            return std::unexpected(ok.error());
    }
    return join_entries(entries, target.classpath_separator);
}

void extract_natives(const nlohmann::json& profile, const std::string& install_path, const fs::path& natives_folder,
                     const TargetPlatform& target) {
    const nlohmann::json* libs = libraries_of(profile);
    if (!libs) return;
    const std::string libraries = join_path(install_path, "libraries");
    for (const auto& library : *libs) {
        if (!library_allowed(library, target)) continue;
        auto jar = natives_jar_of(library, target);
        if (!jar || !library_path_safe(*jar)) continue;
        extract_native_jar(join_path(libraries, *jar), natives_folder, target);
    }
}

void extract_native_jar(const fs::path& jar, const fs::path& natives_folder, const TargetPlatform& target) {
    // A jar that cannot be read or is not an archive ends quietly; an entry that cannot be opened
    // or read is skipped, and the entries after it are still taken.
    auto file = platform::ArchiveFile::open(jar);
    if (!file) return;
    auto visit = [&](platform::ZipEntry& entry) -> std::expected<bool, std::string> {
        const std::string name(entry.name());
        if (entry.has_nul() || entry.is_folder() || entry.is_symlink() || name.empty() || name.back() == '/' || name.back() == '\\')
            return true;
        // The entry must stay inside the folder it would be unpacked to; only its last part is used.
        if (!platform::resolve_within(natives_folder, name)) return true;
        // ASCII lower-casing answers these two tests as full Unicode lower-casing would: the only
        // non-ASCII characters whose lower case holds ASCII letters are U+212A ("k") and U+0130
        // ("i" with a combining dot), and neither can complete "meta-inf", ".dll" or ".so".
        std::string test = models::ascii_lower(name);
        if (test.starts_with("meta-inf") || !test.ends_with(target.native_suffix)) return true;
        auto slash = name.find_last_of("/\\");
        std::string file_name = slash == std::string::npos ? name : name.substr(slash + 1);
        if (file_name.empty() || file_name == "." || file_name == "..") return true;
        // Streamed into a new file that replaces the old one by rename: a library that a running
        // game has loaded keeps working, and a damaged entry keeps the file that was there.
        (void)entry.save_as(natives_folder / file_name);
        return true;
    };
    (void)platform::for_each_zip_entry(*file, visit, platform::UnreadableEntry::Skip);
}

}  // namespace ostrel::commands
