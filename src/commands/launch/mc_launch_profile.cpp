// Finding the version folder to start and reading its profile, merged with the one it builds on.

#include <filesystem>
#include <system_error>

#include "commands/install/install.hpp"
#include "commands/launch/mc_launch.hpp"
#include "models/json_value.hpp"
#include "models/text.hpp"
#include "platform/fs.hpp"
#include "platform/target.hpp"

namespace ostrel::commands {

namespace fs = std::filesystem;

// True exactly when check_plain_name accepts the value; the "name" label only feeds the error
// text, which is dropped here.
bool is_plain_name(std::string_view name) { return check_plain_name("name", name).has_value(); }

// Adds the host separator only when the left part is non-empty and ends in neither slash nor
// backslash, so join_path("a/", "b") gives "a/b" and join_path("", "b") gives "b" unchanged.
std::string join_path(std::string_view left, std::string_view right) {
    std::string out(left);
    if (!out.empty() && out.back() != '\\' && out.back() != '/') out += kHostPlatform.path_separator;
    out += right;
    return out;
}

bool path_present(const std::string& path) { return present(fs::path(path)); }

namespace {

// Empty when the check passes; callers use it only after is_plain_name has failed, so they always
// get the check's own message.
std::string invalid_name(std::string_view what, std::string_view value) {
    auto checked = check_plain_name(what, value);
    return checked ? std::string() : checked.error();
}

// Builds versions/<id>/<id>.json under the installation folder.
std::string profile_path(const std::string& install_path, const std::string& id) {
    return join_path(join_path(join_path(install_path, "versions"), id), id + ".json");
}

}  // namespace

// Returns the first entry whose file name contains both "forge" and mc_version as substrings, so
// directory order decides among several matches, and "1.20" also matches a folder for "1.20.1".
// Names are compared after lossy UTF-8 conversion.
std::expected<std::string, std::string> find_forge_version_dir(const fs::path& versions_folder,
                                                                const std::string& mc_version) {
    std::error_code ec;
    if (!fs::exists(versions_folder, ec)) return std::unexpected(std::string("Versions directory does not exist"));
    fs::directory_iterator it(versions_folder, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = models::utf8_lossy(it->path().filename().native());
        if (name.find("forge") != std::string::npos && name.find(mc_version) != std::string::npos) return name;
    }
    // An error met while stepping through the folder is reported in place of the not-found
    // message.
    if (ec) return std::unexpected(ec.message());
    return std::unexpected("No Forge version directory found for MC " + mc_version);
}

// Forge tries "<mc>-forge-<loader>" and then "<mc>-<loader>" as existing folders before scanning;
// fabric builds "fabric-loader-<loader>-<mc>" without checking that it exists; any other loader
// uses the bare game version. For example, mc "1.20.1" with forge "47.2.0" first tries
// "1.20.1-forge-47.2.0".
std::expected<std::string, std::string> resolve_version_id(const std::string& install_path,
                                                           const std::string& mc_version,
                                                           const std::string& loader,
                                                           const std::string& loader_version) {
    // The game version is checked before it is joined into any path.
    if (!is_plain_name(mc_version)) return std::unexpected(invalid_name("Minecraft version", mc_version));
    std::string versions = join_path(install_path, "versions");
    std::string id;
    if (loader == "forge") {
        std::string first = mc_version + "-forge-" + loader_version;
        std::string second = mc_version + "-" + loader_version;
        if (!is_plain_name(first)) return std::unexpected(invalid_name("version id", first));
        if (path_present(join_path(versions, first))) return first;
        if (!is_plain_name(second)) return std::unexpected(invalid_name("version id", second));
        if (path_present(join_path(versions, second))) return second;
        auto found = find_forge_version_dir(versions, mc_version);
        if (!found) return found;
        id = std::move(*found);
    } else if (loader == "fabric") {
        id = "fabric-loader-" + loader_version + "-" + mc_version;
    } else {
        id = mc_version;
    }
    // This final check covers the fabric, plain and scanned ids; fabric's loader_version is never
    // checked on its own.
    if (!is_plain_name(id)) return std::unexpected(invalid_name("version id", id));
    return id;
}

// Follows inheritsFrom one level only: the parent's own inheritsFrom is not read. A child that is
// not an object, or has no string inheritsFrom, is returned unmerged.
std::expected<nlohmann::json, std::string> load_version_profile(const std::string& install_path,
                                                                const std::string& version_id) {
    if (!is_plain_name(version_id)) return std::unexpected(invalid_name("version id", version_id));
    std::string path = profile_path(install_path, version_id);
    auto text = platform::read_text_file(path, kJsonDocumentCap);
    if (!text) return std::unexpected("Failed to read version profile " + models::utf8_lossy(path) + ": " + text.error());
    auto child = models::parse_json(*text);
    if (!child) return std::unexpected("Invalid version JSON: " + child.error());

    if (!child->is_object()) return child;
    auto inherits = child->find("inheritsFrom");
    if (inherits == child->end() || !inherits->is_string()) return child;
    const std::string& parent_id = inherits->get_ref<const std::string&>();
    // The parent id gets the same check as the child's before its path is built.
    if (!is_plain_name(parent_id)) return std::unexpected(invalid_name("parent version id", parent_id));

    auto parent_text = platform::read_text_file(profile_path(install_path, parent_id), kJsonDocumentCap);
    if (!parent_text) return std::unexpected("Failed to read parent profile: " + parent_text.error());
    auto parent = models::parse_json(*parent_text);
    if (!parent) return std::unexpected("Invalid parent JSON: " + parent.error());
    return merge_version_profile(*parent, *child);
}

// Starts from a copy of the parent. The child's mainClass and minecraftArguments replace the
// parent's. Its arguments.game is appended after the parent's when both are arrays, and set
// otherwise. Its libraries come first, then the parent's. Any other child key is not carried over.
// Example: parent libraries [A,B] and child [C] give [C,A,B].
nlohmann::json merge_version_profile(const nlohmann::json& parent, const nlohmann::json& child) {
    nlohmann::json result = parent;
    if (!child.is_object()) return result;
    // A parent that is not an object has no place for the child's keys: they are skipped.
    const bool settable = result.is_object() || result.is_null();

    if (auto it = child.find("mainClass"); it != child.end() && settable) result["mainClass"] = *it;

    if (auto args = child.find("arguments"); args != child.end() && args->is_object()) {
        auto child_game = args->find("game");
        if (child_game != args->end() && settable) {
            // Taken only when the key exists, so this test never creates "arguments" in the
            // result.
            nlohmann::json* result_args = result.is_object() && result.contains("arguments") ? &result["arguments"]
                                                                                             : nullptr;
            const bool both_arrays = result_args && result_args->is_object() && result_args->contains("game") &&
                                     (*result_args)["game"].is_array() && child_game->is_array();
            if (both_arrays) {
                auto& game = (*result_args)["game"];
                for (const auto& element : *child_game) game.push_back(element);
            } else {
                // Creates "arguments" when it is missing or null; an "arguments" that is neither
                // object nor null is left as it is, and the child's game is not added.
                nlohmann::json& target = result["arguments"];
                if (target.is_null()) target = nlohmann::json::object();
                if (target.is_object()) target["game"] = *child_game;
            }
        }
    }

    if (auto it = child.find("minecraftArguments"); it != child.end() && settable)
        result["minecraftArguments"] = *it;

    // The child's libraries are used only when both sides hold arrays.
    if (auto it = child.find("libraries"); it != child.end() && it->is_array() && result.is_object()) {
        auto parent_libs = result.find("libraries");
        if (parent_libs != result.end() && parent_libs->is_array()) {
            nlohmann::json merged = *it;
            for (const auto& lib : *parent_libs) merged.push_back(lib);
            *parent_libs = std::move(merged);
        }
    }
    return result;
}

}  // namespace ostrel::commands
