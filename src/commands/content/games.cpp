/*
 * Registers the game-catalogue list queries: groups become games, a group's tags become launch
 * modes, and a tag's versions become game versions. Each URL is apiBase followed directly by its
 * path, and only the games query drops records.
 */
#include "commands/content/list_query.hpp"
#include "commands/dispatch/groups.hpp"

namespace ostrel::commands {

using namespace ostrel::models;

namespace {

// The ContentArgs fields plus gameId, which is put into "/groups/{gameId}/tags" exactly as given.
struct LaunchModesArgs {
    std::string api_base;
    std::string game_id;
    std::string lang;
    std::string r2_public_url;
    static constexpr auto fields() {
        return std::tuple{arg<&LaunchModesArgs::api_base>("apiBase"), arg<&LaunchModesArgs::game_id>("gameId"),
                          arg<&LaunchModesArgs::lang>("lang"), arg<&LaunchModesArgs::r2_public_url>("r2PublicUrl")};
    }
};

struct VersionsArgs {
    std::string api_base;
    // Formatted with to_string, so a tagId of 42 gives "{apiBase}/tags/42/versions"; a missing
    // value would stay 0.
    std::int32_t tag_id = 0;
    static constexpr auto fields() {
        return std::tuple{arg<&VersionsArgs::api_base>("apiBase"), arg<&VersionsArgs::tag_id>("tagId")};
    }
};

}  // namespace

// Only groups whose status is exactly "published" become games; every tag and every version is
// kept, and versions are converted without lang or r2PublicUrl.
std::vector<Command> games_commands() {
    return {
        list_query<ApiGroup, Game, ContentArgs>({
            "fetch_games",
            [](const ContentArgs& a) { return a.api_base + "/groups"; },
            [](ApiGroup g, const ContentArgs& a) { return to_game(std::move(g), a.lang, a.r2_public_url); },
            [](const ApiGroup& g) { return g.status == "published"; },
        }),
        list_query<ApiTag, LaunchMode, LaunchModesArgs>({
            "fetch_launch_modes",
            [](const LaunchModesArgs& a) { return a.api_base + "/groups/" + a.game_id + "/tags"; },
            [](ApiTag t, const LaunchModesArgs& a) { return to_launch_mode(std::move(t), a.lang, a.r2_public_url); },
        }),
        list_query<ApiTagVersion, GameVersion, VersionsArgs>({
            "fetch_versions",
            [](const VersionsArgs& a) { return a.api_base + "/tags/" + std::to_string(a.tag_id) + "/versions"; },
            [](ApiTagVersion v, const VersionsArgs&) { return to_game_version(std::move(v)); },
        }),
    };
}

}  // namespace ostrel::commands
