#include "demo_services.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "models/record_io.hpp"
#include "models/state.hpp"
#include "models/text.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"

namespace ostrel::demo {
namespace {

using nlohmann::json;

// Hashes with OpenSSL's one-shot EVP_Digest into a buffer big enough for any digest, then
// hex-encodes only the `size` bytes written. For SHA-1 that is 20 bytes, so 40 hex characters.
std::string sha1_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
    return models::to_hex(digest, size);
}

// The arguments map to the keys by position, so callers must pass the languages in the order
// zh-TW, zh-CN, en, ja, ko.
json langs(const char* zh_tw, const char* zh_cn, const char* en, const char* ja, const char* ko) {
    return json{{"zh-TW", zh_tw}, {"zh-CN", zh_cn}, {"en", en}, {"ja", ja}, {"ko", ko}};
}

// A stored file keeps the content type it is later served with, next to its bytes.
struct StoredFile {
    std::string bytes;
    std::string type;
};

// Shared by prepare and routes. The loader profile route answers only for kMcVersion.
constexpr const char* kMcVersion = "1.20.1";
constexpr const char* kAssetIndexId = "ostrel-demo-5";
constexpr const char* kPlayerUuid = "5f1c2a7e0b9d4c3e8a6f1d2b3c4e5f60";
constexpr const char* kPlayerName = "DemoPlayer";

}  // namespace

// The catalogue fields are filled once by prepare before the server thread starts, and handlers
// only read them afterwards. failures and counts change on every request, so they are guarded by
// `mutex`.
struct DemoServices::Impl {
    DemoOptions options;
    httplib::Server server;
    std::thread thread;
    // Stays 0 until start binds. It becomes -1 when a fixed port cannot be bound.
    int port = 0;
    std::string base;

    mutable std::mutex mutex;
    // Maps a request path to how many more times it should answer 503. A count of 0 or less lets
    // requests through.
    std::map<std::string, int> failures;
    // Counts every request path seen by the pre-routing hook, including the ones answered with a
    // forced failure.
    std::map<std::string, int> counts;
    // Starts at 1 and is shared by codes and tokens, so every value handed out is unique while the
    // server lives. It is atomic because handlers can run at the same time.
    std::atomic<int> next_token{1};

    // Content-addressed stores: the public file store by SHA-256, asset objects by SHA-1.
    std::map<std::string, StoredFile> file_store;
    // Keyed by the SHA-1 hex of the bytes. These are the objects the asset index lists.
    std::map<std::string, std::string> asset_objects;
    std::map<std::string, std::string> mirror;  // path -> bytes (profiles, jars, index, libraries)
    // Served as the download and also hashed and measured for the runtime listing.
    std::string jre_archive;
    // Used as the profile skin texture and also as one of the asset objects.
    std::string skin;

    // The key is the SHA-256 hex of the bytes. The same bytes stored twice share one entry, and
    // the later content type wins.
    std::string put_file(std::string bytes, std::string type) {
        auto hash = platform::sha256_hex(bytes);
        file_store[hash] = StoredFile{std::move(bytes), std::move(type)};
        return hash;
    }
    // Splits the hash into a two-character folder and the rest, so "ab12..." becomes base +
    // "/files/ab/12...". The /files route joins the two captures back into the key.
    std::string file_url(const std::string& hash) const {
        return base + "/files/" + hash.substr(0, 2) + "/" + hash.substr(2);
    }

    // On failure it returns empty bytes and overwrites `error`. A later failure therefore replaces
    // an earlier message, and callers check `error` once after all loads.
    std::string load(const std::filesystem::path& p, std::string& error) {
        auto bytes = platform::read_whole_file(p);
        if (!bytes) {
            error = "cannot read " + p.string() + ": " + bytes.error();
            return {};
        }
        return *bytes;
    }

    std::string prepare();
    void routes();

    // The catalogue, built once the address is known.
    json groups, tags, versions, manifests, announcements, notifications, launcher_version;
    std::string installer_hash;
};

// The armed failures are copied from the options, so they apply from the very first request.
DemoServices::DemoServices(DemoOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->failures = impl_->options.failures;
}

// Stops the server and waits for its thread, so handlers that use `impl_` have finished before it
// is freed.
DemoServices::~DemoServices() { stop(); }

int DemoServices::port() const { return impl_->port; }
std::string DemoServices::base_url() const { return impl_->base; }

// Replaces any count still left for the path. Passing 0 disarms it.
void DemoServices::fail(const std::string& path, int times) {
    std::lock_guard lock(impl_->mutex);
    impl_->failures[path] = times;
}

// Reads under the same mutex the pre-routing hook writes with. A path never requested gives 0.
int DemoServices::request_count(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->counts.find(path);
    return it == impl_->counts.end() ? 0 : it->second;
}

// Every value is built from `base`, so the list only makes sense after a successful start. Where
// the routes sit at the server root, the bare base is given.
std::vector<std::pair<std::string, std::string>> DemoServices::environment() const {
    const auto& b = impl_->base;
    return {
        {"OSTREL_VERSION_MANIFEST_URL", b + "/mojang/mc/game/version_manifest_v2.json"},
        {"OSTREL_ASSET_OBJECT_BASE_URL", b + "/assets/"},
        {"OSTREL_FORGE_MAVEN_URL", b + "/maven/"},
        {"OSTREL_MAVEN_CENTRAL_URL", b + "/maven/"},
        {"OSTREL_FABRIC_META_URL", b},
        {"OSTREL_FABRIC_MAVEN_URL", b + "/maven/"},
        {"OSTREL_ADOPTIUM_API_URL", b},
        {"OSTREL_MS_OAUTH_URL", b},
        {"OSTREL_XBL_USER_AUTH_URL", b + "/xbl/user/authenticate"},
        {"OSTREL_XSTS_AUTHORIZE_URL", b + "/xsts/xsts/authorize"},
        {"OSTREL_MC_LOGIN_URL", b + "/mc/authentication/login_with_xbox"},
        {"OSTREL_MC_PROFILE_URL", b + "/mc/minecraft/profile"},
        {"OSTREL_SESSION_PROFILE_URL", b + "/session/session/minecraft/profile/"},
        {"OSTREL_DEMO_API_BASE", b + "/api"},
        {"OSTREL_DEMO_FILE_STORE", b + "/files"},
    };
}

// Returns an empty string on success, or the last load error. All files are read first and the
// error is checked once, before any catalogue is built.
std::string DemoServices::Impl::prepare() {
    std::string error;
    auto asset = [&](const char* name) { return load(options.assets / name, error); };
    // The picture hashes become the groups' icon and cover hashes and the announcement image,
    // which the page fetches through /files.
    auto sky_icon = put_file(asset("sky-icon.svg"), "image/svg+xml");
    auto sky_hero = put_file(asset("sky-hero.svg"), "image/svg+xml");
    auto fabric_icon = put_file(asset("fabric-icon.svg"), "image/svg+xml");
    auto fabric_hero = put_file(asset("fabric-hero.svg"), "image/svg+xml");
    auto news = put_file(asset("news.svg"), "image/svg+xml");
    skin = asset("skin.png");
    auto client = load(options.files / "client.jar", error);
    auto fabric_loader = load(options.files / "fabric-loader.jar", error);
    auto library = load(options.files / "demo-lib.jar", error);
    jre_archive = load(options.files / "jre.tar.gz", error);
    if (!error.empty()) return error;

    // ---- content service ----
    groups = json::array({
        {{"id", 1},
         {"slug", "sky-islands"},
         {"name", langs("天空群島", "天空群岛", "Sky Islands", "スカイアイランド", "스카이 아일랜드")},
         {"description", langs("在雲端上的島嶼求生，一步一步擴張你的領地。", "在云端上的岛屿求生，一步一步扩张你的领地。",
                               "Survive on islands above the clouds and grow your land block by block.",
                               "雲の上の島で生き残り、少しずつ土地を広げよう。", "구름 위 섬에서 살아남고 땅을 넓혀 가세요.")},
         {"icon_hash", sky_icon},
         {"cover_hash", sky_hero},
         {"status", "published"},
         {"social_links", {{"discord", "https://discord.gg/example"}}},
         {"requires_whitelist", false},
         {"sort_order", 1},
         {"online_count", 128},
         {"is_online", true}},
        {{"id", 2},
         {"slug", "fabric-frontier"},
         {"name", langs("織布邊境", "织布边境", "Fabric Frontier", "ファブリック・フロンティア", "패브릭 프런티어")},
         {"description", langs("以 Fabric 載入器執行的模組冒險。", "以 Fabric 加载器运行的模组冒险。",
                               "A modded adventure running on the Fabric loader.", "Fabric ローダーで動くMod冒険。",
                               "Fabric 로더로 실행되는 모드 모험.")},
         {"icon_hash", fabric_icon},
         {"cover_hash", fabric_hero},
         {"status", "published"},
         {"social_links", nullptr},
         {"requires_whitelist", true},
         {"sort_order", 2},
         {"online_count", 0},
         {"is_online", false}},
        {{"id", 3},
         {"slug", "unreleased"},
         {"name", "Unreleased"},
         {"description", ""},
         {"status", "draft"},
         {"social_links", nullptr},
         {"requires_whitelist", false},
         {"online_count", 0},
         {"is_online", false}},
    });
    // Keyed by group slug, the same value the /api/groups/<slug>/tags route looks up.
    tags = json::object();
    tags["sky-islands"] = json::array(
        {{{"id", 11}, {"group_id", 1}, {"slug", "survival"}, {"name", langs("生存", "生存", "Survival", "サバイバル", "서바이벌")},
          {"background_hash", nullptr}, {"sort_order", 0}}});
    tags["fabric-frontier"] = json::array(
        {{{"id", 21}, {"group_id", 2}, {"slug", "fabric"}, {"name", "Fabric"}, {"background_hash", nullptr}, {"sort_order", 0}},
         {{"id", 22}, {"group_id", 2}, {"slug", "classic"}, {"name", langs("經典", "经典", "Classic", "クラシック", "클래식")},
          {"background_hash", nullptr}, {"sort_order", 1}}});

    // The files each version synchronises, kept in the public file store.
    auto manifest_for = [&](const std::string& flavour) {
        // Builds one version's three small files in the file store. Each entry records the path,
        // hash, size and /files url it can be fetched from.
        json files = json::array();
        auto add = [&](const std::string& path, std::string bytes) {
            auto size = bytes.size();
            auto hash = put_file(std::move(bytes), "application/octet-stream");
            files.push_back({{"path", path}, {"hash", hash}, {"size", size}, {"url", file_url(hash)}});
        };
        // The content includes the flavour, so each version's files hash differently. Version 102
        // named "1.1.0" gets the flavour "1.1.0-102".
        add("config/ostrel-demo.properties", "server=127.0.0.1\nflavour=" + flavour + "\n");
        add("resourcepacks/README.txt", "Resource packs of the " + flavour + " demo live here.\n");
        add("mods/ostrel-demo-" + flavour + ".txt", "A stand-in for a mod of the " + flavour + " demo.\n");
        // The mods folder is listed as fully synchronised, while everything else at the root is
        // fetched only when missing.
        return json{{"files", files},
                    {"folders", json::array({{{"path", "mods"}, {"sync_type", "full_sync"}}})},
                    {"root_sync_type", "missing_only"}};
    };
    json servers = json::array({{{"name", "Ostrel Demo"}, {"address", "127.0.0.1:25565"}}});
    // Saves the manifest under the id as a string, which the manifest route looks up. total_size
    // is the sum of its file sizes, and manifest_hash is the SHA-256 of manifest.dump(). send_json
    // dumps with the same defaults, so this hash matches the body the route serves.
    auto version = [&](int id, int tag, const char* name, bool primary, json config) {
        auto manifest = manifest_for(std::string(name) + "-" + std::to_string(id));
        manifests[std::to_string(id)] = manifest;
        std::int64_t total = 0;
        for (const auto& f : manifest["files"]) total += f["size"].get<std::int64_t>();
        return json{{"id", id},
                    {"tag_id", tag},
                    {"version_name", name},
                    {"is_primary", primary},
                    {"minecraft_config", std::move(config)},
                    {"jdk_version_id", 17},
                    {"server_list", servers},
                    {"manifest_hash", platform::sha256_hex(manifest.dump())},
                    {"total_size", total}};
    };
    json vanilla{{"mc_version", kMcVersion}, {"loader", "vanilla"}, {"java_major", 17}};
    json fabric{{"mc_version", kMcVersion}, {"loader", "fabric"}, {"loader_version", "0.15.11"}, {"java_major", 17}};
    versions = json::object();
    // Keyed by tag id as a string, matching /api/tags/<id>/versions. Tag 11 has two versions, and
    // only the second is primary.
    versions["11"] = json::array({version(102, 11, "1.1.0", false, vanilla), version(101, 11, "1.2.0", true, vanilla)});
    versions["21"] = json::array({version(201, 21, "2.0.0", true, fabric)});
    versions["22"] = json::array({version(202, 22, "1.0.0", true, vanilla)});

    announcements = json::array({
        {{"id", "a-1"},
         {"group_id", 1},
         {"title", "Season 3 is here"},
         {"content", "New islands, new quests."},
         {"title_i18n", langs("第三季開跑", "第三季开跑", "Season 3 is here", "シーズン3開幕", "시즌 3 시작")},
         {"content_i18n", langs("新的島嶼、新的任務。", "新的岛屿、新的任务。", "New islands, new quests.", "新しい島と新しいクエスト。",
                                "새로운 섬, 새로운 퀘스트.")},
         {"image_url", news},
         {"category", "update"},
         {"created_at", "2026-12-01"}},
        {{"id", "a-2"},
         {"group_id", nullptr},
         {"title", "Welcome to the Ostrel demo"},
         {"content", "Everything here is served from your own machine."},
         {"title_i18n", langs("歡迎使用 Ostrel 示範", "欢迎使用 Ostrel 演示", "Welcome to the Ostrel demo", "Ostrel デモへようこそ",
                              "Ostrel 데모에 오신 것을 환영합니다")},
         {"content_i18n", nullptr},
         {"image_url", ""},
         {"category", "Community"},
         {"created_at", "2026-11-20"}},
    });
    notifications = json::array({
        {{"id", "n-1"},
         {"title", "Maintenance tonight"},
         {"message", "The servers restart at 23:00."},
         {"title_i18n", langs("今晚維護", "今晚维护", "Maintenance tonight", "今夜メンテナンス", "오늘 밤 점검")},
         {"message_i18n", langs("伺服器將於 23:00 重新啟動。", "服务器将于 23:00 重启。", "The servers restart at 23:00.",
                                "サーバーは23:00に再起動します。", "서버가 23:00에 재시작됩니다.")},
         {"notification_type", "warning"},
         {"image_url", ""},
         {"created_at", "2026-12-10T08:00:00Z"}},
        {{"id", "n-2"},
         {"title", "Double experience weekend"},
         {"message", "All weekend long."},
         {"title_i18n", nullptr},
         {"message_i18n", nullptr},
         {"notification_type", "info"},
         {"created_at", "2026-12-12T10:00:00Z"}},
    });
    // One installer is stored and offered for both platforms. Its file_size is read back from the
    // stored bytes.
    installer_hash = put_file("#!/bin/sh\necho 'Ostrel demo installer'\n", "application/octet-stream");
    launcher_version = {{"version", options.launcher_version},
                        {"release_notes", "Demo release."},
                        {"platforms", json::array({{{"platform", "linux-x86_64"}, {"r2_hash", installer_hash}, {"file_size", file_store[installer_hash].bytes.size()}},
                                                   {{"platform", "windows-x86_64"}, {"r2_hash", installer_hash}, {"file_size", file_store[installer_hash].bytes.size()}}})}};

    // ---- version mirror ----
    json index_objects = json::object();
    // Stores each object under its SHA-1 and lists it in the index by name with that hash and its
    // size.
    auto add_asset = [&](const std::string& name, std::string bytes) {
        auto hash = sha1_hex(bytes);
        index_objects[name] = {{"hash", hash}, {"size", bytes.size()}};
        asset_objects[hash] = std::move(bytes);
    };
    add_asset("minecraft/lang/en_us.json", R"({"menu.singleplayer":"Singleplayer"})");
    add_asset("minecraft/sounds.json", "{}");
    add_asset("icons/icon_16x16.png", skin);
    // The index is hashed only after all three objects are added. Its mirror path and the profile
    // both carry that hash.
    std::string index = json{{"objects", index_objects}}.dump();
    auto index_sha = sha1_hex(index);
    mirror["/mojang/v1/packages/" + index_sha + "/" + kAssetIndexId + ".json"] = index;

    // The client jar's mirror path embeds its own SHA-1, which the profile's download entry
    // repeats.
    auto client_sha = sha1_hex(client);
    mirror["/mojang/v1/objects/" + client_sha + "/client.jar"] = client;
    const std::string lib_path = "net/ostrel/demo/demo-lib/1.0/demo-lib-1.0.jar";
    mirror["/libraries/" + lib_path] = library;
    mirror["/maven/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar"] = fabric_loader;

    json profile{
        {"arguments",
         {{"game", json::array({"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
                                "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}",
                                "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}", "--clientId", "${clientid}",
                                "--xuid", "${auth_xuid}", "--userType", "${user_type}", "--versionType", "${version_type}",
                                {{"rules", json::array({{{"action", "allow"}, {"features", {{"is_demo_user", true}}}}})},
                                 {"value", "--demo"}}})},
          {"jvm", json::array({{{"rules", json::array({{{"action", "allow"}, {"os", {{"name", "osx"}}}}})},
                                {"value", json::array({"-XstartOnFirstThread"})}},
                               "-Djava.library.path=${natives_directory}", "-Dminecraft.launcher.brand=${launcher_name}",
                               "-Dminecraft.launcher.version=${launcher_version}", "-cp", "${classpath}"})}}},
        {"assetIndex",
         {{"id", kAssetIndexId},
          {"sha1", index_sha},
          {"size", index.size()},
          {"totalSize", index.size()},
          {"url", base + "/mojang/v1/packages/" + index_sha + "/" + kAssetIndexId + ".json"}}},
        {"assets", kAssetIndexId},
        {"complianceLevel", 1},
        {"downloads",
         {{"client", {{"sha1", client_sha}, {"size", client.size()}, {"url", base + "/mojang/v1/objects/" + client_sha + "/client.jar"}}}}},
        {"id", kMcVersion},
        {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", 17}}},
        {"libraries",
         json::array({{{"downloads",
                         {{"artifact",
                           {{"path", lib_path}, {"sha1", sha1_hex(library)}, {"size", library.size()}, {"url", base + "/libraries/" + lib_path}}}}},
                        {"name", "net.ostrel.demo:demo-lib:1.0"}},
                       {{"downloads",
                         {{"artifact",
                           {{"path", "ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar"},
                            {"sha1", "1227f9e0666314f9de41477e3ec277e542ed7f7b"},
                            {"size", 1330045},
                            {"url", base + "/libraries/ca/weblite/java-objc-bridge/1.1/java-objc-bridge-1.1.jar"}}}}},
                        {"name", "ca.weblite:java-objc-bridge:1.1"},
                        {"rules", json::array({{{"action", "allow"}, {"os", {{"name", "osx"}}}}})}}})},
        {"mainClass", "net.ostrel.demo.Main"},
        {"minimumLauncherVersion", 21},
        {"releaseTime", "2023-06-12T13:25:51+00:00"},
        {"time", "2023-06-12T13:25:51+00:00"},
        {"type", "release"}};
    // The profile is dumped once, and the same text is hashed and stored. The sha1 in the version
    // manifest therefore matches the bytes served.
    std::string profile_text = profile.dump();
    auto profile_sha = sha1_hex(profile_text);
    mirror["/mojang/v1/packages/" + profile_sha + "/" + kMcVersion + ".json"] = profile_text;
    // The version manifest lists a single version. Its url and sha1 point at the profile stored
    // just above.
    mirror["/mojang/mc/game/version_manifest_v2.json"] =
        json{{"latest", {{"release", kMcVersion}, {"snapshot", kMcVersion}}},
             {"versions", json::array({{{"id", kMcVersion},
                                        {"type", "release"},
                                        {"url", base + "/mojang/v1/packages/" + profile_sha + "/" + kMcVersion + ".json"},
                                        {"time", "2023-06-12T13:25:51+00:00"},
                                        {"releaseTime", "2023-06-12T13:25:51+00:00"},
                                        {"sha1", profile_sha},
                                        {"complianceLevel", 1}}})}}
            .dump();
    // Reaching here means every file loaded, so the empty string reports success.
    return {};
}

void DemoServices::Impl::routes() {
    // Every JSON answer goes through here, status 200 unless given otherwise.
    auto send_json = [](httplib::Response& res, const json& value, int status = 200) {
        res.status = status;
        res.set_content(value.dump(), "application/json");
    };

    // Armed failures and the request log come first.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex);
        counts[req.path]++;
        auto it = failures.find(req.path);
        if (it != failures.end() && it->second > 0) {
            it->second--;
            res.status = 503;
            res.set_content("demo: this request was made to fail", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The body is "PATH [TIMES]", for example "/api/groups 3". TIMES defaults to 1 when absent,
    // and a path that does not start with '/' is refused with 400.
    server.Post("/demo/fail", [this](const httplib::Request& req, httplib::Response& res) {
        std::istringstream in(req.body);
        std::string path;
        int times = 1;
        in >> path >> times;
        if (path.empty() || path[0] != '/') {
            res.status = 400;
            res.set_content("usage: PATH [TIMES]", "text/plain");
            return;
        }
        std::lock_guard lock(mutex);
        failures[path] = times;
        res.set_content("ok", "text/plain");
    });
    // The path comes from the "path" query parameter. An unknown path answers "0".
    server.Get("/demo/requests", [this](const httplib::Request& req, httplib::Response& res) {
        auto path = req.get_param_value("path");
        std::lock_guard lock(mutex);
        auto it = counts.find(path);
        res.set_content(std::to_string(it == counts.end() ? 0 : it->second), "text/plain");
    });

    // ---- content service ----
    server.Get("/api/groups", [=, this](const httplib::Request&, httplib::Response& res) { send_json(res, groups); });
    // An unknown slug answers an empty array, not 404.
    server.Get(R"(/api/groups/([^/]+)/tags)", [=, this](const httplib::Request& req, httplib::Response& res) {
        auto slug = req.matches[1].str();
        send_json(res, tags.contains(slug) ? tags[slug] : json::array());
    });
    // The id is matched as text, so an unknown tag, including a negative id, answers an empty
    // array.
    server.Get(R"(/api/tags/(-?\d+)/versions)", [=, this](const httplib::Request& req, httplib::Response& res) {
        auto id = req.matches[1].str();
        send_json(res, versions.contains(id) ? versions[id] : json::array());
    });
    // Unlike the tag and version lists, a missing manifest answers 404 with a JSON error.
    server.Get(R"(/api/versions/([^/]+)/manifest)", [=, this](const httplib::Request& req, httplib::Response& res) {
        auto id = req.matches[1].str();
        if (manifests.contains(id)) send_json(res, manifests[id]);
        else send_json(res, {{"error", "no such version"}}, 404);
    });
    server.Get("/api/announcements", [=, this](const httplib::Request&, httplib::Response& res) { send_json(res, announcements); });
    server.Get("/api/notifications", [=, this](const httplib::Request&, httplib::Response& res) { send_json(res, notifications); });
    server.Get("/api/launcher/version", [=, this](const httplib::Request&, httplib::Response& res) {
        send_json(res, launcher_version);
    });
    // The pattern accepts only lowercase hex, the same form sha256_hex keys are stored in.
    server.Get(R"(/files/([0-9a-f]{2})/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto it = file_store.find(req.matches[1].str() + req.matches[2].str());
        // The page draws pictures from here through fetch, so they are open to any origin.
        res.set_header("Access-Control-Allow-Origin", "*");
        if (it == file_store.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.set_content(it->second.bytes, it->second.type);
    });

    // ---- version mirror and Fabric maven ----
    auto serve_mirror = [this](const httplib::Request& req, httplib::Response& res) {
        auto it = mirror.find(req.path);
        if (it == mirror.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        auto type = req.path.ends_with(".json") ? "application/json" : "application/java-archive";
        res.set_content(it->second, type);
    };
    // All three prefixes share the one lookup. Several environment variables point at /maven/.
    server.Get(R"(/mojang/.*)", serve_mirror);
    server.Get(R"(/libraries/.*)", serve_mirror);
    server.Get(R"(/maven/.*)", serve_mirror);
    // The second segment must be the whole hash and the first its first two characters. For
    // example, /assets/ab/ab12... is found, but /assets/cd/ab12... is 404.
    server.Get(R"(/assets/([0-9a-f]{2})/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto hash = req.matches[2].str();
        auto it = asset_objects.find(hash);
        if (it == asset_objects.end() || hash.substr(0, 2) != req.matches[1].str()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.set_content(it->second, "application/octet-stream");
    });
    // Only kMcVersion with loader 0.15.11 has a profile. Any other pair answers 400 in plain text.
    server.Get(R"(/v2/versions/loader/([^/]+)/([^/]+)/profile/json)", [=, this](const httplib::Request& req, httplib::Response& res) {
        auto mc = req.matches[1].str();
        auto loader = req.matches[2].str();
        if (mc != kMcVersion || loader != "0.15.11") {
            res.status = 400;
            res.set_content("no profile for " + mc + " with loader " + loader, "text/plain");
            return;
        }
        send_json(res, {{"id", "fabric-loader-" + loader + "-" + mc},
                        {"inheritsFrom", mc},
                        {"releaseTime", "2024-05-31T19:33:44+0000"},
                        {"time", "2024-05-31T19:33:44+0000"},
                        {"type", "release"},
                        {"mainClass", "net.ostrel.demo.FabricMain"},
                        {"arguments", {{"game", json::array()}, {"jvm", json::array({"-DFabricMcEmu= net.minecraft.client.main.Main "})}}},
                        {"libraries", json::array({{{"name", "net.fabricmc:fabric-loader:" + loader}, {"url", base + "/maven/"}}})}});
    });

    // ---- Java runtime service ----
    server.Get(R"(/v3/assets/latest/(\d+)/hotspot)", [=, this](const httplib::Request& req, httplib::Response& res) {
        // Any feature version other than 17, or any os other than linux, answers an empty list
        // instead of an error.
        if (req.matches[1].str() != "17" || req.get_param_value("os") != "linux") {
            send_json(res, json::array());
            return;
        }
        // The checksum is computed from the archive on every request, so it always matches the
        // bytes the download route sends.
        send_json(res, json::array({{{"binary",
                                      {{"architecture", "x64"},
                                       {"image_type", "jre"},
                                       {"jvm_impl", "hotspot"},
                                       {"os", "linux"},
                                       {"package",
                                        {{"checksum", platform::sha256_hex(jre_archive)},
                                         {"link", base + "/jre/OpenJDK17U-jre_x64_linux_hotspot_17.0.99_1.tar.gz"},
                                         {"name", "OpenJDK17U-jre_x64_linux_hotspot_17.0.99_1.tar.gz"},
                                         {"size", jre_archive.size()}}}}},
                                     {"release_name", "jdk-17.0.99+1"},
                                     {"vendor", "eclipse"},
                                     {"version", {{"major", 17}, {"minor", 0}, {"security", 99}, {"semver", "17.0.99+1"}}}}}));
    });
    server.Get("/jre/OpenJDK17U-jre_x64_linux_hotspot_17.0.99_1.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(jre_archive, "application/gzip");
    });

    // ---- sign-in chain ----
    server.Get("/oauth20_authorize.srf", [this](const httplib::Request& req, httplib::Response& res) {
        // The player "signs in" at once: straight to the desktop redirect page with a code.
        if (req.get_param_value("response_type") != "code") {
            res.status = 400;
            res.set_content("unsupported response type", "text/plain");
            return;
        }
        // Each redirect carries a new code from the shared counter, such as "demo-code-1".
        res.set_redirect(base + "/oauth20_desktop.srf?code=demo-code-" + std::to_string(next_token++));
    });
    server.Get("/oauth20_desktop.srf", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><title>Signed in</title><p>You can close this window.", "text/html");
    });
    // Codes and refresh tokens are checked only by prefix, so "demo-code-7" is accepted. The
    // access and refresh tokens issued together share one new number.
    server.Post("/oauth20_token.srf", [=, this](const httplib::Request& req, httplib::Response& res) {
        auto grant = req.get_param_value("grant_type");
        bool ok = (grant == "authorization_code" && req.get_param_value("code").starts_with("demo-code-")) ||
                  (grant == "refresh_token" && req.get_param_value("refresh_token").starts_with("demo-ms-refresh-"));
        if (!ok) {
            send_json(res, {{"error", "invalid_grant"}, {"error_description", "The provided grant is not valid (demo)."}}, 400);
            return;
        }
        auto n = std::to_string(next_token++);
        send_json(res, {{"token_type", "bearer"},
                        {"expires_in", 3600},
                        {"scope", "XboxLive.signin offline_access"},
                        {"access_token", "demo-ms-access-" + n},
                        {"refresh_token", "demo-ms-refresh-" + n},
                        {"user_id", "demo-user"}});
    });
    // The body is parsed without exceptions, so a body that is not a JSON object leaves the ticket
    // empty and answers 400.
    server.Post("/xbl/user/authenticate", [=](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        auto ticket = body.is_object() ? body["Properties"].value("RpsTicket", "") : "";
        if (!ticket.starts_with("d=demo-ms-access-")) {
            send_json(res, {{"error", "bad ticket"}}, 400);
            return;
        }
        send_json(res, {{"IssueInstant", "2026-12-17T08:00:00.0000000Z"},
                        {"NotAfter", "2026-12-31T08:00:00.0000000Z"},
                        {"Token", "demo-xbl-token"},
                        {"DisplayClaims", {{"xui", json::array({{{"uhs", "4815162342"}}})}}}});
    });
    // Answers every request with the same token. The next step expects that token.
    server.Post("/xsts/xsts/authorize", [=](const httplib::Request&, httplib::Response& res) {
        send_json(res, {{"IssueInstant", "2026-12-17T08:00:00.0000000Z"},
                        {"NotAfter", "2026-12-18T00:00:00.0000000Z"},
                        {"Token", "demo-xsts-token"},
                        {"DisplayClaims", {{"xui", json::array({{{"uhs", "4815162342"}}})}}}});
    });
    // The identity token must equal this exact string, which joins the uhs claim and the token
    // from the step before.
    server.Post("/mc/authentication/login_with_xbox", [=, this](const httplib::Request& req, httplib::Response& res) {
        auto body = json::parse(req.body, nullptr, false);
        auto identity = body.is_object() ? body.value("identityToken", "") : "";
        if (identity != "XBL3.0 x=4815162342;demo-xsts-token") {
            send_json(res, {{"errorMessage", "Invalid identity token"}}, 401);
            return;
        }
        send_json(res, {{"username", "demo-user"},
                        {"roles", json::array()},
                        {"access_token", "demo-mc-" + std::to_string(next_token++)},
                        {"token_type", "Bearer"},
                        {"expires_in", 86400}});
    });
    // Any bearer token issued by the login step is accepted, since it is checked by prefix only.
    server.Get("/mc/minecraft/profile", [=, this](const httplib::Request& req, httplib::Response& res) {
        auto auth = req.get_header_value("Authorization");
        if (!auth.starts_with("Bearer demo-mc-")) {
            send_json(res, {{"path", "/minecraft/profile"}, {"errorType", "UNAUTHORIZED"}, {"error", "UNAUTHORIZED"},
                            {"errorMessage", "The request requires user authentication"}},
                      401);
            return;
        }
        send_json(res, {{"id", kPlayerUuid},
                        {"name", kPlayerName},
                        {"skins", json::array({{{"id", "demo-skin"}, {"state", "ACTIVE"}, {"url", base + "/textures/skin.png"}, {"variant", "CLASSIC"}}})},
                        {"capes", json::array()}});
    });
    // Any lowercase hex-and-dash id is echoed back. The textures property is the base64 of the
    // indented textures JSON.
    server.Get(R"(/session/session/minecraft/profile/([0-9a-f-]+))", [=, this](const httplib::Request& req, httplib::Response& res) {
        auto uuid = req.matches[1].str();
        json textures{{"timestamp", 1765958400000LL},
                      {"profileId", uuid},
                      {"profileName", kPlayerName},
                      {"textures", {{"SKIN", {{"url", base + "/textures/skin.png"}}}}}};
        send_json(res, {{"id", uuid},
                        {"name", kPlayerName},
                        {"properties", json::array({{{"name", "textures"}, {"value", platform::base64_encode(textures.dump(2))}}})},
                        {"profileActions", json::array()}});
    });
    server.Get("/textures/skin.png", [this](const httplib::Request&, httplib::Response& res) { res.set_content(skin, "image/png"); });
}

// Returns an empty string on success, or a message. The order matters: bind to learn the port,
// build `base`, prepare, register routes, then start listening.
std::string DemoServices::start() {
    auto& s = *impl_;
    // The port is this copy's alone: without SO_REUSEPORT (the library's default sets it) a
    // second copy on the same port is refused instead of sharing the requests.
    s.server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    errno = 0;
    // A requested port of 0 lets the library pick a free port and return it. Otherwise the fixed
    // port is used, or -1 if it cannot be bound.
    s.port = s.options.port == 0 ? s.server.bind_to_any_port("127.0.0.1") : (s.server.bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1);
    if (s.port <= 0) {
        // errno is read at once, before anything else can change it. EADDRINUSE gets its own
        // message.
        const int error = errno;
        std::string text = "cannot listen on 127.0.0.1:" + std::to_string(s.options.port);
        if (error == EADDRINUSE) return text + ": the port is already in use (is the demo running already?)";
        return error != 0 ? text + ": " + std::strerror(error) : text;
    }
    s.base = "http://127.0.0.1:" + std::to_string(s.port);
    if (auto error = s.prepare(); !error.empty()) return error;
    s.routes();
    // The thread holds a reference to Impl. Impl lives behind a unique_ptr, so its address does
    // not move while the thread runs.
    s.thread = std::thread([&s] { s.server.listen_after_bind(); });
    while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
}

// Safe to call more than once, from the destructor as well. After a failed start there is no
// thread to join.
void DemoServices::stop() {
    if (!impl_) return;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Creates the launcher's data folder when needed and rewrites its state file. Existing settings
// are kept, and only the service addresses change.
std::string write_demo_state(const std::filesystem::path& data_home, const DemoServices& services,
                             const std::filesystem::path& install_path) {
    std::error_code ec;
    auto folder = data_home / "com.ostrel.launcher";
    std::filesystem::create_directories(folder, ec);
    if (ec) return "cannot create " + folder.string() + ": " + ec.message();
    auto file = folder / "state.json";
    models::LocalState state;
    bool fresh = true;
    // A state file that is missing, unreadable or unparsable counts as fresh and gets the defaults
    // below.
    if (auto text = platform::read_whole_file(file)) {
        if (auto read = models::read_json<models::LocalState>(*text)) {
            state = std::move(*read);
            fresh = false;
        }
    }
    if (fresh) {
        state.settings.install_path = install_path.string();
        state.settings.auto_update = true;
        state.settings.minimize_to_tray = false;
        state.settings.language = "system";
    }
    // These are always overwritten, because the port, and so the base, can change between runs.
    state.settings.api_base_url = services.base_url() + "/api";
    state.settings.r2_public_url = services.base_url() + "/files";
    // The file is written atomically and its error text is returned as it is.
    if (auto written = platform::write_file_atomic(file, models::write_local_state_pretty(state)); !written) {
        return written.error();
    }
    return {};
}

}  // namespace ostrel::demo
