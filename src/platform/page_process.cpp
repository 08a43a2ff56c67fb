#include "platform/page_process.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::platform {

namespace {

constexpr std::array<std::string_view, 4> kProgressEvents{"download-progress", "sync-progress",
                                                          "launcher-update-progress", "mc-install-progress"};

// The kind a progress event reports on: its name, with the game it names, if any. Nothing for any
// other event.
std::optional<std::string> progress_kind(const std::string& name, const std::string& payload) {
    if (std::ranges::find(kProgressEvents, name) == kProgressEvents.end()) return std::nullopt;
    std::string kind = name;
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

}  // namespace ostrel::platform
