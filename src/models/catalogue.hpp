#pragma once
// The content service's catalogue records (game groups, launch modes, versions) and the
// multiplayer server entry.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/record_io.hpp"

namespace ostrel::models {

struct ApiGroup {
    std::int32_t id = 0;                     // required
    std::string slug;                        // required
    nlohmann::json name;                     // required (null counts as present): text or language map
    nlohmann::json description;              // required (null counts as present)
    std::optional<std::string> icon_hash;    // optional
    std::optional<std::string> cover_hash;   // optional
    std::string status;                      // required
    nlohmann::json social_links;             // required (null counts as present)
    bool requires_whitelist = false;         // required
    std::int32_t sort_order = 0;             // defaulted: 0
    std::int32_t online_count = 0;           // required
    bool is_online = false;                  // required
    bool operator==(const ApiGroup&) const = default;
};

struct ApiTag {
    std::int32_t id = 0;                         // required
    std::int32_t group_id = 0;                   // defaulted: 0
    std::string slug;                            // defaulted: ""
    nlohmann::json name;                         // required (null counts as present)
    std::optional<std::string> background_hash;  // optional
    std::int32_t sort_order = 0;                 // defaulted: 0
    bool operator==(const ApiTag&) const = default;
};

struct ApiTagVersion {
    std::int32_t id = 0;                            // required
    std::int32_t tag_id = 0;                        // required
    std::string version_name;                       // required
    bool is_primary = false;                        // required
    std::optional<nlohmann::json> minecraft_config; // optional (null reads as none)
    std::optional<std::int32_t> jdk_version_id;     // optional, may be left out
    nlohmann::json server_list;                     // defaulted: null
    std::optional<std::string> manifest_hash;       // optional
    std::optional<std::int64_t> total_size;         // optional
    bool operator==(const ApiTagVersion&) const = default;
};

struct ServerEntry {
    std::string name;     // required
    std::string address;  // required
    bool operator==(const ServerEntry&) const = default;
};

}  // namespace ostrel::models
