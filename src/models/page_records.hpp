#pragma once
// Records handed to the page, and the conversions from the content service's records.
// Written with write_json<T> / write_json_list<T> (keys in the order below, absent values as null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/catalogue.hpp"
#include "models/news.hpp"
#include "models/record_io.hpp"

namespace ostrel::models {

struct Game {
    std::string id;                          // the group's slug
    std::optional<std::int32_t> group_id;
    std::string name;
    std::string description;
    std::string cover_image_url;             // from icon_hash
    std::string hero_image_url;              // from cover_hash
    std::string status;
    std::optional<std::int32_t> online_count;
    std::optional<bool> is_online;
    std::optional<bool> requires_whitelist;
    nlohmann::json social_links;             // exactly as received, null included
    bool operator==(const Game&) const = default;
};

struct LaunchMode {
    std::int32_t id = 0;
    std::string name;
    std::string image;
    bool operator==(const LaunchMode&) const = default;
};

struct GameVersion {
    std::string id;
    std::string game_id;
    std::string version;
    std::string release_notes;
    std::string download_url;
    std::int64_t file_size = 0;
    std::string checksum;
    bool is_latest = false;
    nlohmann::json minecraft_config;  // null when none
    nlohmann::json server_list;
    bool operator==(const GameVersion&) const = default;
};

struct Announcement {
    std::string id;
    std::string title;
    std::string content;
    std::string image_url;
    std::optional<std::string> game_id;
    std::optional<std::string> date;
    std::optional<std::string> category;
    bool operator==(const Announcement&) const = default;
};

struct Notification {
    std::string id;
    std::string title;
    std::string message;
    std::string notification_type;
    std::string created_at;
    std::optional<std::string> game_id;  // always none
    std::optional<std::string> image_url;
    bool operator==(const Notification&) const = default;
};

// Payload of "mc-install-progress".
struct InstallProgress {
    std::string stage;
    std::uint32_t current = 0;
    std::uint32_t total = 0;
    std::string detail;
    bool operator==(const InstallProgress&) const = default;
};

// A text is used as it is; a language map yields the member for `lang`, else (lang with "-")
// the first key starting with the part before the "-", else "en", else the first non-empty
// text, keys in byte order; anything else yields "".
std::string localized_text(const nlohmann::json& value, std::string_view lang);

// The address of a file the public file store keeps under its hash: {base without trailing
// "/"}/{first two bytes}/{the rest}; "" when the hash is shorter than two bytes or the split would
// cut a character.
std::string file_store_url(std::string_view base, std::string_view hash);

// {base without trailing "/"}/{first two bytes of hash}/{rest}; "" when there is no hash, the
// hash is shorter than 3 bytes, the base is empty, or byte 2 is inside a UTF-8 character.
std::string build_image_url(std::string_view base, const std::optional<std::string>& hash);

Game to_game(ApiGroup g, std::string_view lang, std::string_view base);
LaunchMode to_launch_mode(ApiTag t, std::string_view lang, std::string_view base);
GameVersion to_game_version(ApiTagVersion v);
Announcement to_announcement(ApiAnnouncement a, std::string_view lang, std::string_view base);
Notification to_notification(ApiNotification n, std::string_view lang, std::string_view base);

}  // namespace ostrel::models
