// Forge and Fabric installations against local repositories.
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/install/install.hpp"
#include "platform/crypto.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/archives.hpp"
#include "support/command_call.hpp"
#include "support/fake_http_server.hpp"
#include "support/files.hpp"
#include "support/game_mirror.hpp"
#include "support/invoke.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Reply;

// Integration tests for the install_forge and install_fabric commands, run against a fake HTTP
// server that answers for every repository the commands read. Loaders starts the server, points
// each repository's environment variable at one of its paths and shortens the pauses between
// attempts; ForgeInstall rewrites a fixture profile so its libraries are served locally and packs
// it into an installer zip. Most tests call the command in process through the headless shell,
// while some run it as a child process with the same environment and read its printed lines, exit
// code and peak memory. The checks cover progress lines, written files, reruns and the exact error
// text of each failure.
json fixture(const std::string& relative) { return json::parse(test::real_fixture(relative)); }

// Turns the events a command call recorded into the text lines the tests compare, such as "forge
// 0/4 downloading_installer".
std::vector<std::string> progress_lines(const test::CallOutcome& outcome) { return test::progress_lines(outcome.events); }

// Shared base: one fake server, one temporary installation folder and one headless shell per test,
// with the repository URLs exported before any command runs.
class Loaders : public ::testing::Test {
protected:
    void SetUp() override {
        shell = std::make_shared<platform::HeadlessShell>();
        commands::InstallTuning fast;
        // Short pauses between attempts keep retried downloads from slowing the suite; the
        // flaky-repository test still counts three attempts at one URL.
        fast.pauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(20)};
        commands::set_install_tuning(shell, fast);
        // Each repository gets its own server prefix, so a request count or a served path shows
        // which repository a download came from.
        env = {{"OSTREL_FORGE_MAVEN_URL", server.url("/forge/")},
               {"OSTREL_MAVEN_CENTRAL_URL", server.url("/central/maven2/")},
               {"OSTREL_FABRIC_META_URL", server.url("/meta")},
               {"OSTREL_FABRIC_MAVEN_URL", server.url("/fabric-default/")}};
        // Overwriting (third argument 1) matters: FabricFailures points the meta URL at a refused
        // port, and every later test must get the server's URL back here.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    }
    // Serves `bytes` at `path` and answers the path's URL.
    std::string serve(const std::string& path, std::string bytes) {
        server.on(path, Reply::bytes(std::move(bytes)));
        return server.url(path);
    }
    fs::path root() const { return dir->path(); }

    test::FakeHttpServer server;
    // Held through a pointer so a table-driven test can swap in a fresh folder per case; root()
    // and install() always follow the current one.
    std::unique_ptr<test::TempDir> dir = std::make_unique<test::TempDir>();
    std::shared_ptr<platform::HeadlessShell> shell;
    // Kept so child-process runs through run_invoke get the same repository URLs as in-process
    // calls.
    std::map<std::string, std::string> env;
};

// A Forge installer laid out like the real ones: the version file and the universal jar under maven/.
class ForgeInstall : public Loaders {
protected:
    const std::string full = "1.20.1-47.2.0";
    // Served under /forge/, which SetUp exported as the Forge repository, at the path the command
    // requests for mcVersion 1.20.1 and forgeVersion 47.2.0.
    const std::string installer_path = "/forge/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
    // Relative to a repository root: it sits under maven/ inside the installer and is expected
    // under libraries/ once installed.
    const std::string universal = "net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-universal.jar";

    // Builds a profile that exercises each way a library can be located, then publishes it as the
    // installer.
    void SetUp() override {
        Loaders::SetUp();
        version = fixture("forge/1.20.1-forge-47.2.0.version.json");
        std::size_t seed = 1;
        // Each fixture library gets its own 300 filler bytes (seeds 1, 2, ...), with sha1 and url
        // rewritten to match what the server returns; the recorded paths become the expected
        // progress details, in profile order.
        for (auto& lib : version["libraries"]) {
            auto& art = lib["downloads"]["artifact"];
            std::string bytes = test::filler(seed++, 300);
            art["sha1"] = platform::sha1_hex(bytes);
            art["url"] = serve("/forge/" + art["path"].get<std::string>(), bytes);
            artifact_paths.push_back(art["path"]);
        }
        // Given only by coordinate and repository URL: org.example:own:1.0 resolves to
        // org/example/own/1.0/own-1.0.jar under /own/.
        version["libraries"].push_back({{"name", "org.example:own:1.0"}, {"url", server.url("/own/")}});
        serve("/own/org/example/own/1.0/own-1.0.jar", "own");
        // A fourth coordinate part becomes a classifier suffix (moved-2.0-natives.jar); its
        // repository answers an HTML 404, so the download has to move on to Maven Central.
        version["libraries"].push_back({{"name", "org.example:moved:2.0:natives"}, {"url", server.url("/own/")}});
        server.on("/own/org/example/moved/2.0/moved-2.0-natives.jar", Reply::text("<html>404</html>", 404));
        serve("/central/maven2/org/example/moved/2.0/moved-2.0-natives.jar", "from central");
        // No url, so the library has to come from the Forge repository root under /forge/.
        version["libraries"].push_back({{"name", "org.example:default:3.0"}});
        serve("/forge/org/example/default/3.0/default-3.0.jar", "default repo");
        // A name without colons still gets a progress line but no file, and the next entry, with
        // neither name nor downloads, gets neither; both still count toward the library total.
        version["libraries"].push_back({{"name", "nocolon"}});
        version["libraries"].push_back({{"comment", "neither form"}});
        // Published after every edit, so the zip carries the final profile and the written file
        // can be compared with version.dump(2).
        publish(version);
    }
    void publish(const json& v, bool with_universal = true) {
        // install_profile.json is only a placeholder; version.json is stored deflated, so the
        // command has to inflate it rather than read a stored entry.
        std::vector<test::ArchiveItem> items{{"install_profile.json", "{}"},
                                             {"version.json", v.dump(), 0644, test::ArchiveItem::Kind::File,
                                              test::kZipDeflate}};
        // Leaving the universal jar out lets a test show that an install succeeds without one.
        if (with_universal) items.push_back({"maven/" + universal, "universal bytes"});
        // Serving the same path again replaces the installer, which lets tests publish a changed
        // profile after SetUp.
        serve(installer_path, test::make_zip(items));
    }
    test::CallOutcome install() {
        return test::call_command(shell, "install_forge",
                                  {{"mcVersion", "1.20.1"}, {"forgeVersion", "47.2.0"}, {"installPath", dir->path()}});
    }

    json version;
    std::vector<std::string> artifact_paths;
};

TEST_F(ForgeInstall, InstallsProfileLibrariesAndUniversalJar) {
    auto outcome = install();
    ASSERT_EQ(outcome.answer(), "ok null");
    // n counts every library entry, the two without a usable name included, and is the denominator
    // of each per-library line; the top-level steps keep their own x/4 counter.
    const std::size_t n = version["libraries"].size();
    std::vector<std::string> expected{"forge 0/4 downloading_installer", "forge 1/4 extracting",
                                      "forge 2/4 downloading_libraries"};
    // Fixture libraries are numbered 1..a in profile order, so the appended entries are a+1..a+4,
    // and the unnamed one at a+5 = n reports nothing.
    for (std::size_t k = 0; k < artifact_paths.size(); ++k)
        expected.push_back("forge " + std::to_string(k + 1) + "/" + std::to_string(n) + " " + artifact_paths[k]);
    const std::size_t a = artifact_paths.size();
    auto at = [&](std::size_t k) { return std::to_string(k) + "/" + std::to_string(n) + " "; };
    expected.push_back("forge " + at(a + 1) + "org/example/own/1.0/own-1.0.jar");
    expected.push_back("forge " + at(a + 2) + "org/example/moved/2.0/moved-2.0-natives.jar");
    expected.push_back("forge " + at(a + 3) + "org/example/default/3.0/default-3.0.jar");
    expected.push_back("forge " + at(a + 4) + "nocolon");
    expected.push_back("forge 3/4 extracting");
    expected.push_back("forge 4/4 installed");
    EXPECT_EQ(progress_lines(outcome), expected);

    const fs::path lib = root() / "libraries";
    // The written profile is the served one re-serialized with two-space indents, rewritten
    // digests and URLs included.
    EXPECT_EQ(test::read_file((root() / "versions/1.20.1-forge-47.2.0/1.20.1-forge-47.2.0.json").string()), version.dump(2));
    for (const auto& p : artifact_paths) EXPECT_TRUE(fs::exists(lib / p)) << p;
    EXPECT_EQ(test::read_file((lib / "org/example/own/1.0/own-1.0.jar").string()), "own");
    // A library its repository does not have comes from Maven Central; the error page is not kept.
    EXPECT_EQ(test::read_file((lib / "org/example/moved/2.0/moved-2.0-natives.jar").string()), "from central");
    EXPECT_EQ(test::read_file((lib / "org/example/default/3.0/default-3.0.jar").string()), "default repo");
    EXPECT_EQ(test::read_file((lib / universal).string()), "universal bytes");
    EXPECT_FALSE(fs::exists(lib / "nocolon"));
    // The temporary folder remains but the downloaded installer is deleted after a successful
    // install.
    EXPECT_TRUE(fs::exists(root() / ".temp"));
    EXPECT_FALSE(fs::exists(root() / ".temp/forge-1.20.1-47.2.0-installer.jar"));

    // A rerun fetches the installer again and no library.
    server.clear_log();
    auto again = install();
    ASSERT_EQ(again.answer(), "ok null");
    // Libraries already on disk are skipped without a line; only nocolon, which never leaves a
    // file, is reported again.
    EXPECT_EQ(progress_lines(again),
              (std::vector<std::string>{"forge 0/4 downloading_installer", "forge 1/4 extracting",
                                        "forge 2/4 downloading_libraries", "forge " + at(a + 4) + "nocolon",
                                        "forge 3/4 extracting", "forge 4/4 installed"}));
    // clear_log reset the counts, so 1 means the rerun downloaded the installer once more instead
    // of reusing it from .temp.
    EXPECT_EQ(server.request_count(installer_path), 1u);
}

TEST_F(ForgeInstall, FlakyRepositoryIsRetriedThenMavenCentralIsAsked) {
    // Replaces the whole list with one library whose repository keeps answering 503.
    version["libraries"] = json::array({{{"name", "org.example:flaky:1.0"}, {"url", server.url("/own/")}}});
    server.on("/own/org/example/flaky/1.0/flaky-1.0.jar", Reply::text("busy", 503));
    serve("/central/maven2/org/example/flaky/1.0/flaky-1.0.jar", "central copy");
    // Published without the universal jar, so the last check shows nothing is written for it when
    // the installer lacks one.
    publish(version, false);
    ASSERT_EQ(install().answer(), "ok null");
    // Three requests, the first attempt and two more after the 10 and 20 ms pauses, before the
    // Central copy is taken.
    EXPECT_EQ(server.request_count("/own/org/example/flaky/1.0/flaky-1.0.jar"), 3u);
    EXPECT_EQ(test::read_file((root() / "libraries/org/example/flaky/1.0/flaky-1.0.jar").string()), "central copy");
    EXPECT_FALSE(fs::exists(root() / "libraries" / universal));
}

TEST_F(ForgeInstall, FailuresNameTheirStep) {
    // Each case arranges one broken installer and gives the exact error and whether a profile file
    // should exist when the command stops.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string error;
        bool profile_written;
    } cases[] = {
        {"installer missing", [&] { server.on(installer_path, Reply::text("missing", 404)); },
         "HTTP 404 Not Found for url (" + server.url(installer_path) + ")", false},
        {"not a zip", [&] { serve(installer_path, "plain bytes"); },
         "Failed to open installer zip: Unrecognized archive format", false},
        {"no version.json", [&] { serve(installer_path, test::make_zip({{"other.txt", "x"}})); },
         "Missing version.json in installer: specified file not found in archive", false},
        {"broken version.json", [&] { serve(installer_path, test::make_zip({{"version.json", "{"}})); },
         "Invalid version.json: EOF while parsing an object at line 1 column 1", false},
        {"no id", [&] { serve(installer_path, test::make_zip({{"version.json", R"({"libraries":[]})"}})); },
         "Missing Forge version id", false},
        {"unsafe id", [&] { serve(installer_path, test::make_zip({{"version.json", R"({"id":"..","libraries":[]})"}})); },
         "Unsafe version id: \"..\"", false},
        {"no libraries", [&] { serve(installer_path, test::make_zip({{"version.json", R"({"id":"f"})"}})); },
         "Missing Forge libraries", true},
        {"unsafe library path",
         [&] {
             serve(installer_path,
                   test::make_zip({{"version.json",
                                    R"({"id":"f","libraries":[{"downloads":{"artifact":{"path":"/etc/x.jar","url":"http://127.0.0.1:1/x"}}}]})"}}));
         },
         "Unsafe library path: \"/etc/x.jar\"", true},
        {"library path holding the class path's separator",
         [&] {
             serve(installer_path,
                   test::make_zip({{"version.json",
                                    R"({"id":"f","libraries":[{"downloads":{"artifact":{"path":"ab:/tmp/evil.jar","url":"http://127.0.0.1:1/x"}}}]})"}}));
         },
         "Unsafe library path: \"ab:/tmp/evil.jar\" (\":\" separates class path entries)", true},
    };
    // A fresh folder per case keeps an earlier case's files from deciding this one; the server's
    // handlers persist, but every arrange replaces the installer reply.
    for (auto& c : cases) {
        dir = std::make_unique<test::TempDir>();
        c.arrange();
        auto outcome = install();
        EXPECT_EQ(outcome.answer(), "err " + c.error) << c.what;
        // versions/ may exist but be empty, so only an entry inside it counts as a written
        // profile; here one appears exactly when the id passed and the library checks then failed.
        const bool any_profile = fs::exists(root() / "versions") && !test::names_in(root() / "versions").empty();
        EXPECT_EQ(any_profile, c.profile_written) << c.what;
        // No case writes a library: the two path cases are refused before their unreachable URL is
        // tried.
        EXPECT_FALSE(fs::exists(root() / "libraries")) << c.what;
        // For this case the downloaded installer is expected to stay in .temp; the other cases do
        // not check it.
        if (c.error.starts_with("Missing version.json")) {
            EXPECT_TRUE(fs::exists(root() / ".temp/forge-1.20.1-47.2.0-installer.jar"));
        }
    }
}

// A half-megabyte installer whose entries inflate to 160 MiB: the version file is read no further
// than a document may weigh, and the universal jar streams to its file; memory stays flat.
TEST_F(ForgeInstall, InflatingEntriesNeitherFillMemoryNorPassTheCap) {
    // 160 << 20 = 167,772,160 bytes, five times the 32 MiB document cap and above the 100 MiB
    // memory bound checked below.
    constexpr std::uint64_t kInflated = std::uint64_t{160} << 20;
    // Both runs go through run_invoke as child processes, with the arguments as a JSON string, so
    // each reports its own peak resident memory.
    const std::string args =
        json{{"mcVersion", "1.20.1"}, {"forgeVersion", "47.2.0"}, {"installPath", dir->path()}}.dump();
    test::ArchiveItem version_bomb{"version.json", ""};
    // zeros makes the entry kInflated zero bytes long once inflated.
    version_bomb.zeros = kInflated;
    serve(installer_path, test::make_zip({version_bomb}));
    auto refused = test::run_invoke({"install_forge", args}, env);
    // Only the last printed line carries the answer; earlier lines are events.
    EXPECT_EQ(refused.lines.back(), "err version.json is larger than 32 MiB") << refused.out;

    test::ArchiveItem universal_bomb{"maven/" + universal, ""};
    universal_bomb.zeros = kInflated;
    // The second installer has a valid profile with no libraries, so the run reaches the universal
    // jar.
    serve(installer_path, test::make_zip({{"version.json", json{{"id", "big-forge"}, {"libraries", json::array()}}.dump()},
                                          universal_bomb}));
    auto streamed = test::run_invoke({"install_forge", args}, env);
    EXPECT_EQ(streamed.lines.back(), "ok null") << streamed.out;
    // The jar arrives at full size, so the cap applies to version.json and not to every entry.
    EXPECT_EQ(fs::file_size(root() / "libraries" / universal), kInflated);

    // Peak figures go into the test report even in sanitizer builds, where the bound below is not
    // asserted.
    RecordProperty("peak_rss_kb_version_json", std::to_string(refused.max_rss_kb));
    RecordProperty("peak_rss_kb_universal_jar", std::to_string(streamed.max_rss_kb));
    // The sanitizers' allocator keeps freed memory in quarantine, and ThreadSanitizer's shadow of
    // the memory is resident too; the bound holds for the plain build.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(refused.max_rss_kb, 100 * 1024) << "peak resident memory of the installation";
    EXPECT_LT(streamed.max_rss_kb, 100 * 1024) << "peak resident memory of the installation";
#endif
}

TEST_F(Loaders, FabricInstallsFromTheRealProfile) {
    // The real profile with every library redirected to /fabric/, one left without url so it uses
    // the default repository, and one replaced by an entry without a name.
    auto profile = fixture("fabric/fabric-loader-0.14.21-1.20.1.json");
    std::vector<std::string> paths;
    for (auto& lib : profile["libraries"]) lib["url"] = server.url("/fabric/");
    profile["libraries"][1].erase("url");  // from the default repository
    profile["libraries"][3] = {{"note", "no name"}};
    std::size_t seed = 9;
    for (const auto& lib : profile["libraries"]) {
        // An empty path keeps each vector index in step with the library's position, which is the
        // progress counter k + 1.
        if (!lib.contains("name")) {
            paths.push_back("");
            continue;
        }
        const std::string name = lib["name"];
        std::string path;
        // Splits group:artifact:version; for example org.example:lib:1.0 becomes
        // org/example/lib/1.0/lib-1.0.jar.
        std::string group = name.substr(0, name.find(':'));
        for (auto& c : group) if (c == '.') c = '/';
        std::string rest = name.substr(name.find(':') + 1);
        std::string artifact = rest.substr(0, rest.find(':')), ver = rest.substr(rest.find(':') + 1);
        path = group + "/" + artifact + "/" + ver + "/" + artifact + "-" + ver + ".jar";
        paths.push_back(path);
        // The library without url is served from /fabric-default/, which SetUp exported as the
        // default repository.
        serve((lib.contains("url") ? "/fabric/" : "/fabric-default/") + path, test::filler(seed++, 100));
    }
    // Served at the meta path built from mcVersion 1.20.1 and loaderVersion 0.14.21.
    server.on("/meta/v2/versions/loader/1.20.1/0.14.21/profile/json", Reply::json(profile.dump()));
    auto call = [&] {
        return test::call_command(shell, "install_fabric",
                                  {{"mcVersion", "1.20.1"}, {"loaderVersion", "0.14.21"}, {"installPath", dir->path()}});
    };
    auto outcome = call();
    ASSERT_EQ(outcome.answer(), "ok null");
    const std::string n = std::to_string(paths.size());
    // The Fabric run counts its steps out of 3 with no 2/3 step; per-library lines use the number
    // of entries, the unnamed one included, as denominator.
    std::vector<std::string> expected{"fabric 0/3 fetching_profile", "fabric 1/3 downloading_libraries"};
    for (std::size_t k = 0; k < paths.size(); ++k)
        if (!paths[k].empty()) expected.push_back("fabric " + std::to_string(k + 1) + "/" + n + " " + paths[k]);
    expected.push_back("fabric 3/3 installed");
    EXPECT_EQ(progress_lines(outcome), expected);
    // Written as the served profile with two-space indents, under versions/<id>/<id>.json.
    EXPECT_EQ(test::read_file((root() / "versions/fabric-loader-0.14.21-1.20.1/fabric-loader-0.14.21-1.20.1.json").string()),
              profile.dump(2));
    for (const auto& p : paths)
        if (!p.empty()) {
            EXPECT_TRUE(fs::exists(root() / "libraries" / p)) << p;
        }

    auto again = call();
    ASSERT_EQ(again.answer(), "ok null");
    // With every library on disk, the rerun reports only the three step lines.
    EXPECT_EQ(progress_lines(again), (std::vector<std::string>{"fabric 0/3 fetching_profile",
                                                               "fabric 1/3 downloading_libraries",
                                                               "fabric 3/3 installed"}));
}

TEST_F(Loaders, FabricFailures) {
    const std::string meta = "/meta/v2/versions/loader/1.20.1/0.14.21/profile/json";
    // Each case is one reply from the meta endpoint, the exact error and whether versions/ should
    // exist afterwards.
    struct Case {
        const char* what;
        Reply reply;
        std::string error;
        bool profile_written;
    } cases[] = {
        {"error status", Reply::json(R"({"id":"x","libraries":[]})", 500),
         "Failed to fetch Fabric profile: HTTP 500 Internal Server Error", false},
        {"not JSON", Reply::text("<html>"), "Failed to parse Fabric profile: expected value at line 1 column 1", false},
        {"no id", Reply::json(R"({"libraries":[]})"), "Missing Fabric profile id", false},
        {"unsafe id", Reply::json(R"({"id":"a/b","libraries":[]})"), "Unsafe version id: \"a/b\"", false},
        {"no libraries", Reply::json(R"({"id":"f"})"), "Missing Fabric libraries", true},
        {"unsafe library", Reply::json(R"({"id":"f","libraries":[{"name":"g:..:1"}]})"),
         "Unsafe library path: \"g/../1/..-1.jar\"", true},
        {"library missing", Reply::json(R"({"id":"f","libraries":[{"name":"g:a:1"}]})"),
         "HTTP 404 Not Found for url (" + server.url("/fabric-default/g/a/1/a-1.jar") + ")", true},
    };
    for (auto& c : cases) {
        dir = std::make_unique<test::TempDir>();
        // Replaces the previous case's meta reply; the fresh folder keeps earlier files out of the
        // checks.
        server.on(meta, c.reply);
        auto outcome = test::call_command(
            shell, "install_fabric", {{"mcVersion", "1.20.1"}, {"loaderVersion", "0.14.21"}, {"installPath", dir->path()}});
        EXPECT_EQ(outcome.answer(), "err " + c.error) << c.what;
        // Unlike the Forge check, the folder's mere existence counts; it appears only in the last
        // three cases, where the id was valid.
        EXPECT_EQ(fs::exists(root() / "versions"), c.profile_written) << c.what;
        // g/a/1/a-1.jar is where the default-repository download of g:a:1 would go; the 404 must
        // leave neither file nor error page.
        EXPECT_FALSE(fs::exists(root() / "libraries/g/a/1/a-1.jar")) << c.what;
        // libraries/g/../1/..-1.jar resolves to libraries/1/..-1.jar, so an absent libraries/1
        // shows the refused name wrote nothing.
        EXPECT_FALSE(fs::exists(root() / "libraries/1")) << c.what;
    }

    // A port that refuses connections gives a transport error rather than an HTTP status, so only
    // the message's prefix is compared.
    test::RefusedPort refused_port;
    ::setenv("OSTREL_FABRIC_META_URL", refused_port.base_url().c_str(), 1);
    auto refused = test::call_command(shell, "install_fabric",
                                      {{"mcVersion", "1.20.1"}, {"loaderVersion", "0.14.21"}, {"installPath", dir->path()}});
    EXPECT_THAT(refused.answer(), ::testing::StartsWith("err Failed to fetch Fabric profile: error sending request for url"));
}

TEST_F(Loaders, ForgeAndFabricRunThroughOstrelInvoke) {
    // A minimal installer: only version.json, with no install_profile.json and no universal jar,
    // and one library found in the Forge repository.
    serve("/forge/net/minecraftforge/forge/1.20.1-1.0/forge-1.20.1-1.0-installer.jar",
          test::make_zip({{"version.json", R"({"id":"1.20.1-forge-1.0","libraries":[{"name":"g:a:1"}]})"}}));
    serve("/forge/g/a/1/a-1.jar", "a");
    auto forge = test::run_invoke(
        {"install_forge", json{{"mcVersion", "1.20.1"}, {"forgeVersion", "1.0"}, {"installPath", dir->path()}}.dump()}, env);
    ASSERT_EQ(forge.exit_code, 0) << forge.out;
    EXPECT_EQ(forge.lines.back(), "ok null");
    EXPECT_EQ(forge.lines.size(), 7u);

    server.on("/meta/v2/versions/loader/1.20.1/0.1/profile/json",
              Reply::json(R"({"id":"fabric-1","libraries":[{"name":"g:b:1"}]})"));
    // g:b:1 has no url, so it comes from the default repository path exported in SetUp.
    serve("/fabric-default/g/b/1/b-1.jar", "b");
    auto fabric = test::run_invoke(
        {"install_fabric", json{{"mcVersion", "1.20.1"}, {"loaderVersion", "0.1"}, {"installPath", dir->path()}}.dump()}, env);
    ASSERT_EQ(fabric.exit_code, 0) << fabric.out;
    EXPECT_EQ(fabric.lines.back(), "ok null");
    EXPECT_TRUE(fs::exists(root() / "libraries/g/b/1/b-1.jar"));
}

}  // namespace
}  // namespace ostrel
