#pragma once
// The local state: settings, installed games and the saved account, as kept in state.json.

#include <optional>
#include <string>
#include <vector>

#include "models/record_io.hpp"

namespace ostrel::models {

struct Settings {
    std::string api_base_url;      // required
    std::string install_path;      // required
    bool auto_update = false;      // required
    bool minimize_to_tray = false; // required
    std::string r2_public_url;     // defaulted: ""
    std::string language;          // defaulted: "" (the "system" default belongs to the whole-file default)
    bool operator==(const Settings&) const = default;
};

struct InstalledGame {
    std::string game_id;       // required
    std::string name;          // required
    std::string version;       // required
    std::string install_path;  // required
    std::string exe_path;      // required
    bool operator==(const InstalledGame&) const = default;
};

struct MinecraftAccount {
    std::string uuid;                     // required
    std::string username;                 // required
    std::string access_token;             // defaulted: ""
    std::string encrypted_access_token;   // defaulted: ""
    std::string refresh_token;            // defaulted: ""
    std::string encrypted_refresh_token;  // defaulted: ""
    bool has_profile = false;             // defaulted: false
    bool operator==(const MinecraftAccount&) const = default;
};

struct LocalState {
    Settings settings;                           // required
    std::vector<InstalledGame> installed_games;  // required
    std::optional<MinecraftAccount> account;     // optional, may be left out; written as null when none
    bool operator==(const LocalState&) const = default;
};

// The state.json form: two-space indent, every field written, no line feed after the last brace.
// (The compact form is write_json<LocalState>.)
std::string write_local_state_pretty(const LocalState& state);

}  // namespace ostrel::models
