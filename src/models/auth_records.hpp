#pragma once
// The sign-in records the page receives: a signed-in player and the verdict on a stored game
// token.

#include <string>

#include "models/record_io.hpp"

namespace ostrel::models {

// A signed-in player, the answer of every sign-in command. The fields carry the names and kinds
// of the same fields of MinecraftAccount, which the page builds from it.
struct AuthResult {
    std::string uuid;           // the profile's "id"; empty without one
    std::string username;       // the profile's "name"; empty without one
    std::string access_token;   // the game-services access token
    std::string refresh_token;  // the Microsoft refresh token, for the next refresh
    bool has_profile = false;   // the profile answer holds a non-empty "id"
    bool operator==(const AuthResult&) const = default;
};

// Whether a game-services access token is still accepted, with its profile.
struct TokenValidation {
    std::string uuid;
    std::string username;
    bool has_profile = false;
    bool valid = false;
    bool operator==(const TokenValidation&) const = default;
};

}  // namespace ostrel::models
