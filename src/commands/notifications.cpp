/*
 * Builds two list-query commands that fetch announcements and notifications. Each appends its own
 * path to the first argument's text and converts every received item using the second and third
 * argument texts.
 */
#include "commands/content_query.hpp"
#include "commands/groups.hpp"

namespace ostrel::commands {

using namespace ostrel::models;

std::vector<Command> notifications_commands() {
    return {
        list_query<ApiAnnouncement, Announcement>({
            "fetch_announcements",
            {kApiBaseArg, kLangArg, kFileStoreArg},
            [](const Args& a) { return a.text(0) + "/announcements"; },
            [](ApiAnnouncement n, const Args& a) { return to_announcement(std::move(n), a.text(1), a.text(2)); },
        }),
        list_query<ApiNotification, Notification>({
            "fetch_notifications",
            {kApiBaseArg, kLangArg, kFileStoreArg},
            [](const Args& a) { return a.text(0) + "/notifications"; },
            [](ApiNotification n, const Args& a) { return to_notification(std::move(n), a.text(1), a.text(2)); },
        }),
    };
}

}  // namespace ostrel::commands
