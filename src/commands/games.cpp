/*
 * Defines three content-service list queries for the page. Each is given as a command name, its
 * argument specs and lambdas that build the request URL from the read arguments and turn each
 * received item into a page record.
 */
#include "commands/content_query.hpp"
#include "commands/groups.hpp"

namespace ostrel::commands {

using namespace ostrel::models;

std::vector<Command> games_commands() {
    return {
        list_query<ApiGroup, Game>({
            "fetch_games",
            {kApiBaseArg, kLangArg, kFileStoreArg},
            [](const Args& a) { return a.text(0) + "/groups"; },
            [](ApiGroup g, const Args& a) { return to_game(std::move(g), a.text(1), a.text(2)); },
            [](const ApiGroup& g) { return g.status == "published"; },
        }),
        list_query<ApiTag, LaunchMode>({
            "fetch_launch_modes",
            {kApiBaseArg, {"gameId", ArgType::Text}, kLangArg, kFileStoreArg},
            [](const Args& a) { return a.text(0) + "/groups/" + a.text(1) + "/tags"; },
            [](ApiTag t, const Args& a) { return to_launch_mode(std::move(t), a.text(2), a.text(3)); },
        }),
        list_query<ApiTagVersion, GameVersion>({
            "fetch_versions",
            {kApiBaseArg, {"tagId", ArgType::I32}},
            [](const Args& a) { return a.text(0) + "/tags/" + std::to_string(a.i32(1)) + "/versions"; },
            [](ApiTagVersion v, const Args&) { return to_game_version(std::move(v)); },
        }),
    };
}

}  // namespace ostrel::commands
