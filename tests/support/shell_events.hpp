#pragma once
// Counting the events a headless shell received.

#include <cstddef>
#include <string>

#include "platform/headless/headless_shell.hpp"

namespace ostrel::test {

// How many events named `name` with exactly `payload` the shell has received.
inline std::size_t count_events(const platform::HeadlessShell& shell, const std::string& name,
                                const std::string& payload) {
    std::size_t n = 0;
    for (const auto& [event, body] : shell.events())
        if (event == name && body == payload) ++n;
    return n;
}

}  // namespace ostrel::test
