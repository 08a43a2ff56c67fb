#pragma once
// Waiting for something another thread or process does: polls until it holds, and gives up after
// a generous while (a wait, never a timing).

#include <chrono>
#include <thread>

namespace ostrel::test {

// `interval` is the pause between two checks (longer where a check starts a process).
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace ostrel::test
