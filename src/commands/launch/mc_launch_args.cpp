// The Java command line of a game: fixed JVM options, class path, main class, game arguments.

#include <algorithm>

#include "commands/launch/mc_launch.hpp"
#include "models/json_value.hpp"
#include "models/text.hpp"

namespace ostrel::commands {

namespace {

// This is the Unicode White_Space set: tab through carriage return, space, NEL, no-break space,
// ogham space mark, U+2000 to U+200A, line and paragraph separators, narrow no-break space, medium
// mathematical space and ideographic space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The name falls back from assetIndex.id to the top-level "assets" text and then to the Minecraft
// version. For example, a profile with assets "legacy" and no assetIndex gives "legacy".
std::string asset_index_name(const nlohmann::json& profile, const std::string& mc_version) {
    if (const auto* index = models::json_member(profile, "assetIndex"))
        if (const auto* id = models::json_text_member(*index, "id")) return *id;
    if (const auto* assets = models::json_text_member(profile, "assets")) return *assets;
    return mc_version;
}

}  // namespace

std::vector<std::string> split_white_space(std::string_view text) {
    std::vector<std::string> pieces;
    // Texts of a parsed profile are UTF-8; anything else is repaired first.
    auto code_points = models::decode_utf8(text);
    if (!code_points) code_points = models::decode_utf8(models::utf8_lossy(text));
    std::string piece;
    // If even the repaired text does not decode, value_or yields an empty sequence and no pieces
    // come back.
    for (char32_t c : code_points.value_or(std::u32string{})) {
        if (!is_white_space(c)) {
            models::append_utf8(piece, c);
        } else if (!piece.empty()) {
            pieces.push_back(std::move(piece));
            piece.clear();
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}

// Order matters when a value itself holds a placeholder. Each later call rescans the whole
// argument, so a player name "${version_name}" becomes the version id.
std::string substitute_launch_args(std::string argument, const PlaceholderValues& v) {
    auto replace = [&](std::string_view from, std::string_view to) { argument = replace_all(std::move(argument), from, to); };
    replace("${auth_player_name}", v.player_name);
    replace("${version_name}", v.version_id);
    replace("${game_directory}", v.game_directory);
    replace("${assets_root}", v.assets_root);
    replace("${assets_index_name}", v.asset_index_name);
    replace("${auth_uuid}", v.player_uuid);
    replace("${auth_access_token}", v.access_token);
    // The user type, version type and user properties are fixed texts, whatever the profile says.
    replace("${user_type}", "msa");
    replace("${version_type}", "release");
    replace("${auth_session}", v.access_token);
    replace("${game_assets}", v.assets_root);
    replace("${user_properties}", "{}");
    return argument;
}

std::vector<std::string> build_launch_arguments(const LaunchInputs& in, const nlohmann::json& profile) {
    // -Xms is ram_mb capped at 512. A ramMb of 4096 gives -Xmx4096m -Xms512m, and 300 gives 300m
    // for both.
    std::vector<std::string> args{
        "-Xmx" + std::to_string(in.ram_mb) + "m",
        "-Xms" + std::to_string(std::min<std::uint32_t>(in.ram_mb, 512)) + "m",
        "-Djava.library.path=" + in.natives_folder,
        "-XX:+UnlockExperimentalVMOptions",
        "-XX:+UseG1GC",
        "-XX:G1NewSizePercent=20",
        "-XX:G1ReservePercent=20",
        "-XX:MaxGCPauseMillis=50",
        "-XX:G1HeapRegionSize=32M",
        "-cp",
        in.classpath,
        in.main_class,
    };

    PlaceholderValues values{
        .player_name = in.player_name,
        .player_uuid = in.player_uuid,
        .access_token = in.access_token,
        .version_id = in.version_id,
        .game_directory = models::utf8_lossy(in.install_path),
        .assets_root = models::utf8_lossy(join_path(in.install_path, "assets")),
        .asset_index_name = asset_index_name(profile, in.mc_version),
    };

    // Only the string elements of arguments.game are taken, so object entries are dropped and
    // arguments.jvm is not read. minecraftArguments is split only when game is absent or is not an
    // array.
    const nlohmann::json* arguments = models::json_member(profile, "arguments");
    const nlohmann::json* game = arguments ? models::json_member(*arguments, "game") : nullptr;
    if (game && game->is_array()) {
        for (const auto& element : *game)
            if (element.is_string()) args.push_back(substitute_launch_args(element.get<std::string>(), values));
    } else if (const auto* legacy = models::json_text_member(profile, "minecraftArguments")) {
        for (auto& piece : split_white_space(*legacy))
            args.push_back(substitute_launch_args(std::move(piece), values));
    }
    return args;
}

}  // namespace ostrel::commands
