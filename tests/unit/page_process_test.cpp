// What the shell keeps for its page while the page cannot take part: the events held for it (a
// stale progress event is left out, everything else is kept, in order), the count of its
// process's recent ends, and the painting threads of a page drawn with software GL.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/page_process.hpp"

using ostrel::platform::PageEnds;
using ostrel::platform::PendingEvents;
using Events = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

namespace {

// A download-progress payload for one game; only game_id and the counter differ between calls.
std::string progress(const std::string& game, int n) {
    return R"({"game_id":")" + game + R"(","downloaded":)" + std::to_string(n) + R"(,"total":2000})";
}
std::string exited(const std::string& game) { return R"({"game_id":")" + game + R"("})"; }

}  // namespace

TEST(PendingEvents, AFloodOfProgressWhileNoPageListensLeavesTheLatestOfEachKindAndEveryOtherEvent) {
    // One piece of progress of each kind, each game's download its own.
    auto round = [](int i) {
        // Each round yields five kinds. The download progress of games a and b counts as two kinds
        // because game_id differs, while the mc-install and launcher-update payloads carry no
        // game_id, so each forms one kind under its event name.
        const std::string n = std::to_string(i);
        return Events{{"download-progress", progress("a", i)},
                      {"download-progress", progress("b", i)},
                      {"sync-progress", R"({"game_id":"a","current":)" + n + R"(,"total":2000,"file_path":"f"})"},
                      {"mc-install-progress", R"({"stage":"assets","current":)" + n + R"(,"total":2000,"detail":""})"},
                      {"launcher-update-progress", R"({"downloaded":)" + n + R"(,"total":2000})"}};
    };
    PendingEvents queue;
    // An event that is not progress, pushed before any progress, must stay at the head of what
    // take returns.
    queue.push("game-exited", exited("a"));
    for (int i = 1; i <= 2000; ++i) {  // 10,000 progress events
        for (auto& [name, payload] : round(i)) queue.push(std::move(name), std::move(payload));
        // Twelve is the most ever held: the first exit, the five progress events of round 1000
        // pushed just before the second exit, that exit, and the latest event of each of the five
        // kinds. Progress pushed before an exit stays put, because progress never moves across
        // another event.
        ASSERT_LE(queue.size(), 12u) << "after round " << i;
        if (i == 1000) queue.push("game-exited", exited("b"));
    }
    // Round 1000 survives whole because b's exit was pushed right after it. Round 2000 is the last
    // of the progress that followed.
    Events expected{{"game-exited", exited("a")}};
    std::ranges::copy(round(1000), std::back_inserter(expected));
    expected.emplace_back("game-exited", exited("b"));
    std::ranges::copy(round(2000), std::back_inserter(expected));
    // take hands back everything held, in push order, and empties the queue, so a second take
    // gives nothing.
    EXPECT_EQ(queue.take(), expected);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.take(), Events{});
}

TEST(PendingEvents, WhatThePageGetsIsWhatWasSentInItsOrderWithOnlyStaleProgressLeftOut) {
    struct Case {
        const char* what;
        Events sent;
        Events kept;
    };
    // In the fourth case, null, text that is not JSON and a numeric game_id all name no game, so
    // they share sync-progress's single kind and only the last of them is kept. An empty-string
    // game_id counts as a game of its own. In the fifth case a kind pairs the event name with the
    // game, so a game called sync-progress does not clash with the sync-progress event.
    const Case cases[] = {
        {"progress never overtakes or trails an event sent between",
         {{"download-progress", progress("a", 1)}, {"game-exited", exited("a")}, {"download-progress", progress("a", 2)}},
         {{"download-progress", progress("a", 1)}, {"game-exited", exited("a")}, {"download-progress", progress("a", 2)}}},
        {"the latest of a kind takes the place of its last send among the progress",
         {{"download-progress", progress("a", 1)}, {"sync-progress", R"({"game_id":"a"})"},
          {"download-progress", progress("a", 2)}},
         {{"sync-progress", R"({"game_id":"a"})"}, {"download-progress", progress("a", 2)}}},
        {"every other event is kept, the same one sent again included",
         {{"game-exited", exited("a")}, {"game-exited", exited("a")}, {"settings-changed", "1"}, {"settings-changed", "1"}},
         {{"game-exited", exited("a")}, {"game-exited", exited("a")}, {"settings-changed", "1"}, {"settings-changed", "1"}}},
        {"a payload that names no game, or is no record, is of its name's one kind",
         {{"sync-progress", "null"}, {"sync-progress", "not json"}, {"sync-progress", R"({"game_id":7})"},
          {"sync-progress", R"({"game_id":""})"}, {"sync-progress", R"({"game_id":"a"})"}},
         {{"sync-progress", R"({"game_id":7})"}, {"sync-progress", R"({"game_id":""})"},
          {"sync-progress", R"({"game_id":"a"})"}}},
        {"a game named like a progress event's name is still only a game",
         {{"download-progress", R"({"game_id":"sync-progress"})"}, {"sync-progress", "{}"}},
         {{"download-progress", R"({"game_id":"sync-progress"})"}, {"sync-progress", "{}"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh queue for each case, so nothing held from one case reaches the next.
        PendingEvents queue;
        for (const auto& [name, payload] : c.sent) queue.push(name, payload);
        EXPECT_EQ(queue.take(), c.kept);
    }
}

// keeps_ending records one end at the given time and returns true only when, counting that end,
// three ends fall within the span. An end exactly one span old still counts.
TEST(PageEnds, OnlyAThirdEndWithinTheSpanAsks) {
    struct Case {
        const char* what;
        std::vector<std::chrono::milliseconds> ends;
        std::vector<bool> asks;
    };
    // In the last case the end at 0s is 70s old when the third end comes, so only two count. At
    // 80s the ends at 50s, 70s and 80s lie within 30s, so it asks.
    const Case cases[] = {
        {"three within a minute", {0s, 30s, 59s}, {false, false, true}},
        {"the span's last moment still counts", {0s, 30s, 60s}, {false, false, true}},
        {"the first end has left the span", {0s, 30s, 61s}, {false, false, false}},
        {"ends a minute apart never ask", {0s, 61s, 122s, 183s}, {false, false, false, false}},
        {"one end of three left the span, then three within it", {0s, 50s, 70s, 80s}, {false, false, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // page_end_span(nullptr) gives the default minute, as the next test checks.
        PageEnds ends(ostrel::platform::page_end_span(nullptr));
        // A default time_point serves as an arbitrary start, since only the distances between ends
        // matter.
        const PageEnds::Clock::time_point start{};
        std::vector<bool> asks;
        for (auto at : c.ends) asks.push_back(ends.keeps_ending(start + at));
        EXPECT_EQ(asks, c.asks);
    }
    // The player's Retry starts the count afresh.
    PageEnds ends(60s);
    const PageEnds::Clock::time_point start{};
    EXPECT_FALSE(ends.keeps_ending(start));
    EXPECT_FALSE(ends.keeps_ending(start + 1s));
    // clear forgets the ends at 0s and 1s. Without it, the end at 2s would already be the third
    // and would ask.
    ends.clear();
    EXPECT_FALSE(ends.keeps_ending(start + 2s));
    EXPECT_FALSE(ends.keeps_ending(start + 3s));
    EXPECT_TRUE(ends.keeps_ending(start + 4s));
}

// page_end_span takes a positive whole number of milliseconds. Anything else keeps the one-minute
// default: empty text, zero, a sign, a leading space, trailing junk, or digits too large to read.
TEST(PageEnds, TheSpanIsAMinuteUnlessATestShortensIt) {
    using ostrel::platform::page_end_span;
    EXPECT_EQ(page_end_span(nullptr), 60s);
    EXPECT_EQ(page_end_span("250"), 250ms);
    for (const char* ignored : {"", "0", "-5", "abc", "12x", " 5", "99999999999999999999999"}) {
        SCOPED_TRACE(ignored);
        EXPECT_EQ(page_end_span(ignored), 60s);
    }
}

// gpu_painting_threads returns "0" only when nothing is set and the probe reports software GL. Any
// value that is set, even empty or "0", yields nullopt, and the probe is not called.
TEST(GpuPaintingThreads, SoftwareGlPaintsWithoutThemUnlessTheUserSetAValue) {
    using ostrel::platform::gpu_painting_threads;
    struct Case {
        const char* set;
        bool software;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {nullptr, true, "0"},
        {nullptr, false, std::nullopt},
        {"", true, std::nullopt},
        {"2", true, std::nullopt},
        {"0", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.set ? c.set : "(unset)") + (c.software ? " software" : " card"));
        int asked = 0;
        // The comma expression counts the call, then returns the case's software flag.
        EXPECT_EQ(gpu_painting_threads(c.set, [&] { return ++asked, c.software; }), c.value);
        EXPECT_EQ(asked, c.set == nullptr ? 1 : 0) << "the GL is looked at only when nothing is set";
    }
}
