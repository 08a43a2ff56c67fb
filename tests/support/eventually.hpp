#pragma once
// Waiting for something another thread or process does, and counting events a shell received.

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "platform/headless/headless_shell.hpp"

namespace ostrel::test {

// Polls `done` until it holds; gives up after a generous while (a wait, not a timing).
template <typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How many events named `name` with exactly `payload` the shell has received.
inline std::size_t count_events(const platform::HeadlessShell& shell, const std::string& name,
                                const std::string& payload) {
    std::size_t n = 0;
    for (const auto& [event, body] : shell.events())
        if (event == name && body == payload) ++n;
    return n;
}

}  // namespace ostrel::test
