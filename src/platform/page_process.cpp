/*
 * Keeps the desktop shell's queue of events for a page that is not ready, its record of recent
 * ends of the page process, and the checks used to decide how the page paints on software GL.
 * PendingEvents::push gives each progress event a kind and drops an earlier event of the same kind
 * only within the run of progress events at the end of the queue; take hands the events out in
 * order and empties the queue. PageEnds keeps only the end times within its span and reports when
 * three have gathered.
 */
#include "platform/page_process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::platform {

namespace {

constexpr std::array<std::string_view, 4> kProgressEvents{"download-progress", "sync-progress",
                                                          "launcher-update-progress", "mc-install-progress"};

constexpr std::size_t kPageEndsBeforeAsking = 3;
constexpr std::chrono::seconds kPageEndSpan{60};

// The kind a progress event reports on: its name, with the game it names, if any. Nothing for any
// other event.
std::optional<std::string> progress_kind(const std::string& name, const std::string& payload) {
    if (std::ranges::find(kProgressEvents, name) == kProgressEvents.end()) return std::nullopt;
    std::string kind = name;
    // Parsing does not throw: a payload that is not JSON gives a value that is not an object, so
    // the kind is the event name alone.
    const auto record = nlohmann::json::parse(payload, nullptr, false);
    if (record.is_object()) {
        if (auto id = record.find("game_id"); id != record.end() && id->is_string()) {
            kind += '\n';  // never part of an event's name
            kind += id->get_ref<const std::string&>();
        }
    }
    return kind;
}

}  // namespace

void PendingEvents::push(std::string name, std::string payload) {
    auto kind = progress_kind(name, payload);
    if (kind) {
        // Back through the progress events queued since the last kept one, at most one of a kind.
        for (auto it = events_.end(); it != events_.begin();) {
            --it;
            if (!it->progress_kind) break;
            if (*it->progress_kind == *kind) {
                events_.erase(it);
                break;
            }
        }
    }
    events_.push_back({std::move(name), std::move(payload), std::move(kind)});
}

std::vector<std::pair<std::string, std::string>> PendingEvents::take() {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(events_.size());
    for (auto& e : events_) out.emplace_back(std::move(e.name), std::move(e.payload));
    events_.clear();
    return out;
}

bool PageEnds::keeps_ending(Clock::time_point at) {
    // Only ends more than the span ago are dropped, so an end exactly one span ago still counts.
    std::erase_if(ends_, [&](Clock::time_point end) { return at - end > span_; });
    ends_.push_back(at);
    // The test is >=, so a fourth or later end within the span also reports true.
    return ends_.size() >= kPageEndsBeforeAsking;
}

std::chrono::milliseconds page_end_span(const char* test_value) {
    if (test_value == nullptr) return kPageEndSpan;
    const char* end = test_value + std::strlen(test_value);
    long long ms = 0;
    auto [stop, ec] = std::from_chars(test_value, end, ms);
    // Trailing text, zero, negative or out-of-range values all fall back to the minute.
    if (ec != std::errc() || stop != end || ms <= 0) return kPageEndSpan;
    return std::chrono::milliseconds(ms);
}

bool software_gl() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (!entry.path().filename().string().starts_with("renderD")) continue;
        // The test is whether some render node opens read-write; the descriptor is closed right
        // away.
        if (int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC); fd >= 0) {
            ::close(fd);
            return false;
        }
    }
    // A missing or unreadable /dev/dri gives an empty iteration, and so counts as software GL.
    return true;
}

std::optional<std::string> gpu_painting_threads(const char* set_value, const std::function<bool()>& is_software_gl) {
    // Because of the short-circuit, is_software_gl is not called when the variable is already set.
    if (set_value != nullptr || !is_software_gl()) return std::nullopt;
    return "0";
}

}  // namespace ostrel::platform
