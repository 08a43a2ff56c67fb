#pragma once

#include <cstdint>

namespace ostrel::platform {

// Total physical memory in bytes, read afresh; 0 when the system cannot tell.
std::uint64_t total_memory_bytes();

}  // namespace ostrel::platform
