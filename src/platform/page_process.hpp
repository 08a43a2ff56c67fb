#pragma once
// What the desktop shell keeps for its page while the page cannot take part: the events held for
// it while it loads (or while the player is asked whether to load it again). No GTK here.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::platform {

// The events for a page that cannot take them yet. A progress event ("download-progress",
// "sync-progress", "launcher-update-progress", "mc-install-progress") only reports where a task
// has got to: a later one of the same kind (the same name and, where the payload names one, the
// same game_id) makes it stale. Such a stale event is left out when no other event was queued
// between the two; every other event is kept. The page thus gets a part of what was sent, in the
// order it was sent: nothing is delayed past an event that came after it, and the queue holds at
// most one progress event of each kind between two kept events.
class PendingEvents {
public:
    void push(std::string name, std::string payload);
    // The events to deliver, in order, as (name, payload); the queue is left empty.
    std::vector<std::pair<std::string, std::string>> take();
    std::size_t size() const { return events_.size(); }

private:
    struct Event {
        std::string name;
        std::string payload;
        std::optional<std::string> progress_kind;  // none: kept whatever comes after it
    };
    std::vector<Event> events_;
};

}  // namespace ostrel::platform
