#pragma once
// Event payloads and answers of the download commands (start_download, download_launcher_update,
// sync_files), written as compact JSON with the keys in the order declared here.

#include <cstdint>
#include <string>

#include "models/record_io.hpp"

namespace ostrel::models {

// Payload of "download-progress".
struct DownloadProgress {
    std::string game_id;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    bool operator==(const DownloadProgress&) const = default;
};

// Payload of "launcher-update-progress".
struct UpdateProgress {
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    bool operator==(const UpdateProgress&) const = default;
};

// Payload of "sync-progress".
struct SyncProgress {
    std::string game_id;
    std::uint32_t current = 0;
    std::uint32_t total = 0;
    std::string file_path;
    bool operator==(const SyncProgress&) const = default;
};

// The answer of sync_files.
struct SyncResult {
    std::uint32_t downloaded = 0;
    std::uint32_t deleted = 0;
    std::uint32_t skipped = 0;
    bool operator==(const SyncResult&) const = default;
};

}  // namespace ostrel::models
