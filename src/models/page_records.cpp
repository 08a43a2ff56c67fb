// The page's records made from the content service's records.

#include "models/page_records.hpp"

#include <utility>

namespace ostrel::models {

namespace {

// Only a non-empty string qualifies, so null, numbers and "" entries are passed over in every
// fallback step.
bool qualifies(const nlohmann::json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// This assumes a string; every caller checks is_string or qualifies first.
std::string text_of(const nlohmann::json& value) { return value.get<std::string>(); }

// The localised text, else the plain one.
std::string localized_or(const nlohmann::json& localized, std::string_view lang, std::string plain) {
    // A localized string that is exactly "" also falls back to plain, as does null or an object
    // with no qualifying entry.
    std::string text = localized_text(localized, lang);
    return text.empty() ? std::move(plain) : text;
}

// An empty string becomes nullopt, which is how optional output fields are left unset.
std::optional<std::string> unless_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

std::string localized_text(const nlohmann::json& value, std::string_view lang) {
    // A plain string is returned as-is, even when empty; any other non-object gives "".
    if (value.is_string()) return text_of(value);
    if (!value.is_object()) return {};
    // std::map: keys in ascending byte order.
    const auto& members = value.get_ref<const nlohmann::json::object_t&>();

    if (auto it = members.find(std::string(lang)); it != members.end() && qualifies(it->second))
        return text_of(it->second);

    // Only a tag containing a dash gets a prefix search. For "pt-BR" with keys
    // {"en","pt","pt-PT"}, lower_bound("pt") reaches "pt" first and returns it.
    if (auto dash = lang.find('-'); dash != std::string_view::npos) {
        std::string prefix(lang.substr(0, dash));
        for (auto it = members.lower_bound(prefix); it != members.end() && it->first.starts_with(prefix); ++it)
            if (qualifies(it->second)) return text_of(it->second);
    }

    if (auto it = members.find("en"); it != members.end() && qualifies(it->second)) return text_of(it->second);

    // As a last resort, the first qualifying entry in ascending key order is used.
    for (const auto& [key, item] : members)
        if (qualifies(item)) return text_of(item);
    return {};
}

// The first two bytes of the hash become a directory: base "store/" and hash "abcd" give
// "store/ab/cd", because trailing slashes are stripped and one is added.
std::string file_store_url(std::string_view base, std::string_view hash) {
    if (hash.size() < 2) return {};
    // Byte 2 must start a character: a UTF-8 continuation byte is 10xxxxxx.
    if (hash.size() > 2 && (static_cast<unsigned char>(hash[2]) & 0xC0) == 0x80) return {};
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url;
    url.reserve(base.size() + hash.size() + 2);
    url.append(base);
    url += '/';
    url.append(hash.substr(0, 2));
    url += '/';
    url.append(hash.substr(2));
    return url;
}

std::string build_image_url(std::string_view base, const std::optional<std::string>& hash) {
    // At least three bytes are required here, so a hash of exactly two bytes never reaches
    // file_store_url from this path.
    if (!hash || hash->size() < 3 || base.empty()) return {};
    return file_store_url(base, *hash);
}

// g is taken by value so its strings can be moved. The slug becomes the id, and icon_hash feeds
// the cover image while cover_hash feeds the hero image.
Game to_game(ApiGroup g, std::string_view lang, std::string_view base) {
    Game game;
    game.id = std::move(g.slug);
    game.group_id = g.id;
    game.name = localized_text(g.name, lang);
    game.description = localized_text(g.description, lang);
    game.cover_image_url = build_image_url(base, g.icon_hash);
    game.hero_image_url = build_image_url(base, g.cover_hash);
    game.status = std::move(g.status);
    game.online_count = g.online_count;
    game.is_online = g.is_online;
    game.requires_whitelist = g.requires_whitelist;
    game.social_links = std::move(g.social_links);
    return game;
}

LaunchMode to_launch_mode(ApiTag t, std::string_view lang, std::string_view base) {
    LaunchMode mode;
    mode.id = t.id;
    mode.name = localized_text(t.name, lang);
    mode.image = build_image_url(base, t.background_hash);
    return mode;
}

// The numeric ids are stringified. A missing size becomes 0 and a missing manifest hash becomes
// "". minecraft_config keeps its default when absent.
GameVersion to_game_version(ApiTagVersion v) {
    GameVersion version;
    version.id = std::to_string(v.id);
    version.game_id = std::to_string(v.tag_id);
    version.version = std::move(v.version_name);
    version.file_size = v.total_size.value_or(0);
    version.checksum = std::move(v.manifest_hash).value_or(std::string());
    version.is_latest = v.is_primary;
    if (v.minecraft_config) version.minecraft_config = std::move(*v.minecraft_config);
    version.server_list = std::move(v.server_list);
    return version;
}

Announcement to_announcement(ApiAnnouncement a, std::string_view lang, std::string_view base) {
    Announcement out;
    out.id = std::move(a.id);
    out.title = localized_or(a.title_i18n, lang, std::move(a.title));
    out.content = localized_or(a.content_i18n, lang, std::move(a.content));
    out.image_url = build_image_url(base, a.image_url);
    // game_id is set only when group_id is present; date and category are unset when empty.
    if (a.group_id) out.game_id = std::to_string(*a.group_id);
    out.date = unless_empty(std::move(a.created_at));
    out.category = unless_empty(std::move(a.category));
    return out;
}

Notification to_notification(ApiNotification n, std::string_view lang, std::string_view base) {
    Notification out;
    out.id = std::move(n.id);
    out.title = localized_or(n.title_i18n, lang, std::move(n.title));
    out.message = localized_or(n.message_i18n, lang, std::move(n.message));
    out.notification_type = std::move(n.notification_type);
    // created_at is kept even when empty, unlike an announcement's date. image_url is unset when
    // the hash is too short or base is empty.
    out.created_at = std::move(n.created_at);
    out.image_url = unless_empty(build_image_url(base, n.image_url));
    return out;
}

}  // namespace ostrel::models
