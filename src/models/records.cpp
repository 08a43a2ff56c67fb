// The field table of every record, and the readers and writers made from them.

#include "models/records.hpp"

#include "models/record_io_impl.hpp"

namespace ostrel::models {
namespace detail {

// ---- local state ------------------------------------------------------------------------------

template <>
struct Schema<Settings> {
    // The first four keys are required, while r2_public_url and language fall back to their member
    // initial values, so stored settings without them still read and the array form may have four
    // to six elements.
    static constexpr std::string_view name = "Settings";
    static constexpr auto fields = std::tuple{
        field<&Settings::api_base_url>("api_base_url"),
        field<&Settings::install_path>("install_path"),
        field<&Settings::auto_update>("auto_update"),
        field<&Settings::minimize_to_tray>("minimize_to_tray"),
        field<&Settings::r2_public_url>("r2_public_url", Defaulted),
        field<&Settings::language>("language", Defaulted),
    };
};

// Every field is required, and a stored entry missing any key fails the whole LocalState read,
// because the list stops at its first failing element.
template <>
struct Schema<InstalledGame> {
    static constexpr std::string_view name = "InstalledGame";
    static constexpr auto fields = std::tuple{
        field<&InstalledGame::game_id>("game_id"),
        field<&InstalledGame::name>("name"),
        field<&InstalledGame::version>("version"),
        field<&InstalledGame::install_path>("install_path"),
        field<&InstalledGame::exe_path>("exe_path"),
    };
};

// Only uuid and username are required; the four token fields and has_profile keep their initial
// values when absent, yet the writers always emit all seven keys.
template <>
struct Schema<MinecraftAccount> {
    static constexpr std::string_view name = "MinecraftAccount";
    static constexpr auto fields = std::tuple{
        field<&MinecraftAccount::uuid>("uuid"),
        field<&MinecraftAccount::username>("username"),
        field<&MinecraftAccount::access_token>("access_token", Defaulted),
        field<&MinecraftAccount::encrypted_access_token>("encrypted_access_token", Defaulted),
        field<&MinecraftAccount::refresh_token>("refresh_token", Defaulted),
        field<&MinecraftAccount::encrypted_refresh_token>("encrypted_refresh_token", Defaulted),
        field<&MinecraftAccount::has_profile>("has_profile", Defaulted),
    };
};

// account is OptionalOmittable, so it is none when absent in either form, yet both writers always
// emit it, as null when none; settings and installed_games must be present.
template <>
struct Schema<LocalState> {
    static constexpr std::string_view name = "LocalState";
    static constexpr auto fields = std::tuple{
        field<&LocalState::settings>("settings"),
        field<&LocalState::installed_games>("installed_games"),
        field<&LocalState::account>("account", OptionalOmittable),
    };
};

// ---- catalogue --------------------------------------------------------------------------------

template <>
struct Schema<ApiGroup> {
    // Only keys listed here are read and the rest are skipped; icon_hash and cover_hash may be
    // missing from an object but an array form must still reach them, and sort_order takes its
    // initial value.
    static constexpr std::string_view name = "ApiGroup";
    static constexpr auto fields = std::tuple{
        field<&ApiGroup::id>("id"),
        field<&ApiGroup::slug>("slug"),
        field<&ApiGroup::name>("name"),
        field<&ApiGroup::description>("description"),
        field<&ApiGroup::icon_hash>("icon_hash", Optional),
        field<&ApiGroup::cover_hash>("cover_hash", Optional),
        field<&ApiGroup::status>("status"),
        field<&ApiGroup::social_links>("social_links"),
        field<&ApiGroup::requires_whitelist>("requires_whitelist"),
        field<&ApiGroup::sort_order>("sort_order", Defaulted),
        field<&ApiGroup::online_count>("online_count"),
        field<&ApiGroup::is_online>("is_online"),
    };
};

// Only id and name are required; group_id, slug and sort_order default, and background_hash may be
// missing from an object.
template <>
struct Schema<ApiTag> {
    static constexpr std::string_view name = "ApiTag";
    static constexpr auto fields = std::tuple{
        field<&ApiTag::id>("id"),
        field<&ApiTag::group_id>("group_id", Defaulted),
        field<&ApiTag::slug>("slug", Defaulted),
        field<&ApiTag::name>("name"),
        field<&ApiTag::background_hash>("background_hash", Optional),
        field<&ApiTag::sort_order>("sort_order", Defaulted),
    };
};

// jdk_version_id may be left out in both forms, minecraft_config, manifest_hash and total_size
// only from an object, and server_list defaults.
template <>
struct Schema<ApiTagVersion> {
    static constexpr std::string_view name = "ApiTagVersion";
    static constexpr auto fields = std::tuple{
        field<&ApiTagVersion::id>("id"),
        field<&ApiTagVersion::tag_id>("tag_id"),
        field<&ApiTagVersion::version_name>("version_name"),
        field<&ApiTagVersion::is_primary>("is_primary"),
        field<&ApiTagVersion::minecraft_config>("minecraft_config", Optional),
        field<&ApiTagVersion::jdk_version_id>("jdk_version_id", OptionalOmittable),
        field<&ApiTagVersion::server_list>("server_list", Defaulted),
        field<&ApiTagVersion::manifest_hash>("manifest_hash", Optional),
        field<&ApiTagVersion::total_size>("total_size", Optional),
    };
};

// Both keys are required, in either form.
template <>
struct Schema<ServerEntry> {
    static constexpr std::string_view name = "ServerEntry";
    static constexpr auto fields = std::tuple{
        field<&ServerEntry::name>("name"),
        field<&ServerEntry::address>("address"),
    };
};

// ---- news -------------------------------------------------------------------------------------

template <>
struct Schema<ApiAnnouncement> {
    // group_id may be missing from an object; title_i18n and content_i18n are required, and
    // image_url, category and created_at default.
    static constexpr std::string_view name = "ApiAnnouncement";
    static constexpr auto fields = std::tuple{
        field<&ApiAnnouncement::id>("id"),
        field<&ApiAnnouncement::group_id>("group_id", Optional),
        field<&ApiAnnouncement::title>("title"),
        field<&ApiAnnouncement::content>("content"),
        field<&ApiAnnouncement::title_i18n>("title_i18n"),
        field<&ApiAnnouncement::content_i18n>("content_i18n"),
        field<&ApiAnnouncement::image_url>("image_url", Defaulted),
        field<&ApiAnnouncement::category>("category", Defaulted),
        field<&ApiAnnouncement::created_at>("created_at", Defaulted),
    };
};

// The i18n members and notification_type are required; image_url and created_at take their initial
// values when absent.
template <>
struct Schema<ApiNotification> {
    static constexpr std::string_view name = "ApiNotification";
    static constexpr auto fields = std::tuple{
        field<&ApiNotification::id>("id"),
        field<&ApiNotification::title>("title"),
        field<&ApiNotification::message>("message"),
        field<&ApiNotification::title_i18n>("title_i18n"),
        field<&ApiNotification::message_i18n>("message_i18n"),
        field<&ApiNotification::notification_type>("notification_type"),
        field<&ApiNotification::image_url>("image_url", Defaulted),
        field<&ApiNotification::created_at>("created_at", Defaulted),
    };
};

// ---- launcher version -------------------------------------------------------------------------

template <>
struct Schema<PlatformDownload> {
    // Only platform is required; download_url, r2_hash, signature and file_size keep their initial
    // values when absent.
    static constexpr std::string_view name = "PlatformDownload";
    static constexpr auto fields = std::tuple{
        field<&PlatformDownload::platform>("platform"),
        field<&PlatformDownload::download_url>("download_url", Defaulted),
        field<&PlatformDownload::r2_hash>("r2_hash", Defaulted),
        field<&PlatformDownload::signature>("signature", Defaulted),
        field<&PlatformDownload::file_size>("file_size", Defaulted),
    };
};

// Every field is required, so a response without release_notes fails with missing field
// `release_notes`.
template <>
struct Schema<LauncherVersionInfo> {
    static constexpr std::string_view name = "LauncherVersionInfo";
    static constexpr auto fields = std::tuple{
        field<&LauncherVersionInfo::version>("version"),
        field<&LauncherVersionInfo::release_notes>("release_notes"),
        field<&LauncherVersionInfo::platforms>("platforms"),
    };
};

// ---- sync manifest ----------------------------------------------------------------------------

template <>
struct Schema<ApiManifestFile> {
    // All four keys are required for each file entry.
    static constexpr std::string_view name = "ApiManifestFile";
    static constexpr auto fields = std::tuple{
        field<&ApiManifestFile::path>("path"),
        field<&ApiManifestFile::hash>("hash"),
        field<&ApiManifestFile::size>("size"),
        field<&ApiManifestFile::url>("url"),
    };
};

// Both keys are required for each folder entry.
template <>
struct Schema<ApiManifestFolder> {
    static constexpr std::string_view name = "ApiManifestFolder";
    static constexpr auto fields = std::tuple{
        field<&ApiManifestFolder::path>("path"),
        field<&ApiManifestFolder::sync_type>("sync_type"),
    };
};

// Only files is required, so a manifest that lists nothing but files still reads, with folders and
// root_sync_type at their initial values.
template <>
struct Schema<ApiManifestResponse> {
    static constexpr std::string_view name = "ApiManifestResponse";
    static constexpr auto fields = std::tuple{
        field<&ApiManifestResponse::files>("files"),
        field<&ApiManifestResponse::folders>("folders", Defaulted),
        field<&ApiManifestResponse::root_sync_type>("root_sync_type", Defaulted),
    };
};

// ---- interface records (written for the page) -------------------------------------------------

template <>
struct Schema<Game> {
    // These page records are mainly written, so the table chiefly fixes the key order, which
    // follows the struct; Optional matters only when reading, and a none is written as null.
    static constexpr std::string_view name = "Game";
    static constexpr auto fields = std::tuple{
        field<&Game::id>("id"),
        field<&Game::group_id>("group_id", Optional),
        field<&Game::name>("name"),
        field<&Game::description>("description"),
        field<&Game::cover_image_url>("cover_image_url"),
        field<&Game::hero_image_url>("hero_image_url"),
        field<&Game::status>("status"),
        field<&Game::online_count>("online_count", Optional),
        field<&Game::is_online>("is_online", Optional),
        field<&Game::requires_whitelist>("requires_whitelist", Optional),
        field<&Game::social_links>("social_links"),
    };
};

// All three fields are required, written in this order.
template <>
struct Schema<LaunchMode> {
    static constexpr std::string_view name = "LaunchMode";
    static constexpr auto fields = std::tuple{
        field<&LaunchMode::id>("id"),
        field<&LaunchMode::name>("name"),
        field<&LaunchMode::image>("image"),
    };
};

// minecraft_config and server_list are free JSON written through append_json_value; like every
// field here, they are required when this record is read.
template <>
struct Schema<GameVersion> {
    static constexpr std::string_view name = "GameVersion";
    static constexpr auto fields = std::tuple{
        field<&GameVersion::id>("id"),
        field<&GameVersion::game_id>("game_id"),
        field<&GameVersion::version>("version"),
        field<&GameVersion::release_notes>("release_notes"),
        field<&GameVersion::download_url>("download_url"),
        field<&GameVersion::file_size>("file_size"),
        field<&GameVersion::checksum>("checksum"),
        field<&GameVersion::is_latest>("is_latest"),
        field<&GameVersion::minecraft_config>("minecraft_config"),
        field<&GameVersion::server_list>("server_list"),
    };
};

// game_id, date and category are written as null when none.
template <>
struct Schema<Announcement> {
    static constexpr std::string_view name = "Announcement";
    static constexpr auto fields = std::tuple{
        field<&Announcement::id>("id"),
        field<&Announcement::title>("title"),
        field<&Announcement::content>("content"),
        field<&Announcement::image_url>("image_url"),
        field<&Announcement::game_id>("game_id", Optional),
        field<&Announcement::date>("date", Optional),
        field<&Announcement::category>("category", Optional),
    };
};

// game_id and image_url are written as null when none; the other five are plain strings.
template <>
struct Schema<Notification> {
    static constexpr std::string_view name = "Notification";
    static constexpr auto fields = std::tuple{
        field<&Notification::id>("id"),
        field<&Notification::title>("title"),
        field<&Notification::message>("message"),
        field<&Notification::notification_type>("notification_type"),
        field<&Notification::created_at>("created_at"),
        field<&Notification::game_id>("game_id", Optional),
        field<&Notification::image_url>("image_url", Optional),
    };
};

// All four fields are required, in the order stage, current, total, detail.
template <>
struct Schema<InstallProgress> {
    static constexpr std::string_view name = "InstallProgress";
    static constexpr auto fields = std::tuple{
        field<&InstallProgress::stage>("stage"),
        field<&InstallProgress::current>("current"),
        field<&InstallProgress::total>("total"),
        field<&InstallProgress::detail>("detail"),
    };
};

}  // namespace detail

// Writes the whole local state from indent zero; the text ends at the closing brace with no
// trailing newline, and an absent account appears as "account": null.
std::string write_local_state_pretty(const LocalState& state) {
    std::string out;
    detail::write_pretty(out, state, 0);
    return out;
}

// Every record with a table above has a line here, nested ones such as ServerEntry included, so
// each record can also be read or written on its own.
OSTREL_RECORD_IO(LocalState)
OSTREL_RECORD_IO(Settings)
OSTREL_RECORD_IO(InstalledGame)
OSTREL_RECORD_IO(MinecraftAccount)
OSTREL_RECORD_IO(ApiGroup)
OSTREL_RECORD_IO(ApiTag)
OSTREL_RECORD_IO(ApiTagVersion)
OSTREL_RECORD_IO(ServerEntry)
OSTREL_RECORD_IO(ApiAnnouncement)
OSTREL_RECORD_IO(ApiNotification)
OSTREL_RECORD_IO(LauncherVersionInfo)
OSTREL_RECORD_IO(PlatformDownload)
OSTREL_RECORD_IO(ApiManifestResponse)
OSTREL_RECORD_IO(ApiManifestFile)
OSTREL_RECORD_IO(ApiManifestFolder)
OSTREL_RECORD_IO(Game)
OSTREL_RECORD_IO(LaunchMode)
OSTREL_RECORD_IO(GameVersion)
OSTREL_RECORD_IO(Announcement)
OSTREL_RECORD_IO(Notification)
OSTREL_RECORD_IO(InstallProgress)

#undef OSTREL_RECORD_IO

}  // namespace ostrel::models
