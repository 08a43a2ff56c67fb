#pragma once
// Records of game launch and the running-games registry.

#include <string>

#include "models/record_io.hpp"

namespace ostrel::models {

// Payload of "game-exited": the game id of the process that ended.
struct GameExited {
    std::string game_id;
    bool operator==(const GameExited&) const = default;
};

template <>
std::string write_json<GameExited>(const GameExited& record);

}  // namespace ostrel::models
