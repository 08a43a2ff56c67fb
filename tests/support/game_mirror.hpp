#pragma once
// A local mirror of the game's services for installation tests and benchmarks: the version
// manifest, a version profile (a real one with its addresses moved here, or a synthetic one),
// the client jar, libraries, the asset index and asset objects, each file's digest matching the
// bytes served. Files are served from "/files/..." and can be replaced per path with server.on().

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http_server.hpp"

namespace ostrel::test {

struct MirrorOptions {
    std::string version = "1.20.1";
    std::string profile_fixture;         // a real profile to adapt; empty: synthetic libraries
    std::size_t synthetic_libraries = 0;  // for a synthetic profile
    std::size_t library_bytes = 2048;     // synthetic library size
    std::size_t assets = 40;
    std::size_t asset_min_bytes = 16;
    std::size_t asset_max_bytes = 64;
    std::size_t shared_hash_names = 1;    // extra asset names that reuse the first object's hash
    std::size_t server_threads = 64;
};

class GameMirror {
public:
    explicit GameMirror(const MirrorOptions& options = {});

    nlohmann::json manifest;
    nlohmann::json profile;       // as served
    nlohmann::json asset_index;   // as served
    std::map<std::string, std::string> files;  // served path -> bytes

    std::string manifest_url() const;
    std::string asset_base_url() const;
    // The environment overrides that point the launcher here.
    std::map<std::string, std::string> env() const;
    void apply_env() const;  // setenv for this process

    // Paths of the files an installation writes, relative to the installation folder, with
    // their bytes (profile and index excepted).
    std::map<std::string, std::string> expected_tree() const;
    std::size_t allowed_libraries() const { return libraries_; }
    std::size_t distinct_objects() const { return objects_; }
    std::size_t asset_entries() const { return entries_; }

private:
    std::size_t libraries_ = 0;
    std::size_t objects_ = 0;
    std::size_t entries_ = 0;
    std::map<std::string, std::string> tree_;

public:
    // Declared last, so it is destroyed first: its threads have stopped before the table they
    // serve from goes.
    FakeHttpServer server;
};

// The "mc-install-progress" events among `events` as "stage current/total detail" lines.
std::vector<std::string> progress_lines(const std::vector<std::pair<std::string, std::string>>& events);

// A deterministic filler of `size` bytes that differs with `seed`.
std::string filler(std::size_t seed, std::size_t size);

}  // namespace ostrel::test
