/*
 * Reads total physical memory from sysinfo(2) as totalram times mem_unit; 0 on failure.
 */
#include "platform/sysinfo.hpp"

#include <sys/sysinfo.h>

namespace ostrel::platform {

std::uint64_t total_memory_bytes() {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace ostrel::platform
