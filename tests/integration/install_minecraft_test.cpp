// The vanilla installation against a local mirror of the game's services.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/install/install.hpp"
#include "platform/crypto.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/command_call.hpp"
#include "support/files.hpp"
#include "support/game_mirror.hpp"
#include "support/invoke.hpp"
#include "support/poll.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::GameMirror;
using test::Reply;

// Integration tests for the install_minecraft command, run against GameMirror, a fake server
// holding a version manifest, a profile, libraries, a client jar, an asset index and asset
// objects, whose URLs a test exports through apply_env or passes as env(). mirror_of builds the
// mirror's options from the real 1.20.1 profile or from synthetic libraries, progress_of decodes
// the progress events and checks their key order, and leftovers lists temporary files left in a
// tree. Tests cover a fresh install and reruns, retries and digest failures, malformed documents,
// removal of stale temporaries, a temporary still owned by a live child process, and names that
// would leave the installation folder.
const std::string kProfile = test::real_fixture_path("vanilla/1.20.1.json");

// A mirror of the real 1.20.1 profile (`fixture`) or of `libraries` synthetic ones, with `assets` objects.
test::MirrorOptions mirror_of(bool fixture, std::size_t libraries, std::size_t assets, std::size_t shared = 1) {
    test::MirrorOptions o;
    if (fixture) o.profile_fixture = kProfile;
    o.synthetic_libraries = libraries;
    o.assets = assets;
    // Passed through unchanged; the fresh-install test asks for 2 and checks that an object shared
    // by several names is downloaded once.
    o.shared_hash_names = shared;
    return o;
}

// One mc-install-progress event, decoded; the defaulted == and the << overload let gtest compare
// whole sequences and print a mismatch as "stage current/total detail".
struct Progress {
    std::string stage;
    std::uint32_t current, total;
    std::string detail;
    bool operator==(const Progress&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Progress& p) {
    return os << p.stage << " " << p.current << "/" << p.total << " " << p.detail;
}

// Fails the test on any event with another name; the key order is checked on the raw payload
// because nlohmann::json objects keep their keys sorted, not in written order.
std::vector<Progress> progress_of(const test::CallOutcome& outcome) {
    std::vector<Progress> out;
    for (const auto& [name, payload] : outcome.events) {
        EXPECT_EQ(name, "mc-install-progress");
        auto j = json::parse(payload);
        out.push_back({j["stage"], j["current"], j["total"], j["detail"]});
        // The keys in their declared order.
        EXPECT_EQ(payload.find("\"stage\""), 1u) << payload;
        EXPECT_LT(payload.find("\"current\""), payload.find("\"total\""));
        EXPECT_LT(payload.find("\"total\""), payload.find("\"detail\""));
    }
    return out;
}

// Temporary files anywhere below `root` (the transfer engine's and the atomic writer's).
std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    // Matches .tmp or .part anywhere in a name, whichever writer left it; a finished install must
    // leave none.
    for (auto& e : fs::recursive_directory_iterator(root)) {
        auto name = e.path().filename().string();
        if (name.find(".tmp") != std::string::npos || name.find(".part") != std::string::npos) out.push_back(name);
    }
    return out;
}

// One temporary folder and shell per test; the 30 and 60 ms pauses are long enough for the failure
// test to measure the gaps between attempts.
class InstallMinecraft : public ::testing::Test {
protected:
    void SetUp() override {
        shell = std::make_shared<platform::HeadlessShell>();
        commands::InstallTuning fast;
        fast.pauses = {std::chrono::milliseconds(30), std::chrono::milliseconds(60)};
        commands::set_install_tuning(shell, fast);
    }
    // Exports this mirror's URLs into the process before every call, so a test using several
    // mirrors reaches the right one.
    test::CallOutcome install(const GameMirror& mirror, const std::string& version = "1.20.1") {
        mirror.apply_env();
        return test::call_command(shell, "install_minecraft", {{"mcVersion", version}, {"installPath", dir.path()}});
    }
    fs::path root() const { return dir.path(); }

    test::TempDir dir;
    std::shared_ptr<platform::HeadlessShell> shell;
};

TEST_F(InstallMinecraft, FreshInstallWritesTheTreeWithEventsInOrder) {
    // The real profile, no synthetic libraries, 150 asset entries and 2 for shared_hash_names.
    GameMirror mirror(mirror_of(true, 0, 150, 2));
    auto outcome = install(mirror);
    ASSERT_EQ(outcome.answer(), "ok null");

    // Every file the mirror expects is present with exactly the served bytes.
    for (const auto& [path, bytes] : mirror.expected_tree()) {
        ASSERT_TRUE(fs::exists(root() / path)) << path;
        EXPECT_EQ(test::read_file((root() / path).string()), bytes) << path;
    }
    // The profile and the index as served, pretty with sorted keys and no final line break.
    EXPECT_EQ(test::read_file((root() / "versions/1.20.1/1.20.1.json").string()), mirror.profile.dump(2));
    EXPECT_EQ(test::read_file((root() / "assets/indexes/5.json").string()), mirror.asset_index.dump(2));
    EXPECT_THAT(leftovers(root()), ::testing::IsEmpty());

    // One request per distinct asset object, however many names share it.
    const auto first_hash = mirror.asset_index["objects"]["minecraft/shared/0"]["hash"].get<std::string>();
    // Objects are requested at /objects/<first two characters of the hash>/<hash>.
    EXPECT_EQ(mirror.server.request_count("/objects/" + first_hash.substr(0, 2) + "/" + first_hash), 1u);

    // n is the number of libraries the mirror expects on disk, m the number of asset index
    // entries.
    const auto n = static_cast<std::uint32_t>(mirror.allowed_libraries());
    const auto m = static_cast<std::uint32_t>(mirror.asset_entries());
    // More than 20 and fewer than the profile lists, so the fixture really exercises the rule
    // filter.
    ASSERT_GT(n, 20u);
    ASSERT_LT(n, mirror.profile["libraries"].size());  // the rules leave some out
    auto events = progress_of(outcome);
    // The fixed head: four client steps, one line per library with detail k/n, a libraries done
    // line, and the index step counted out of 1.
    std::vector<Progress> head{{"client", 0, 3, "fetching_manifest"},
                               {"client", 1, 3, "downloading_profile"},
                               {"client", 2, 3, "downloading_client"},
                               {"client", 3, 3, "ready"}};
    for (std::uint32_t k = 1; k <= n; ++k) head.push_back({"libraries", k, n, std::to_string(k) + "/" + std::to_string(n)});
    head.push_back({"libraries", n, n, "done"});
    head.push_back({"assets", 0, 1, "downloading_index"});
    // The + 2 requires at least one asset count and the final done event after the head.
    ASSERT_GE(events.size(), head.size() + 2);
    EXPECT_EQ(std::vector<Progress>(events.begin(), events.begin() + static_cast<long>(head.size())), head);

    // Assets: throttled counts that only grow, the last one complete, then "done".
    std::vector<Progress> assets(events.begin() + static_cast<long>(head.size()), events.end() - 1);
    ASSERT_FALSE(assets.empty());
    // Fewer than m/2 events, so counts are throttled rather than sent per object; with 150
    // entries, at most 74.
    EXPECT_LT(assets.size(), static_cast<std::size_t>(m) / 2);
    for (std::size_t i = 0; i < assets.size(); ++i) {
        EXPECT_EQ(assets[i].stage, "assets");
        EXPECT_EQ(assets[i].total, m);
        EXPECT_EQ(assets[i].detail, std::to_string(assets[i].current) + "/" + std::to_string(m));
        if (i > 0) {
            // Strictly growing, so no count is reported twice.
            EXPECT_GT(assets[i].current, assets[i - 1].current);
        }
    }
    EXPECT_EQ(assets.back().current, m);
    EXPECT_EQ(events.back(), (Progress{"assets", m, m, "done"}));
}

TEST_F(InstallMinecraft, RerunMakesNoRequestAndSendsThreeEvents) {
    GameMirror mirror(mirror_of(true, 0, 30));
    ASSERT_EQ(install(mirror).answer(), "ok null");
    // After the log is cleared, any request means the rerun went back to the network.
    mirror.server.clear_log();
    auto again = install(mirror);
    ASSERT_EQ(again.answer(), "ok null");
    EXPECT_EQ(mirror.server.total_requests(), 0u);
    // With nothing to do, the client step is reported straight as ready and both queues report
    // done with totals of 0.
    EXPECT_EQ(progress_of(again), (std::vector<Progress>{{"client", 3, 3, "ready"},
                                                         {"libraries", 0, 0, "done"},
                                                         {"assets", 0, 0, "done"}}));

    // A missing jar alone is fetched again, without the manifest.
    fs::remove(root() / "versions/1.20.1/1.20.1.jar");
    auto jar = install(mirror);
    ASSERT_EQ(jar.answer(), "ok null");
    // The run starts at the 2/3 download step instead of 0/3.
    EXPECT_EQ(progress_of(jar).front(), (Progress{"client", 2, 3, "downloading_client"}));
    EXPECT_EQ(mirror.server.request_count("/mc/game/version_manifest_v2.json"), 0u);
}

TEST_F(InstallMinecraft, FailedLibrariesFailTheRunWithTheFirstFailure) {
    GameMirror mirror(mirror_of(true, 0, 5));
    const auto& libs = mirror.profile["libraries"];
    std::vector<std::string> allowed;
    // Library paths come from the expected tree, in its order, with the 10-character "libraries/"
    // prefix cut off.
    for (const auto& [path, bytes] : mirror.expected_tree())
        if (path.starts_with("libraries/")) allowed.push_back(path.substr(10));
    ASSERT_GE(allowed.size(), 3u);
    (void)libs;
    // Three failure kinds on three libraries: a 404 page, a server that always answers 503, and
    // bytes whose digest does not match.
    const std::string gone = "/files/libraries/" + allowed[0];
    const std::string flaky = "/files/libraries/" + allowed[1];
    const std::string corrupt = "/files/libraries/" + allowed[2];
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> flaky_times;
    mirror.server.on(gone, Reply::text("<html>gone</html>", 404));
    // Arrival times are guarded by a mutex because the server's handler may run off the test
    // thread.
    mirror.server.on(flaky, [&](const test::RecordedRequest&) {
        std::lock_guard lock(m);
        flaky_times.push_back(std::chrono::steady_clock::now());
        return Reply::text("busy", 503);
    });
    mirror.server.on(corrupt, Reply::bytes("not the library"));

    auto outcome = install(mirror);
    // The run fails as a whole, and result holds the error of the first failure to finish.
    ASSERT_FALSE(outcome.result.has_value());
    // The 404 is not asked again and finishes first.
    EXPECT_EQ(outcome.result.error(), "HTTP 404 Not Found for url (" + mirror.server.url(gone) + ")");
    EXPECT_EQ(mirror.server.request_count(gone), 1u);
    // Other failures get three attempts with growing pauses.
    ASSERT_EQ(flaky_times.size(), 3u);
    // With pauses of 30 and 60 ms, consecutive attempts must be at least that far apart.
    EXPECT_GE(flaky_times[1] - flaky_times[0], std::chrono::milliseconds(30));
    EXPECT_GE(flaky_times[2] - flaky_times[1], std::chrono::milliseconds(60));
    // The mismatching download is retried like a server error, three requests in all.
    EXPECT_EQ(mirror.server.request_count(corrupt), 3u);
    // Nothing of a failed download is left to pass for installed on the next run.
    for (const auto& p : {allowed[0], allowed[1], allowed[2]}) EXPECT_FALSE(fs::exists(root() / "libraries" / p)) << p;
    // A fourth library is still installed, so the failures do not stop the remaining downloads.
    EXPECT_TRUE(fs::exists(root() / "libraries" / allowed[3]));
    EXPECT_THAT(leftovers(root()), ::testing::IsEmpty());
    // Successes still reported, all of one queue, never the total.
    auto events = progress_of(outcome);
    const auto n = static_cast<std::uint32_t>(allowed.size());
    std::uint32_t last = 0;
    // Each libraries event advances by exactly one; with three failures the count stops at n - 3.
    for (const auto& e : events) {
        if (e.stage != "libraries") continue;
        EXPECT_EQ(e.current, last + 1);
        EXPECT_EQ(e.total, n);
        last = e.current;
    }
    EXPECT_EQ(last, n - 3);
}

TEST_F(InstallMinecraft, DigestMismatchLeavesNoFile) {
    GameMirror mirror(mirror_of(true, 0, 5));
    auto client = mirror.profile["downloads"]["client"];
    // The server path is the client URL minus the server's base URL.
    const std::string path = client["url"].get<std::string>().substr(mirror.server.base_url().size());
    mirror.server.on(path, Reply::bytes("tampered client"));
    auto outcome = install(mirror);
    ASSERT_FALSE(outcome.result.has_value());
    // The message names the destination file and both digests, the second being the SHA-1 of what
    // was served.
    EXPECT_EQ(outcome.result.error(), "Hash mismatch for " + (root() / "versions/1.20.1/1.20.1.jar").string() +
                                          ": expected " + client["sha1"].get<std::string>() + ", got " +
                                          platform::sha1_hex("tampered client"));
    // Three attempts, each rejected for its digest.
    EXPECT_EQ(mirror.server.request_count(path), 3u);
    EXPECT_FALSE(fs::exists(root() / "versions/1.20.1/1.20.1.jar"));
    EXPECT_THAT(leftovers(root()), ::testing::IsEmpty());

    // An asset object whose bytes do not match its name fails the run the same way.
    mirror.server.remove(path);
    // The first object in the index's order; its bytes are replaced with a string that does not
    // hash to its name.
    auto first = mirror.asset_index["objects"].begin().value()["hash"].get<std::string>();
    mirror.server.on("/objects/" + first.substr(0, 2) + "/" + first, Reply::bytes("wrong"));
    auto assets = install(mirror);
    ASSERT_FALSE(assets.result.has_value());
    EXPECT_THAT(assets.result.error(),
                ::testing::StartsWith("Hash mismatch for " +
                                      (root() / "assets/objects" / first.substr(0, 2) / first).string() +
                                      ": expected " + first + ", got "));
    EXPECT_FALSE(fs::exists(root() / "assets/objects" / first.substr(0, 2) / first));
}

TEST_F(InstallMinecraft, DocumentsThatAreNoDocuments) {
    GameMirror mirror(mirror_of(true, 0, 5));
    // Each case overrides one document path with a bad reply and gives the expected error text.
    struct Case {
        const char* what;
        std::string path;
        Reply reply;
        std::string error;
    } cases[] = {
        {"manifest error page", "/mc/game/version_manifest_v2.json", Reply::json(R"({"error":"x"})", 500),
         "HTTP 500 Internal Server Error"},
        {"manifest without versions", "/mc/game/version_manifest_v2.json", Reply::json(R"({"versions":{}})"),
         "Invalid manifest format"},
        {"manifest not JSON", "/mc/game/version_manifest_v2.json", Reply::text("<html>"),
         "expected value at line 1 column 1"},
        {"profile error page", "/files/versions/1.20.1.json", Reply::text("nope", 403), "HTTP 403 Forbidden"},
        {"index that is not the one named", "/files/indexes/5.json", Reply::json(R"({"objects":{}})"),
         "Hash mismatch for " + mirror.profile["assetIndex"]["url"].get<std::string>() + ": expected " +
             mirror.profile["assetIndex"]["sha1"].get<std::string>() + ", got " + platform::sha1_hex(R"({"objects":{}})")},
    };
    // A fresh folder per case keeps earlier files from deciding it; the override is removed after
    // the call so the next case sees the normal mirror.
    for (auto& c : cases) {
        test::TempDir fresh;
        mirror.server.on(c.path, c.reply);
        // This loop calls call_command directly to use its own folder, so it exports the URLs
        // itself.
        mirror.apply_env();
        auto outcome = test::call_command(shell, "install_minecraft", {{"mcVersion", "1.20.1"}, {"installPath", fresh.path()}});
        mirror.server.remove(c.path);
        EXPECT_EQ(outcome.answer(), "err " + c.error) << c.what;
        // The condition limits the profile check to the manifest cases; the index check below
        // applies to every case.
        EXPECT_FALSE(fs::exists(fs::path(fresh.path()) / "versions/1.20.1/1.20.1.json") && c.path.find("manifest") != std::string::npos) << c.what;
        // The index whose digest does not match is not kept, and its error names the URL instead
        // of a file path.
        EXPECT_FALSE(fs::exists(fs::path(fresh.path()) / "assets/indexes/5.json")) << c.what;
    }

    // An unknown version is asked for in root() and stops after the first step.
    auto missing = install(mirror, "9.9");
    EXPECT_EQ(missing.answer(), "err MC version 9.9 not found in manifest");
    EXPECT_EQ(progress_of(missing), (std::vector<Progress>{{"client", 0, 3, "fetching_manifest"}}));
    // The failed lookup leaves versions/9.9 as an empty folder and nothing else under versions/.
    EXPECT_EQ(test::names_in(root() / "versions"), (std::vector<std::string>{"9.9"}));
    EXPECT_TRUE(test::names_in(root() / "versions/9.9").empty());
}

TEST_F(InstallMinecraft, StaleTemporariesGoWhenTheFolderIsInstalledAgain) {
    // A synthetic profile with 2 libraries and 3 asset entries, installed once so every
    // destination folder exists.
    GameMirror mirror(mirror_of(false, 2, 3));
    ASSERT_EQ(install(mirror).answer(), "ok null");
    // What a killed run leaves: the transfer engine's temporaries beside their destinations.
    const std::string stale = ".ostrel-0123456789abcdef.part";
    std::vector<fs::path> left;
    // A stale temporary beside every expected file, plus ones in .temp and in the version folder.
    for (const auto& [path, bytes] : mirror.expected_tree()) left.push_back((root() / path).parent_path() / stale);
    left.push_back(root() / ".temp" / stale);
    left.push_back(root() / "versions/1.20.1" / stale);
    for (const auto& p : left) test::write_file(p.string(), "half a file");
    // And a Java runtime's unpacking that was cut short.
    left.push_back(root() / "jdk" / stale);
    // The temporary here is a directory holding a file, and it must be removed as a whole.
    test::write_file((root() / "jdk" / stale / "jdk-17/bin/java").string(), "half a runtime");
    // Names that are not the engine's stay, and so does everything outside the installation's folders.
    const fs::path others[] = {root() / "libraries/.ostrel-notours.part", root() / "libraries/keep.part",
                               root() / stale, root() / "mods" / stale};
    // These cover a name with the prefix but not the engine's form, a plain .part name, and the
    // engine's form at the folder's top level and inside mods/.
    for (const auto& p : others) test::write_file(p.string(), "someone else's");

    // The second install is what removes the stale temporaries.
    ASSERT_EQ(install(mirror).answer(), "ok null");
    for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
}

// Two processes on one installation folder: a temporary file that a live download is writing is
// never taken; once its writer is killed, the next installation of the folder clears it.
TEST(InstallTemporaries, ALiveWritersFileStaysAKilledOnesGoes) {
    test::TempDir dir;
    // The reply promises 100000 bytes, sends 3000 and then holds the connection, so the library
    // download stays in progress.
    test::HostileServer held({{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(3000, 'x')}},
                             test::HostileServer::End::Hold);
    test::FakeHttpServer meta;
    // Two loader versions: held downloads one library from that server, none has no libraries and
    // only writes its profile.
    meta.on("/meta/v2/versions/loader/1.20.1/held/profile/json",
            Reply::json(json{{"id", "fabric-held"}, {"libraries", {{{"name", "org.example:held:1.0"}, {"url", held.url("/")}}}}}
                            .dump()));
    meta.on("/meta/v2/versions/loader/1.20.1/none/profile/json",
            Reply::json(json{{"id", "fabric-none"}, {"libraries", json::array()}}.dump()));
    // A new file's body is otherwise written without a name, which a kill leaves nothing of;
    // named temporaries are what file systems without unnamed files leave behind.
    const std::map<std::string, std::string> env{{"OSTREL_FABRIC_META_URL", meta.url("/meta")},
                                                 {"OSTREL_TRANSFER_NAMED_TEMPORARIES", "1"}};
    auto fabric = [&](const char* loader) {
        return json{{"mcVersion", "1.20.1"}, {"loaderVersion", loader}, {"installPath", dir.path()}}.dump();
    };
    const fs::path folder = fs::path(dir.path()) / "libraries/org/example/held/1.0";
    // Lists names starting with .ostrel- in the library's folder; the error_code form yields an
    // empty list instead of throwing while the folder does not exist yet.
    auto temporaries = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().starts_with(".ostrel-")) out.push_back(e.path().filename().string());
        return out;
    };

    // Runs in the background as a child process; eventually polls until its temporary appears, so
    // the download is known to be mid-write.
    test::InvokeChild writer({"install_fabric", fabric("held")}, {.env = env, .file_size_limit = {}});
    ASSERT_TRUE(test::eventually([&] { return !temporaries().empty(); }));
    const auto live = temporaries();

    // A second installation of the same folder finishes and leaves the live writer's file as it
    // was.
    auto other = test::run_invoke({"install_fabric", fabric("none")}, env);
    EXPECT_EQ(other.lines.back(), "ok null") << other.out;
    EXPECT_EQ(temporaries(), live);

    writer.kill(SIGKILL);
    // 128 + SIGKILL (9) = 137 is the exit code expected of a process killed by that signal.
    EXPECT_EQ(writer.wait().exit_code, 128 + SIGKILL);
    EXPECT_EQ(temporaries(), live);  // nothing clears up after a kill by itself

    // Only the next installation of the folder removes the dead writer's file.
    auto next = test::run_invoke({"install_fabric", fabric("none")}, env);
    EXPECT_EQ(next.lines.back(), "ok null") << next.out;
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(InstallMinecraft, UnsafeNamesFailBeforeAnythingIsWritten) {
    // Each name holds a separator, a parent reference or a drive-style colon, or is empty; all are
    // refused before any request or folder.
    for (const char* version : {"..", "a/b", "a\\b", "c:d", ""}) {
        GameMirror mirror(mirror_of(false, 0, 1));
        auto outcome = install(mirror, version);
        ASSERT_FALSE(outcome.result.has_value()) << version;
        EXPECT_EQ(outcome.result.error(), "Unsafe version id: \"" + std::string(version) + "\"");
        EXPECT_EQ(mirror.server.total_requests(), 0u);
        EXPECT_FALSE(fs::exists(root() / "versions"));
    }

    // The bad path is in the served profile, so it is found only after the profile is fetched, yet
    // still before libraries/ exists.
    GameMirror mirror(mirror_of(false, 2, 3));
    auto bad = mirror.profile;
    bad["libraries"][1]["downloads"]["artifact"]["path"] = "../../outside.jar";
    // mirror.files overrides what the mirror serves at that path.
    mirror.files["/files/versions/1.20.1.json"] = bad.dump();
    auto lib = install(mirror);
    EXPECT_EQ(lib.answer(), "err Unsafe library path: \"../../outside.jar\"");
    EXPECT_FALSE(fs::exists(root() / "libraries"));
    EXPECT_FALSE(fs::exists(root() / "outside.jar"));

    // A separate folder and mirror so the index check starts clean; the URLs are exported by hand
    // because this call bypasses install().
    test::TempDir other;
    GameMirror index_mirror(mirror_of(false, 0, 3));
    auto p = index_mirror.profile;
    // The index id names a file under assets/indexes, so ../5 would step out of that folder;
    // assets/ must not even be created.
    p["assetIndex"]["id"] = "../5";
    index_mirror.files["/files/versions/1.20.1.json"] = p.dump();
    index_mirror.apply_env();
    auto idx = test::call_command(shell, "install_minecraft", {{"mcVersion", "1.20.1"}, {"installPath", other.path()}});
    EXPECT_EQ(idx.answer(), "err Unsafe asset index id: \"../5\"");
    EXPECT_FALSE(fs::exists(fs::path(other.path()) / "assets"));
}

TEST(InstallMinecraftInvoke, RunsThroughOstrelInvoke) {
    test::TempDir dir;
    GameMirror mirror(mirror_of(false, 3, 4));
    // env() hands the child the mirror's URLs instead of exporting them into this process.
    auto out = test::run_invoke({"install_minecraft", json{{"mcVersion", "1.20.1"}, {"installPath", dir.path()}}.dump()},
                                mirror.env());
    ASSERT_EQ(out.exit_code, 0) << out.out;
    // The child prints each event as a line: the word event, the event name, then the compact JSON
    // payload with keys in declared order.
    EXPECT_EQ(out.lines.front(),
              R"(event mc-install-progress {"stage":"client","current":0,"total":3,"detail":"fetching_manifest"})");
    EXPECT_EQ(out.lines.back(), "ok null");
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "versions/1.20.1/1.20.1.jar"));
}


// A library path with the class path's separator would stand on the class path as two entries
// ("ab:/elsewhere/evil.jar" brings in /elsewhere/evil.jar), and one with a NUL names another
// file than it says; both are refused before anything is written, the error showing the path
// with a NUL escaped.
TEST_F(InstallMinecraft, LibraryPathsThatWouldSplitOrCutAreRefused) {
    // A separate folder that the split path points into; it must stay empty.
    test::TempDir outside;
    const std::string split = "ab:" + outside.path() + "/evil.jar";
    // The NUL case needs the explicit length 22 (17 characters, the NUL, then .txt), since
    // building it from the literal alone would stop at the NUL.
    struct Case {
        std::string path, error;
    } cases[] = {
        {split, "err Unsafe library path: \"" + split + "\" (\":\" separates class path entries)"},
        {std::string("org/example/a.jar\0.txt", 22), "err Unsafe library path: \"org/example/a.jar\\u0000.txt\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Deletes the whole installation folder so each case starts from nothing.
        fs::remove_all(root());
        GameMirror mirror(mirror_of(false, 2, 1));
        auto profile = mirror.profile;
        // The second library's path is replaced in the profile the mirror serves.
        profile["libraries"][1]["downloads"]["artifact"]["path"] = c.path;
        mirror.files["/files/versions/1.20.1.json"] = profile.dump();
        EXPECT_EQ(install(mirror).answer(), c.error);
        EXPECT_FALSE(fs::exists(root() / "libraries"));
        EXPECT_TRUE(test::names_in(outside.path()).empty());
    }
}

}  // namespace
}  // namespace ostrel
