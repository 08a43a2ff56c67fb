#pragma once
// Starting an installed Minecraft version: the version profile, the class path and natives,
// the Java command line, the game folder's own files, and the start with its watcher.
//
// The installation folder is handled as the text the page gave: paths below it are joined as
// text (a separator between two parts unless the left part is empty or already ends in "\" or
// "/"), so a relative path taken from a profile keeps its "/" separators. Functions that depend
// on the platform's values (library rules, natives key and file ending, class-path separator)
// take a TargetPlatform; file paths always use the host's separator.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatch/dispatcher.hpp"
#include "models/catalogue.hpp"
#include "platform/shell.hpp"
#include "platform/target.hpp"

namespace ostrel::commands {

// ---- names and paths --------------------------------------------------------------------------

// A name that may become one file or folder name: not empty, not "." or "..", and without
// "/", "\", ":" or NUL.
bool is_plain_name(std::string_view name);

// `left` and `right` joined by the host's separator unless `left` is empty or ends in "\" or
// "/"; `right` is appended unchanged.
std::string join_path(std::string_view left, std::string_view right);

// Whether the file system reports metadata for `path` (links followed; a folder counts).
bool path_present(const std::string& path);

// Whether a library path taken from a profile (or built from a Maven name) stays below the
// libraries folder: relative, no drive, no leading "/" or "\", no ".." part, no NUL.
bool library_path_safe(std::string_view relative);

// `text` with every occurrence of `from` replaced by `to`, left to right; replaced text is not
// looked at again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// ---- version profile --------------------------------------------------------------------------

// The version folder to start for a Minecraft version and loader ("forge", "fabric", anything
// else for vanilla).
std::expected<std::string, std::string> resolve_version_id(const std::string& install_path,
                                                           const std::string& mc_version,
                                                           const std::string& loader,
                                                           const std::string& loader_version);

// The first entry of `versions_folder`, in listing order, whose name holds both "forge" and
// `mc_version`.
std::expected<std::string, std::string> find_forge_version_dir(const std::filesystem::path& versions_folder,
                                                                const std::string& mc_version);

// versions/<id>/<id>.json, merged with the profile it inherits from (one level).
std::expected<nlohmann::json, std::string> load_version_profile(const std::string& install_path,
                                                                const std::string& version_id);

// The child's main class, game arguments, legacy arguments and libraries over a copy of the
// parent; nothing else of the child is taken.
nlohmann::json merge_version_profile(const nlohmann::json& parent, const nlohmann::json& child);

// ---- class path and natives -------------------------------------------------------------------

// The relative path of a Maven coordinate below the libraries folder; a name with fewer than
// three ":"-separated parts comes back unchanged.
std::string maven_library_path(std::string_view name);

// The allowed libraries whose files exist, then the client jar, then the loader's own jar when
// the version id differs from the Minecraft version; joined by the target's separator.
std::string build_classpath(const nlohmann::json& profile, const std::string& install_path,
                            const std::string& version_id, const std::string& mc_version,
                            const TargetPlatform& target = kHostPlatform);

// build_classpath for a start: an entry that holds the target's separator would stand on the
// class path as two (a library "ab:/elsewhere/x.jar" brings in /elsewhere/x.jar), so it is
// refused, naming it (check_classpath_entry).
std::expected<std::string, std::string> checked_classpath(const nlohmann::json& profile,
                                                          const std::string& install_path,
                                                          const std::string& version_id,
                                                          const std::string& mc_version,
                                                          const TargetPlatform& target = kHostPlatform);

// Extracts the native libraries of every allowed library into `natives_folder`. Never fails:
// what cannot be read or written is skipped.
void extract_natives(const nlohmann::json& profile, const std::string& install_path,
                     const std::filesystem::path& natives_folder, const TargetPlatform& target = kHostPlatform);

// Copies the jar's native libraries (the target's file ending, outside META-INF) flat into
// `natives_folder`; each lands under a temporary name and is renamed into place, so a library
// that a running game has loaded is replaced, never rewritten in place.
void extract_native_jar(const std::filesystem::path& jar, const std::filesystem::path& natives_folder,
                        const TargetPlatform& target = kHostPlatform);

// ---- command line ------------------------------------------------------------------------------

struct PlaceholderValues {
    std::string player_name;
    std::string player_uuid;
    std::string access_token;
    std::string version_id;
    std::string game_directory;
    std::string assets_root;
    std::string asset_index_name;
};

// The twelve placeholders replaced in their fixed order; any other ${name} stays.
std::string substitute_launch_args(std::string argument, const PlaceholderValues& values);

// `text` split at runs of Unicode White_Space; no empty pieces.
std::vector<std::string> split_white_space(std::string_view text);

struct LaunchInputs {
    std::uint32_t ram_mb = 0;
    std::string natives_folder;  // as text
    std::string classpath;
    std::string main_class;
    std::string version_id;
    std::string mc_version;
    std::string player_name;
    std::string player_uuid;
    std::string access_token;
    std::string install_path;  // the game directory, as the page gave it
};

// The fixed JVM options, class path, main class and the profile's game arguments.
std::vector<std::string> build_launch_arguments(const LaunchInputs& inputs, const nlohmann::json& profile);

// ---- game folder ------------------------------------------------------------------------------

// "ja" -> "ja_jp", "ko" -> "ko_kr", "zh-TW" -> "zh_tw", "zh-CN" -> "zh_cn", else "en_us".
std::string game_language_code(std::string_view launcher_language);

// Sets `key:value` in the options text: kept when present, else the first "key:" up to the
// line's end is replaced, else the line is appended.
void set_option_line(std::string& text, std::string_view key, std::string_view value);

// Edits options.txt before a start (and, on the first start in the folder, sets the language
// and creates .ostrel_init). Never fails; an options.txt that cannot be read as UTF-8 text is
// left as it is.
void apply_first_run_options(const std::string& install_path, std::string_view launcher_language);

// The uncompressed NBT image of servers.dat. An entry whose name or address is longer than
// 65,535 bytes is left out.
std::string servers_dat_bytes(const std::vector<models::ServerEntry>& servers);

// Replaces servers.dat with the list. Never fails.
void write_servers_dat(const std::string& install_path, const std::vector<models::ServerEntry>& servers);

// ---- the command ------------------------------------------------------------------------------

struct LaunchRequest {
    std::string game_id;
    std::string mc_version;
    std::string loader;
    std::string loader_version;
    std::string java_path;
    std::string install_path;
    std::string player_name;
    std::string player_uuid;
    std::string access_token;
    std::uint32_t ram_mb = 0;
    std::string server_list_json;
    std::string launcher_lang;

    // The page's keys, in the order they are read.
    static constexpr auto fields() {
        return std::tuple{
            arg<&LaunchRequest::game_id>("gameId"),
            arg<&LaunchRequest::mc_version>("mcVersion"),
            arg<&LaunchRequest::loader>("loader"),
            arg<&LaunchRequest::loader_version>("loaderVersion"),
            arg<&LaunchRequest::java_path>("javaPath"),
            arg<&LaunchRequest::install_path>("installPath"),
            arg<&LaunchRequest::player_name>("playerName"),
            arg<&LaunchRequest::player_uuid>("playerUuid"),
            arg<&LaunchRequest::access_token>("accessToken"),
            arg<&LaunchRequest::ram_mb>("ramMb"),
            arg<&LaunchRequest::server_list_json>("serverListJson"),
            arg<&LaunchRequest::launcher_lang>("launcherLang"),
        };
    }
};

// Prepares and starts the game; answers its process id. A watcher sends "game-exited" with the
// game id when the process ends.
std::expected<std::uint32_t, std::string> launch_minecraft(const AppHandle& app, const LaunchRequest& request);

}  // namespace ostrel::commands
