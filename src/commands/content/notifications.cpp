/*
 * Registers the announcement and notification list queries: each keeps every record and converts
 * it with the lang and r2PublicUrl arguments.
 */
#include "commands/content/list_query.hpp"
#include "commands/dispatch/groups.hpp"

namespace ostrel::commands {

using namespace ostrel::models;

// The paths are added to apiBase directly, so an apiBase that ends in "/" yields
// "//announcements".
std::vector<Command> notifications_commands() {
    return {
        list_query<ApiAnnouncement, Announcement, ContentArgs>({
            "fetch_announcements",
            [](const ContentArgs& a) { return a.api_base + "/announcements"; },
            [](ApiAnnouncement n, const ContentArgs& a) { return to_announcement(std::move(n), a.lang, a.r2_public_url); },
        }),
        list_query<ApiNotification, Notification, ContentArgs>({
            "fetch_notifications",
            [](const ContentArgs& a) { return a.api_base + "/notifications"; },
            [](ApiNotification n, const ContentArgs& a) { return to_notification(std::move(n), a.lang, a.r2_public_url); },
        }),
    };
}

}  // namespace ostrel::commands
