// The demo services answer the launcher's real commands: the catalogue, the file store, the
// failure switch, and the whole native road of a play (sign-in chain, Java, game and Fabric
// installation, sync, launch of the tiny game).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "demo_services.hpp"
#include "support/invoke.hpp"
#include "support/poll.hpp"

namespace {

using nlohmann::json;
using ostrel::demo::DemoOptions;
using ostrel::demo::DemoServices;
using ostrel::test::run_invoke;
using ostrel::test::TempDir;

// Fixture that starts one demo service instance per test and gathers the environment that points
// every command run through run_invoke at it, so each test talks only to its own instance.
class DemoServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        DemoOptions options;
        options.files = OSTREL_DEMO_FILES;
        options.assets = OSTREL_DEMO_ASSETS;
        services = std::make_unique<DemoServices>(options);
        // start() returns an empty string on success and an error text otherwise, as the port test
        // shows; the assertion stops SetUp so no test runs against a service that never listened.
        ASSERT_EQ(services->start(), "");
        // The services' own variables are copied first, so the two set just after override any
        // variable of the same name.
        for (const auto& [name, value] : services->environment()) env[name] = value;
        // XDG_DATA_HOME points at the fixture's temporary folder, so whatever the launcher writes
        // under its data home lands there and not in the user's home.
        env["XDG_DATA_HOME"] = data.path();
        env["OSTREL_DEMO_GAME_SECONDS"] = "0.3";
        // The API base and file store URLs are read back from the environment the services
        // published, so tests pass the same addresses the commands will see.
        api = env["OSTREL_DEMO_API_BASE"];
        store = env["OSTREL_DEMO_FILE_STORE"];
    }

    // One command through the real dispatcher; the answer's JSON, or the error text in `error`.
    json call(const std::string& name, const json& args, std::string* error = nullptr,
              std::vector<std::string>* events = nullptr) {
        // Each call runs a fresh process with the fixture environment; its output lines are tagged
        // "ok ", "err " or "event " and sorted by that prefix below.
        auto out = run_invoke({name, args.dump()}, env);
        json result;
        for (const auto& line : out.lines) {
            // The result stays null when the command failed, so callers that care pass `error` and
            // check it; if several ok lines came, the last one wins.
            if (line.starts_with("ok ")) result = json::parse(line.substr(3));
            // `error` and `events` are optional; when they are null, err and event lines are
            // dropped.
            if (line.starts_with("err ") && error) *error = line.substr(4);
            if (line.starts_with("event ") && events) events->push_back(line.substr(6));
        }
        return result;
    }

    // Whether the program does not know the command.
    bool missing(const std::string& name) {
        // The lookup needs some arguments, so an empty JSON object is sent; the check searches the
        // raw output for the dispatcher's unknown-command text instead of parsing lines.
        auto out = run_invoke({name, "{}"}, env);
        return out.out.find("Command " + name + " not found") != std::string::npos;
    }

    std::unique_ptr<DemoServices> services;
    TempDir data;
    std::map<std::string, std::string> env;
    std::string api, store;
};

// Catalogue commands with a zh-TW language must return the localized group name and leave the
// draft group out.
TEST_F(DemoServicesTest, CatalogueReadsThroughTheContentCommandsAndItsPicturesAreServed) {
    std::string error;
    auto games = call("fetch_games", {{"apiBase", api}, {"lang", "zh-TW"}, {"r2PublicUrl", store}}, &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(games.size(), 2u);  // the draft group is not published
    EXPECT_EQ(games[0]["id"], "sky-islands");
    EXPECT_EQ(games[0]["name"], "天空群島");
    EXPECT_EQ(games[1]["requires_whitelist"], true);

    // The file store serves each picture by its name, open to the page's origin.
    httplib::Client client("127.0.0.1", services->port());
    for (const auto& g : games) {
        for (const char* key : {"cover_image_url", "hero_image_url"}) {
            auto url = g[key].get<std::string>();
            ASSERT_TRUE(url.starts_with(store + "/")) << url;
            // Each picture URL starts with the store base; cutting off base_url() leaves the
            // server-relative path, which the local client requests directly.
            auto res = client.Get(url.substr(services->base_url().size()));
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200);
            EXPECT_EQ(res->get_header_value("Content-Type"), "image/svg+xml");
            EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
        }
    }

    auto modes = call("fetch_launch_modes", {{"apiBase", api}, {"gameId", "fabric-frontier"}, {"lang", "en"}, {"r2PublicUrl", store}});
    ASSERT_EQ(modes.size(), 2u);
    // The first launch mode's id is used as the tag id, so the versions fetched are the ones
    // offered for that mode.
    auto versions = call("fetch_versions", {{"apiBase", api}, {"tagId", modes[0]["id"]}});
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0]["minecraft_config"]["loader"], "fabric");
    // A numeric tag id selects a second tag with two versions, where only the second is marked
    // latest and uses the vanilla loader.
    auto vanilla = call("fetch_versions", {{"apiBase", api}, {"tagId", 11}});
    ASSERT_EQ(vanilla.size(), 2u);
    EXPECT_EQ(vanilla[1]["is_latest"], true);
    EXPECT_EQ(vanilla[1]["minecraft_config"]["loader"], "vanilla");

    EXPECT_EQ(call("fetch_announcements", {{"apiBase", api}, {"lang", "ja"}, {"r2PublicUrl", store}}).size(), 2u);
    EXPECT_EQ(call("fetch_notifications", {{"apiBase", api}, {"lang", "ko"}, {"r2PublicUrl", store}}).size(), 2u);
    auto update = call("fetch_launcher_version", {{"apiBase", api}, {"r2PublicUrl", store}});
    // The update's download link must point into the demo file store, so a launcher update is also
    // served locally.
    EXPECT_TRUE(update["platforms"][0]["download_url"].get<std::string>().starts_with(store));
}

TEST_F(DemoServicesTest, ANamedRequestFailsAsOftenAsAskedAndThenWorks) {
    TempDir games;
    json args{{"apiBase", api}, {"gameId", "sky-islands"}, {"versionId", "101"}, {"installPath", games.path() + "/sky"}};
    // Arms exactly one failure on the manifest route; the broken answer reaches sync_files as an
    // undecodable body.
    services->fail("/api/versions/101/manifest", 1);
    std::string error;
    call("sync_files", args, &error);
    EXPECT_EQ(error, "error decoding response body");

    error.clear();
    auto result = call("sync_files", args, &error);
    EXPECT_EQ(error, "");
    // On the retry the install folder is still empty, so all three listed files are downloaded and
    // nothing is deleted or skipped.
    EXPECT_EQ(result, json({{"downloaded", 3}, {"deleted", 0}, {"skipped", 0}}));
    EXPECT_TRUE(std::filesystem::exists(games.path() + "/sky/config/ostrel-demo.properties"));
    // A count of 2 shows that the failed attempt reached the server and was answered there, not
    // refused earlier.
    EXPECT_EQ(services->request_count("/api/versions/101/manifest"), 2);

    // The same switch over HTTP, as a test driving the window uses it.
    httplib::Client client("127.0.0.1", services->port());
    // The text/plain body is "<path> <count>", which arms two failures on /api/groups; a body that
    // cannot be read that way gets status 400 below.
    auto armed = client.Post("/demo/fail", "/api/groups 2", "text/plain");
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->status, 200);
    // Both armed failures are used up in order, and the third call then succeeds.
    for (int i = 0; i < 2; ++i) {
        error.clear();
        call("fetch_games", {{"apiBase", api}, {"lang", "en"}, {"r2PublicUrl", store}}, &error);
        EXPECT_EQ(error, "error decoding response body");
    }
    error.clear();
    call("fetch_games", {{"apiBase", api}, {"lang", "en"}, {"r2PublicUrl", store}}, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(client.Post("/demo/fail", "nonsense", "text/plain")->status, 400);
}

TEST_F(DemoServicesTest, ASecondCopyOnTheSamePortIsRefused) {
    DemoOptions options;
    options.files = OSTREL_DEMO_FILES;
    options.assets = OSTREL_DEMO_ASSETS;
    options.port = services->port();
    DemoServices second(options);
    // The second copy must refuse to start with a message naming the address and the port, instead
    // of sharing the port.
    EXPECT_EQ(second.start(), "cannot listen on 127.0.0.1:" + std::to_string(services->port()) +
                                  ": the port is already in use (is the demo running already?)");
    // Every request still reaches the first copy.
    for (int i = 0; i < 8; ++i) call("fetch_games", {{"apiBase", api}, {"lang", "en"}, {"r2PublicUrl", store}});
    // Eight requests counted on the first copy show that none went to the refused second copy.
    EXPECT_EQ(services->request_count("/api/groups"), 8);
}

TEST_F(DemoServicesTest, TheWholeNativeRoadPlaysTheDemoGame) {
    // Each command is checked for registration first, so a missing one fails with its name rather
    // than as a null result further on.
    for (const char* name : {"validate_token", "fetch_player_head", "ms_auth_exchange", "ensure_java", "install_minecraft",
                             "install_fabric", "launch_minecraft"}) {
        ASSERT_FALSE(missing(name)) << name << " is not registered";
    }
    std::string error;
    // Sign-in chain: exchange a code, validate the issued token, refresh it, then fetch the
    // player's head; the refreshed identity is what the launch uses.
    auto auth = call("ms_auth_exchange", {{"code", "demo-code-1"}}, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(auth["username"], "DemoPlayer");
    EXPECT_EQ(call("validate_token", {{"accessToken", auth["access_token"]}})["valid"], true);
    // A token the services never issued must come back as not valid rather than as an error.
    EXPECT_EQ(call("validate_token", {{"accessToken", "stale"}})["valid"], false);
    auto refreshed = call("ms_auth_refresh", {{"refreshToken", auth["refresh_token"]}}, &error);
    ASSERT_EQ(error, "");
    auto head = call("fetch_player_head", {{"uuid", auth["uuid"]}}, &error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(head.get<std::string>().starts_with("data:image/png;base64,"));

    TempDir games;
    const std::string folder = games.path() + "/fabric-frontier";
    std::vector<std::string> events;
    // Events from the Java, game and Fabric installs gather in one list; sync_files is called
    // without it, so its events are not collected.
    auto java = call("ensure_java", {{"javaMajor", 17}, {"installPath", folder}}, &error, &events);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(std::filesystem::exists(java.get<std::string>()));
    call("install_minecraft", {{"mcVersion", "1.20.1"}, {"installPath", folder}}, &error, &events);
    ASSERT_EQ(error, "");
    EXPECT_FALSE(std::filesystem::exists(folder + "/libraries/ca/weblite"));  // a macOS-only library
    call("install_fabric", {{"mcVersion", "1.20.1"}, {"loaderVersion", "0.15.11"}, {"installPath", folder}}, &error, &events);
    ASSERT_EQ(error, "");
    call("sync_files", {{"apiBase", api}, {"gameId", "fabric-frontier"}, {"versionId", "201"}, {"installPath", folder}}, &error);
    ASSERT_EQ(error, "");
    // Only the presence of install events is checked, not their names or payloads.
    EXPECT_FALSE(events.empty());

    // The launch answer is the child's process id; the server list is passed as a JSON string
    // inside the arguments.
    auto pid = call("launch_minecraft",
                    {{"gameId", "fabric-frontier"}, {"mcVersion", "1.20.1"}, {"loader", "fabric"}, {"loaderVersion", "0.15.11"},
                     {"javaPath", java}, {"installPath", folder}, {"playerName", "DemoPlayer"}, {"playerUuid", refreshed["uuid"]},
                     {"accessToken", refreshed["access_token"]}, {"ramMb", 512},
                     {"serverListJson", R"([{"name":"Ostrel Demo","address":"127.0.0.1:25565"}])"}, {"launcherLang", "en"}},
                    &error);
    ASSERT_EQ(error, "") << "launch";
    ASSERT_TRUE(pid.is_number_unsigned());
    // The game notes its start in the game folder, then exits by itself.
    auto run_file = folder + "/ostrel-demo-run.txt";
    // Polls every 50 ms for up to a minute; the result is not asserted, so a game that never wrote
    // the file shows up in the checks on its contents below.
    ostrel::test::eventually([&] { return std::filesystem::exists(run_file); }, std::chrono::seconds(60), std::chrono::milliseconds(50));
    auto line = ostrel::test::read_file(run_file);
    // The run file's line starts with the loader name and carries the player name passed at
    // launch.
    EXPECT_TRUE(line.starts_with("fabric ")) << line;
    EXPECT_NE(line.find("--username DemoPlayer"), std::string::npos) << line;
}

}  // namespace
