#pragma once
// The file-sync manifest of one game version.

#include <cstdint>
#include <string>
#include <vector>

#include "models/record_io.hpp"

namespace ostrel::models {

struct ApiManifestFile {
    std::string path;       // required
    std::string hash;       // required: lowercase hex SHA-256
    std::int64_t size = 0;  // required
    std::string url;        // required
    bool operator==(const ApiManifestFile&) const = default;
};

struct ApiManifestFolder {
    std::string path;       // required
    std::string sync_type;  // required
    bool operator==(const ApiManifestFolder&) const = default;
};

struct ApiManifestResponse {
    std::vector<ApiManifestFile> files;             // required
    std::vector<ApiManifestFolder> folders;         // defaulted: empty
    std::string root_sync_type = "missing_only";    // defaulted: "missing_only"
    bool operator==(const ApiManifestResponse&) const = default;
};

}  // namespace ostrel::models
