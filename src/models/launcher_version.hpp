#pragma once
// The published launcher version with one download per platform.

#include <cstdint>
#include <string>
#include <vector>

#include "models/record_io.hpp"

namespace ostrel::models {

struct PlatformDownload {
    std::string platform;      // required
    std::string download_url;  // defaulted: ""
    std::string r2_hash;       // defaulted: ""
    std::string signature;     // defaulted: ""
    std::int64_t file_size = 0;  // defaulted: 0
    bool operator==(const PlatformDownload&) const = default;
};

struct LauncherVersionInfo {
    double version = 0;                        // required; written as 2.0 for 2
    std::string release_notes;                 // required
    std::vector<PlatformDownload> platforms;   // required
    bool operator==(const LauncherVersionInfo&) const = default;
};

}  // namespace ostrel::models
