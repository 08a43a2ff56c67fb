#pragma once
// The content service's announcement and notification records.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/record_io.hpp"

namespace ostrel::models {

struct ApiAnnouncement {
    std::string id;                       // required
    std::optional<std::int32_t> group_id; // optional
    std::string title;                    // required
    std::string content;                  // required
    nlohmann::json title_i18n;            // required (null counts as present)
    nlohmann::json content_i18n;          // required (null counts as present)
    std::string image_url;                // defaulted: "" (a file-store hash, not a URL)
    std::string category;                 // defaulted: ""
    std::string created_at;               // defaulted: ""
    bool operator==(const ApiAnnouncement&) const = default;
};

struct ApiNotification {
    std::string id;                 // required
    std::string title;              // required
    std::string message;            // required
    nlohmann::json title_i18n;      // required (null counts as present)
    nlohmann::json message_i18n;    // required (null counts as present)
    std::string notification_type;  // required
    std::string image_url;          // defaulted: "" (a file-store hash)
    std::string created_at;         // defaulted: ""
    bool operator==(const ApiNotification&) const = default;
};

}  // namespace ostrel::models
