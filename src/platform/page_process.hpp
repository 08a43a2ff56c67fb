#pragma once
// What the desktop shell keeps for its page while the page cannot take part: the events held for
// it while it loads (or while the player is asked whether to load it again), the recent ends of
// its process, and how its process paints on software GL. No GTK here.

#include <chrono>
#include <cstddef>
#include <functional>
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

// The ends of the page's process: a page that ends a third time within the span is not loaded
// again without asking, or a page that cannot stay up would be loaded over and over.
class PageEnds {
public:
    using Clock = std::chrono::steady_clock;
    explicit PageEnds(std::chrono::milliseconds span) : span_(span) {}
    // Notes an end at `at`: true when this is the third within the span.
    bool keeps_ending(Clock::time_point at);
    // The player chose to load the page again: the count starts afresh.
    void clear() { ends_.clear(); }

private:
    std::chrono::milliseconds span_;
    std::vector<Clock::time_point> ends_;
};

inline constexpr const char* kPageEndSpanTestVariable = "OSTREL_TEST_PAGE_END_SPAN_MS";
// The span of PageEnds: a minute. A test may shorten it with a positive count of milliseconds in
// OSTREL_TEST_PAGE_END_SPAN_MS (`test_value`, null when unset); any other value leaves the minute.
std::chrono::milliseconds page_end_span(const char* test_value);

inline constexpr const char* kGpuPaintingThreadsVariable = "WEBKIT_SKIA_GPU_PAINTING_THREADS";
// Whether this process draws with software GL: Mesa draws on a graphics card only through a DRM
// render node, and without one it can open it falls back to its software rasteriser.
bool software_gl();
// The value to give WEBKIT_SKIA_GPU_PAINTING_THREADS: "0" on software GL when the environment sets
// none (`set_value` null); nothing, leaving the environment as it is, when the user set a value
// (an empty one included) or the GL is a graphics card's. `is_software_gl` is asked only when
// the variable is unset.
std::optional<std::string> gpu_painting_threads(const char* set_value, const std::function<bool()>& is_software_gl);

}  // namespace ostrel::platform
