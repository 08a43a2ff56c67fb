/*
 * Builds a fake game download mirror on a FakeHttpServer: a profile (read from a fixture or made
 * of synthetic libraries), library and client jars, an asset index with generated objects, and a
 * version manifest, each carrying the sha1 and size of the exact bytes served. Every served body
 * is stored in files keyed by its path, and one prefix route on "/" answers from that map. tree_
 * collects the files a correct install should leave, relative to the game folder, returned by
 * expected_tree(). env() and apply_env() point the program under test at the mirror's URLs.
 */
#include "support/game_mirror.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "commands/install/library_rules.hpp"
#include "platform/crypto.hpp"
#include "platform/target.hpp"

namespace ostrel::test {

using nlohmann::json;

std::vector<std::string> progress_lines(const std::vector<std::pair<std::string, std::string>>& events) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
        // Only progress events count; each becomes "stage current/total detail", e.g. "assets 3/10
        // x".
        if (name != "mc-install-progress") continue;
        auto j = json::parse(payload);
        out.push_back(j["stage"].get<std::string>() + " " + std::to_string(j["current"].get<std::uint32_t>()) + "/" +
                      std::to_string(j["total"].get<std::uint32_t>()) + " " + j["detail"].get<std::string>());
    }
    return out;
}

std::string filler(std::size_t seed, std::size_t size) {
    std::string out(size, '\0');
    // The +1 keeps seed 0 from starting xorshift at zero, where it would stay zero.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Deterministic lowercase letters: the same seed and size always give the same bytes.
        c = static_cast<char>('a' + x % 26);
    }
    return out;
}

GameMirror::GameMirror(const MirrorOptions& o) : server(o.server_threads) {
    const std::string base = server.base_url();
    // Stores the body and returns its full URL; captures by reference, so it is only used inside
    // the constructor.
    auto serve = [&](const std::string& path, std::string bytes) {
        files[path] = std::move(bytes);
        return base + path;
    };

    // Profile.
    if (!o.profile_fixture.empty()) {
        std::ifstream in(o.profile_fixture);
        if (!in) throw std::runtime_error("missing fixture " + o.profile_fixture);
        profile = json::parse(in);
    } else {
        profile = json{{"id", o.version}, {"type", "release"}, {"mainClass", "net.minecraft.client.main.Main"},
                       {"libraries", json::array()}};
        for (std::size_t i = 0; i < o.synthetic_libraries; ++i) {
            const std::string n = std::to_string(i);
            profile["libraries"].push_back(
                {{"name", "org.example:lib" + n + ":1.0"},
                 {"downloads",
                  {{"artifact", {{"path", "org/example/lib" + n + "/1.0/lib" + n + "-1.0.jar"}, {"url", ""}}}}}});
        }
    }
    std::size_t seed = 1;
    for (auto& lib : profile["libraries"]) {
        auto d = lib.find("downloads");
        if (d == lib.end() || !d->contains("artifact")) continue;
        auto& art = (*d)["artifact"];
        const std::string path = art["path"].get<std::string>();
        // sha1 and size are computed from the exact bytes served, replacing any fixture values;
        // seed++ makes each library's content differ.
        std::string bytes = "library " + path + "\n" + filler(seed++, o.library_bytes);
        art["sha1"] = platform::sha1_hex(bytes);
        art["size"] = bytes.size();
        // Every artifact is served, but only those allowed on the host platform are expected on
        // disk and counted.
        if (commands::library_allowed(lib, kHostPlatform)) {
            ++libraries_;
            tree_["libraries/" + path] = bytes;
        }
        art["url"] = serve("/files/libraries/" + path, std::move(bytes));
    }
    std::string client = "client jar of " + o.version + "\n" + filler(seed++, 4096);
    tree_["versions/" + o.version + "/" + o.version + ".jar"] = client;
    profile["downloads"]["client"] = {{"sha1", platform::sha1_hex(client)},
                                      {"size", client.size()},
                                      {"url", serve("/files/client/" + o.version + ".jar", client)}};

    // Assets.
    asset_index = json{{"objects", json::object()}};
    std::string first_hash;
    for (std::size_t i = 0; i < o.assets; ++i) {
        // Sizes cycle within [min, max]: with min 10 and max 20 the span is 11, so i = 1 gives 10
        // + 7919 % 11 = 20.
        std::size_t size = o.asset_min_bytes + (i * 7919) % (o.asset_max_bytes - o.asset_min_bytes + 1);
        std::string bytes = filler(100000 + i, size);
        std::string hash = platform::sha1_hex(bytes);
        if (first_hash.empty()) first_hash = hash;
        asset_index["objects"]["minecraft/asset/" + std::to_string(i) + ".ogg"] = {{"hash", hash}, {"size", size}};
        // The object lives under its hash's first two hex characters, both on disk and at the
        // /objects/ server path.
        tree_["assets/objects/" + hash.substr(0, 2) + "/" + hash] = bytes;
        files["/objects/" + hash.substr(0, 2) + "/" + hash] = std::move(bytes);
        ++objects_;
        ++entries_;
    }
    // Extra names reuse the first hash, so entries_ counts names while objects_ counts distinct
    // objects; skipped when there are no assets.
    for (std::size_t i = 0; i < o.shared_hash_names && !first_hash.empty(); ++i) {
        asset_index["objects"]["minecraft/shared/" + std::to_string(i)] = {{"hash", first_hash}, {"size", 1}};
        ++entries_;
    }
    std::string index_text = asset_index.dump();
    profile["assetIndex"] = {{"id", "5"},
                             {"sha1", platform::sha1_hex(index_text)},
                             {"size", index_text.size()},
                             {"url", serve("/files/indexes/5.json", index_text)}};

    // Dumped after every edit above, so the manifest's sha1 matches the served profile text.
    std::string profile_text = profile.dump();
    manifest = json{{"latest", {{"release", o.version}}},
                    {"versions",
                     {{{"id", "0.0-other"}, {"type", "release"}, {"url", base + "/files/none.json"}},
                      {{"id", o.version},
                       {"type", "release"},
                       {"sha1", platform::sha1_hex(profile_text)},
                       {"url", serve("/files/versions/" + o.version + ".json", profile_text)}}}}};
    files["/mc/game/version_manifest_v2.json"] = manifest.dump();

    // The handler reads files on the server's threads through this pointer, so the map must not
    // change while the server runs.
    const auto* table = &files;
    // Prefix "/" catches every path, so unknown paths get "not here" from this handler.
    server.on_prefix("/", [table](const RecordedRequest& r) {
        auto it = table->find(r.path);
        if (it == table->end()) return Reply::text("not here", 404);
        return Reply::bytes(it->second);
    });
}

std::string GameMirror::manifest_url() const { return server.url("/mc/game/version_manifest_v2.json"); }
std::string GameMirror::asset_base_url() const { return server.url("/objects/"); }

std::map<std::string, std::string> GameMirror::env() const {
    return {{"OSTREL_VERSION_MANIFEST_URL", manifest_url()}, {"OSTREL_ASSET_OBJECT_BASE_URL", asset_base_url()}};
}

void GameMirror::apply_env() const {
    // Overwrites existing values and changes the whole process's environment.
    for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

std::map<std::string, std::string> GameMirror::expected_tree() const { return tree_; }

}  // namespace ostrel::test
