// Real version profiles resolved, merged and turned into class paths and command lines; natives
// extraction from real ZIP archives; the game folder's files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/launch/mc_launch.hpp"
#include "integration/mc_launch_expected.hpp"
#include "support/archives.hpp"
#include "support/files.hpp"
#include "support/invoke.hpp"
#include "support/launch_fixtures.hpp"

namespace fs = std::filesystem;
using namespace ostrel::commands;
using nlohmann::json;
using ostrel::test::read_file;
using ostrel::test::real_fixture_path;
using ostrel::test::TempDir;
using ostrel::test::write_file;
using ostrel::test::write_zip;
using Strings = std::vector<std::string>;

namespace {

// Turns a path relative to the real fixture set into a usable path.
std::string fixture(const std::string& relative) { return real_fixture_path(relative); }

// Creates the parent folders, then writes a single 'x' byte, truncating any file already there.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('x');
}

// A profile placed as versions/<id>/<id>.json, and a stand-in file at every path any of its
// libraries could name (whatever its rules say), so that only the rules decide.
json install_profile(const std::string& install, const std::string& id, const std::string& fixture_file) {
    // The profile is copied in as versions/<id>/<id>.json. copy_file with default options fails if
    // that file already exists, so each id can be installed only once per folder.
    fs::create_directories(install + "/versions/" + id);
    fs::copy_file(fixture(fixture_file), install + "/versions/" + id + "/" + id + ".json");
    json profile = json::parse(read_file(fixture(fixture_file)));
    // A profile without "libraries" gives an empty loop.
    for (const auto& lib : profile.value("libraries", json::array())) {
        auto downloads = lib.value("downloads", json::object());
        if (downloads.contains("artifact")) touch(install + "/libraries/" + downloads["artifact"]["path"].get<std::string>());
        json classifiers = downloads.value("classifiers", json::object());
        for (const auto& [name, classifier] : classifiers.items())
            touch(install + "/libraries/" + classifier["path"].get<std::string>());
        // The maven-derived path is touched for every library, so file presence never filters a
        // library and only its rules decide.
        touch(install + "/libraries/" + maven_library_path(lib["name"].get<std::string>()));
    }
    return profile;
}

// Library entries are prefixed with install/libraries/, while tail entries are added as they are.
// For example, with install "/i", libraries {"a.jar"} and tail {"/i/v.jar"}, the result is
// "/i/libraries/a.jar:/i/v.jar".
std::string joined(const std::string& install, const Strings& libraries, const Strings& tail, const char* sep = ":") {
    std::string out;
    for (const auto& l : libraries) out += (out.empty() ? "" : sep) + install + "/libraries/" + l;
    for (const auto& t : tail) out += (out.empty() ? "" : sep) + t;
    return out;
}

// a is taken by value, so the caller's vector is left untouched.
Strings concat(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Strings game_arguments(const json& profile, const std::string& install, const std::string& id, const std::string& mc) {
    // The class path is the fixed text "CP", so only the argument layout is under test here.
    auto args = build_launch_arguments({.ram_mb = 2048,
                                        .natives_folder = install + "/versions/" + id + "/natives",
                                        .classpath = "CP",
                                        .main_class = profile["mainClass"].get<std::string>(),
                                        .version_id = id,
                                        .mc_version = mc,
                                        .player_name = "Steve",
                                        .player_uuid = "0123abcd",
                                        .access_token = "tok.en",
                                        .install_path = install},
                                       profile);
    // The first 12 arguments are fixed: heap sizes from ram_mb 2048 and a fixed 512m, the natives
    // folder as the library path, the G1 options, -cp with the class path, then the main class.
    EXPECT_EQ(Strings(args.begin(), args.begin() + 12),
              (Strings{"-Xmx2048m", "-Xms512m", "-Djava.library.path=" + install + "/versions/" + id + "/natives",
                       "-XX:+UnlockExperimentalVMOptions", "-XX:+UseG1GC", "-XX:G1NewSizePercent=20",
                       "-XX:G1ReservePercent=20", "-XX:MaxGCPauseMillis=50", "-XX:G1HeapRegionSize=32M", "-cp", "CP",
                       profile["mainClass"].get<std::string>()}));
    // Only what follows the main class is returned, which is the game's arguments.
    return Strings(args.begin() + 12, args.end());
}

// Placeholders with no value, such as ${clientid} and ${auth_xuid}, stay in the command line as
// literal text.
Strings modern_vanilla_game_args(const std::string& install, const std::string& id) {
    return {"--username", "Steve", "--version", id, "--gameDir", install, "--assetsDir", install + "/assets",
            "--assetIndex", "5", "--uuid", "0123abcd", "--accessToken", "tok.en", "--clientId", "${clientid}",
            "--xuid", "${auth_xuid}", "--userType", "msa", "--versionType", "release"};
}

// Members are initialised in declaration order, so dir has to come first for install and versions
// to be built from its path.
class RealProfiles : public ::testing::Test {
protected:
    TempDir dir;
    std::string install = dir.path();
    std::string versions = install + "/versions";
};

TEST_F(RealProfiles, Vanilla_1_20_1) {
    install_profile(install, "1.20.1", "vanilla/1.20.1.json");
    touch(versions + "/1.20.1/1.20.1.jar");

    // With the vanilla loader, the id is the game version itself.
    ASSERT_EQ(resolve_version_id(install, "1.20.1", "vanilla", "").value(), "1.20.1");
    json profile = load_version_profile(install, "1.20.1").value();
    // A profile with no parent is returned exactly as stored.
    EXPECT_EQ(profile, json::parse(read_file(fixture("vanilla/1.20.1.json"))));
    // For Linux, the expected libraries come in profile order, with the client jar last.
    EXPECT_EQ(build_classpath(profile, install, "1.20.1", "1.20.1"),
              joined(install, launch_expected::kLibs1_20_1Linux, {versions + "/1.20.1/1.20.1.jar"}));
    EXPECT_EQ(game_arguments(profile, install, "1.20.1", "1.20.1"), modern_vanilla_game_args(install, "1.20.1"));
}

TEST_F(RealProfiles, Vanilla_1_20_1_WithTheWindowsValues) {
    json profile = install_profile(install, "1.20.1", "vanilla/1.20.1.json");
    // With the Windows target, the class path is joined with ';' and picks the libraries whose
    // rules allow Windows.
    std::string classpath = build_classpath(profile, install, "1.20.1", "1.20.1", ostrel::kWindowsX64);
    EXPECT_EQ(classpath.find(':'), std::string::npos);
    Strings entries;
    // The loop also keeps a final segment after the last ';'; for example, "a;b" splits into "a"
    // and "b".
    for (std::size_t start = 0, end; start <= classpath.size(); start = end + 1) {
        end = classpath.find(';', start);
        if (end == std::string::npos) end = classpath.size();
        entries.push_back(classpath.substr(start, end - start));
    }
    // The Windows count is the Linux list, minus the Linux-only entries, plus the Windows-only
    // ones.
    EXPECT_EQ(entries.size(), launch_expected::kLibs1_20_1Linux.size() - launch_expected::kLibs1_20_1LinuxOnly.size() +
                                  launch_expected::kLibs1_20_1WindowsOnly.size());
    auto has = [&](const std::string& rel) {
        return std::find(entries.begin(), entries.end(), install + "/libraries/" + rel) != entries.end();
    };
    for (const auto& rel : launch_expected::kLibs1_20_1WindowsOnly) EXPECT_TRUE(has(rel)) << rel;
    for (const auto& rel : launch_expected::kLibs1_20_1LinuxOnly) EXPECT_FALSE(has(rel)) << rel;
}

TEST_F(RealProfiles, Legacy_1_12_2_And_1_8_9) {
    struct Case {
        const char* id;
        // The library list is held by reference; it names constants that outlive the loop.
        const Strings& libraries;
        Strings game;
    };
    for (const auto& c : {
             // 1.12.2 passes --versionType, while 1.8.9 passes --userProperties {} and no version
             // type.
             Case{"1.12.2", launch_expected::kLibs1_12_2Linux,
                  {"--username", "Steve", "--version", "1.12.2", "--gameDir", install, "--assetsDir",
                   install + "/assets", "--assetIndex", "1.12", "--uuid", "0123abcd", "--accessToken", "tok.en",
                   "--userType", "msa", "--versionType", "release"}},
             Case{"1.8.9", launch_expected::kLibs1_8_9Linux,
                  {"--username", "Steve", "--version", "1.8.9", "--gameDir", install, "--assetsDir",
                   install + "/assets", "--assetIndex", "1.8", "--uuid", "0123abcd", "--accessToken", "tok.en",
                   "--userProperties", "{}", "--userType", "msa"}},
         }) {
        install_profile(install, c.id, std::string("vanilla/") + c.id + ".json");
        touch(versions + "/" + c.id + "/" + c.id + ".jar");
        // An empty loader with the loader version "x" still resolves to the plain game version.
        json profile = load_version_profile(install, resolve_version_id(install, c.id, "", "x").value()).value();
        EXPECT_EQ(build_classpath(profile, install, c.id, c.id),
                  joined(install, c.libraries, {versions + "/" + c.id + "/" + c.id + ".jar"}));
        EXPECT_EQ(game_arguments(profile, install, c.id, c.id), c.game) << c.id;
    }
}

TEST_F(RealProfiles, Forge_47_2_0_On_1_20_1) {
    install_profile(install, "1.20.1", "vanilla/1.20.1.json");
    install_profile(install, "1.20.1-forge-47.2.0", "forge/1.20.1-forge-47.2.0.version.json");
    touch(versions + "/1.20.1/1.20.1.jar");

    // For Forge, the id takes the form <mc>-forge-<version> once a folder with that name exists.
    std::string id = resolve_version_id(install, "1.20.1", "forge", "47.2.0").value();
    ASSERT_EQ(id, "1.20.1-forge-47.2.0");
    json profile = load_version_profile(install, id).value();
    EXPECT_EQ(profile["mainClass"], "cpw.mods.bootstraplauncher.BootstrapLauncher");
    // After merging, keys the child lacks come from the parent, including its "id" and its jvm
    // arguments.
    EXPECT_EQ(profile["id"], "1.20.1");  // the parent's keys stay
    EXPECT_EQ(profile["arguments"]["jvm"], json::parse(read_file(fixture("vanilla/1.20.1.json")))["arguments"]["jvm"]);

    // Forge's own libraries come before the vanilla ones on the class path.
    Strings libraries = concat(launch_expected::kLibsForge47Own, launch_expected::kLibs1_20_1Linux);
    EXPECT_EQ(build_classpath(profile, install, id, "1.20.1"),
              joined(install, libraries, {versions + "/1.20.1/1.20.1.jar"}));
    // The loader's own jar follows the client jar when there is one.
    touch(versions + "/" + id + "/" + id + ".jar");
    EXPECT_EQ(build_classpath(profile, install, id, "1.20.1"),
              joined(install, libraries, {versions + "/1.20.1/1.20.1.jar", versions + "/" + id + "/" + id + ".jar"}));

    // Forge's own game arguments are appended after the vanilla ones.
    EXPECT_EQ(game_arguments(profile, install, id, "1.20.1"),
              concat(modern_vanilla_game_args(install, id),
                     {"--launchTarget", "forgeclient", "--fml.forgeVersion", "47.2.0", "--fml.mcVersion", "1.20.1",
                      "--fml.forgeGroup", "net.minecraftforge", "--fml.mcpVersion", "20230612.114412"}));
}

TEST_F(RealProfiles, Fabric_0_14_21_On_1_20_1) {
    install_profile(install, "1.20.1", "vanilla/1.20.1.json");
    install_profile(install, "fabric-loader-0.14.21-1.20.1", "fabric/fabric-loader-0.14.21-1.20.1.json");
    touch(versions + "/1.20.1/1.20.1.jar");

    std::string id = resolve_version_id(install, "1.20.1", "fabric", "0.14.21").value();
    ASSERT_EQ(id, "fabric-loader-0.14.21-1.20.1");
    json profile = load_version_profile(install, id).value();
    EXPECT_EQ(profile["mainClass"], "net.fabricmc.loader.impl.launch.knot.KnotClient");
    // Fabric's own libraries likewise come before the vanilla ones, and the client jar is last.
    EXPECT_EQ(build_classpath(profile, install, id, "1.20.1"),
              joined(install, concat(launch_expected::kLibsFabric0_14_21Own, launch_expected::kLibs1_20_1Linux),
                     {versions + "/1.20.1/1.20.1.jar"}));
    // Fabric adds no game arguments of its own.
    EXPECT_EQ(game_arguments(profile, install, id, "1.20.1"), modern_vanilla_game_args(install, id));
}

// ---- resolution and reading errors ------------------------------------------------------------

TEST_F(RealProfiles, ForgeVersionIdCandidatesAndSearch) {
    // When only the <mc>-<version> folder exists, that is the id chosen.
    fs::create_directories(versions + "/1.20.1-47.2.0");
    EXPECT_EQ(resolve_version_id(install, "1.20.1", "forge", "47.2.0").value(), "1.20.1-47.2.0");
    fs::create_directories(versions + "/1.20.1-forge-47.2.0");
    // Once both candidate folders exist, the <mc>-forge-<version> form is chosen over the other.
    EXPECT_EQ(resolve_version_id(install, "1.20.1", "forge", "47.2.0").value(), "1.20.1-forge-47.2.0");

    // A plain file named like the first candidate is chosen all the same; reading it then fails.
    TempDir other;
    fs::create_directories(other.path() + "/versions");
    write_file(other.path() + "/versions/1.20.1-forge-47.2.0", "x");
    // The first candidate is chosen even though it is a plain file, so it need not be a directory.
    EXPECT_EQ(resolve_version_id(other.path(), "1.20.1", "forge", "47.2.0").value(), "1.20.1-forge-47.2.0");
    // The file then fails to open as a folder, and the error carries the full profile path.
    EXPECT_EQ(load_version_profile(other.path(), "1.20.1-forge-47.2.0").error(),
              "Failed to read version profile " + other.path() +
                  "/versions/1.20.1-forge-47.2.0/1.20.1-forge-47.2.0.json: Not a directory");

    // Neither candidate: the first listed folder holding "forge" and the version (a substring test).
    TempDir search;
    fs::create_directories(search.path() + "/versions/1.20.10-forge-48.0.1");
    fs::create_directories(search.path() + "/versions/1.19.2-forge-43.0.0");
    // "1.20.10-forge-48.0.1" contains both "forge" and "1.20.1" as substrings, so it is picked
    // despite being another game version and another Forge version.
    EXPECT_EQ(resolve_version_id(search.path(), "1.20.1", "forge", "47.9.9").value(), "1.20.10-forge-48.0.1");
    EXPECT_EQ(resolve_version_id(search.path(), "1.18", "forge", "1").error(), "No Forge version directory found for MC 1.18");
    TempDir empty;
    // Without a versions folder, the search fails before looking at candidates.
    EXPECT_EQ(resolve_version_id(empty.path(), "1.20.1", "forge", "1").error(), "Versions directory does not exist");
    EXPECT_EQ(find_forge_version_dir(empty.path() + "/versions", "1.20.1").error(), "Versions directory does not exist");
}

TEST_F(RealProfiles, LoaderNamesAndTheNamesCheck) {
    // The Fabric id is built from the loader and game versions without checking that the folder
    // exists.
    EXPECT_EQ(resolve_version_id(install, "1.20.1", "fabric", "0.15.7").value(), "fabric-loader-0.15.7-1.20.1");
    // Loader names are matched case-sensitively; "Forge" and "FABRIC" fall back to the plain game
    // version.
    EXPECT_EQ(resolve_version_id(install, "1.20.1", "Forge", "47.2.0").value(), "1.20.1");
    EXPECT_EQ(resolve_version_id(install, "1.20.1", "FABRIC", "0.15.7").value(), "1.20.1");
    // Empty ids, dot ids and ids with a path separator or ':' are refused, and the error quotes
    // the offending id.
    for (const char* bad : {"", "..", ".", "a/b", "a\\b", "1.20:1"}) {
        auto id = resolve_version_id(install, bad, "", "");
        ASSERT_FALSE(id) << bad;
        EXPECT_NE(id.error().find("\"" + std::string(bad) + "\""), std::string::npos) << id.error();
    }
    // Loader versions and profile ids are checked for separators and parent steps too.
    EXPECT_FALSE(resolve_version_id(install, "1.20.1", "fabric", "0.15\\7"));
    EXPECT_FALSE(resolve_version_id(install, "1.20.1", "forge", "../../x"));
    EXPECT_FALSE(load_version_profile(install, "../1.20.1"));
}

TEST_F(RealProfiles, ReadingAndInheritanceErrors) {
    auto put = [&](const std::string& id, const std::string& text) {
        fs::create_directories(versions + "/" + id);
        write_file(versions + "/" + id + "/" + id + ".json", text);
    };
    // Read errors carry the full profile path and the system's message.
    EXPECT_EQ(load_version_profile(install, "none").error(),
              "Failed to read version profile " + versions + "/none/none.json: No such file or directory");
    put("broken", "{\"id\": ");
    // Parse errors report the line and column where parsing stopped.
    EXPECT_EQ(load_version_profile(install, "broken").error(), "Invalid version JSON: EOF while parsing a value at line 1 column 7");
    put("latin1", "{\"id\": \"caf\xE9\"}");
    // A Latin-1 byte is refused as invalid UTF-8 while reading the file, before any JSON parsing.
    EXPECT_EQ(load_version_profile(install, "latin1").error(),
              "Failed to read version profile " + versions + "/latin1/latin1.json: stream did not contain valid UTF-8");

    put("orphan", R"({"inheritsFrom": "missing", "mainClass": "M"})");
    // A parent that cannot be read fails the child's load as well.
    EXPECT_EQ(load_version_profile(install, "orphan").error(), "Failed to read parent profile: No such file or directory");
    put("bad-parent", "[");
    put("child", R"({"inheritsFrom": "bad-parent"})");
    EXPECT_EQ(load_version_profile(install, "child").error(), "Invalid parent JSON: EOF while parsing a list at line 1 column 1");
    // This profile's ".." parent is only checked after the block below, where its load fails.
    put("climber", R"({"inheritsFrom": ".."})");
    {  // Neither a pipe nor a file beyond any real profile is read.
        fs::create_directories(versions + "/piped");
        ostrel::test::StuckPipe pipe(versions + "/piped/piped.json");
        // A FIFO is refused as not a regular file rather than opened, whether it is the profile
        // itself or its parent.
        EXPECT_EQ(load_version_profile(install, "piped").error(),
                  "Failed to read version profile " + versions + "/piped/piped.json: Not a regular file");
        put("piped-child", R"({"inheritsFrom": "piped"})");
        EXPECT_EQ(load_version_profile(install, "piped-child").error(), "Failed to read parent profile: Not a regular file");
        EXPECT_FALSE(pipe.was_stuck());
        ostrel::test::write_sparse_file(versions + "/huge/huge.json", 1u << 30);
        // 1u << 30 is 1073741824 bytes, against a limit of 33554432 (32 MiB) for profiles.
        EXPECT_EQ(load_version_profile(install, "huge").error(), "Failed to read version profile " + versions +
                                                                      "/huge/huge.json: File too large (1073741824 bytes, at most 33554432)");
    }
    EXPECT_FALSE(load_version_profile(install, "climber"));

    // A number in "inheritsFrom" is no parent; a parent's own parent is never read.
    put("numbered", R"({"inheritsFrom": 5, "mainClass": "M"})");
    // A non-string "inheritsFrom" is ignored, and the profile comes back unmerged.
    EXPECT_EQ(load_version_profile(install, "numbered").value(), json({{"inheritsFrom", 5}, {"mainClass", "M"}}));
    put("grand", R"({"mainClass": "G", "libraries": [{"name": "g:g:1"}]})");
    put("parent", R"({"inheritsFrom": "grand", "mainClass": "P", "libraries": [{"name": "p:p:1"}]})");
    put("kid", R"({"inheritsFrom": "parent", "libraries": [{"name": "k:k:1"}]})");
    // Only one level of inheritance is merged. The parent's own "inheritsFrom" stays in the
    // result, its mainClass fills the child's gap, the child's libraries come before the parent's,
    // and grand's library is never added.
    EXPECT_EQ(load_version_profile(install, "kid").value(),
              json({{"inheritsFrom", "grand"}, {"mainClass", "P"}, {"libraries", {{{"name", "k:k:1"}}, {{"name", "p:p:1"}}}}}));
}

// ---- class path edges -------------------------------------------------------------------------

TEST_F(RealProfiles, ClassPathEdges) {
    touch(install + "/libraries/net/example/demo-lib/1.2.3/demo-lib-1.2.3.jar");
    touch(install + "/libraries/from/downloads.jar");
    touch(install + "/outside.jar");  // reachable by "../outside.jar"
    // In order, these cases are: a maven name; a downloads path that wins over the name; a library
    // with no file; empty rules that reject a library; a path climbing out of libraries; a name
    // with ".."; and a duplicate of the first library.
    json profile = {{"libraries",
                     {{{"name", "net.example:demo-lib:1.2.3"}},
                      {{"name", "net.example:demo-lib:9"}, {"downloads", {{"artifact", {{"path", "from/downloads.jar"}}}}}},
                      {{"name", "missing:lib:1"}},
                      {{"name", "rejected:lib:1"}, {"rules", json::array()}},
                      {{"downloads", {{"artifact", {{"path", "../outside.jar"}}}}}},
                      {{"name", "..:x:1"}},
                      {{"name", "net.example:demo-lib:1.2.3"}}}}};
    std::string lib = install + "/libraries/";
    // Only the first, second and duplicate entries survive; duplicates are kept, and absent or
    // escaping paths are dropped.
    EXPECT_EQ(build_classpath(profile, install, "v", "v"),
              lib + "net/example/demo-lib/1.2.3/demo-lib-1.2.3.jar:" + lib + "from/downloads.jar:" + lib +
                  "net/example/demo-lib/1.2.3/demo-lib-1.2.3.jar");
    // With no libraries and no jars on disk, the class path is empty; the game version's client
    // jar is added only when it exists.
    EXPECT_EQ(build_classpath(json::object(), install, "fabric-x", "1.20.1"), "");
    touch(install + "/versions/fabric-x/fabric-x.jar");
    // The version's own jar alone becomes the whole class path.
    EXPECT_EQ(build_classpath(json::object(), install, "fabric-x", "1.20.1"), install + "/versions/fabric-x/fabric-x.jar");
}

// ---- natives ------------------------------------------------------------------------------------

TEST_F(RealProfiles, NativesOf_1_12_2_ForLinuxAndOfTwitchForWindows) {
    json profile = install_profile(install, "1.12.2", "vanilla/1.12.2.json");
    // Each natives jar holds one library named after the jar, for both systems, plus signatures.
    auto fill = [&](const json& p) {
        for (const auto& lib : p["libraries"]) {
            json classifiers = lib["downloads"].value("classifiers", json::object());
            for (const auto& [name, classifier] : classifiers.items()) {
                std::string stem = fs::path(classifier["path"].get<std::string>()).stem().string();
                write_zip(install + "/libraries/" + classifier["path"].get<std::string>(),
                          {{"META-INF/MANIFEST.MF", "m"}, {"META-INF/" + stem + ".so", "sig"},
                           {stem + ".so", stem}, {stem + ".dll", stem}, {stem + ".dylib", stem}});
            }
        }
    };
    fill(profile);
    fs::path natives = install + "/natives-linux";
    fs::create_directories(natives);
    // For Linux, only the linux classifiers' .so files land in the folder, and META-INF entries
    // are skipped.
    extract_natives(profile, install, natives);
    EXPECT_EQ(ostrel::test::names_in(natives),
              (Strings{"jinput-platform-2.0.5-natives-linux.so", "lwjgl-platform-2.9.4-nightly-20150209-natives-linux.so",
                       "text2speech-1.10.3-natives-linux.so"}));
    // Each extracted file holds its jar's stem, so this shows which jar it came from.
    EXPECT_EQ(read_file((natives / "text2speech-1.10.3-natives-linux.so").string()), "text2speech-1.10.3-natives-linux");

    // 1.8.9 on Windows: "natives-windows-${arch}" is the 64-bit classifier.
    json legacy = install_profile(install, "1.8.9", "vanilla/1.8.9.json");
    fill(legacy);
    fs::path windows = install + "/natives-windows";
    fs::create_directories(windows);
    // The Windows target picks the windows classifiers, with ${arch} taken as 64, and extracts
    // only .dll files.
    extract_natives(legacy, install, windows, ostrel::kWindowsX64);
    EXPECT_EQ(ostrel::test::names_in(windows),
              (Strings{"jinput-platform-2.0.5-natives-windows.dll", "lwjgl-platform-2.9.4-nightly-20150209-natives-windows.dll",
                       "twitch-external-platform-4.5-natives-windows-64.dll", "twitch-platform-6.5-natives-windows-64.dll"}));
}

TEST_F(RealProfiles, NativeJarEntries) {
    fs::path jar = install + "/n.jar";
    // This archive mixes entries that are extracted and entries that are not: META-INF entries,
    // other systems' extensions, directories, and paths with ".." or a leading '/'.
    write_zip(jar, {{"META-INF/x.so", "1"}, {"meta-inf.so", "2"}, {"Lib64.SO", "3"}, {"a.dll", "4"}, {"b.dylib", "5"},
                    {"x64/", ""}, {"x64/a.so", "first"}, {"a.so", "second"}, {"../evil.so", "6"},
                    {"deep/../../evil2.so", "7"}, {"/abs.so", "8"}, {"dir.so/", ""}});
    fs::path natives = install + "/natives";
    fs::create_directories(natives);
    extract_native_jar(jar, natives);
    // Extensions match regardless of case, folders inside the jar are flattened away, and an entry
    // named meta-inf.so is skipped like one inside META-INF/.
    EXPECT_EQ(ostrel::test::names_in(natives), (Strings{"Lib64.SO", "a.so"}));
    // Both "x64/a.so" and "a.so" flatten to a.so, and the later entry wins.
    EXPECT_EQ(read_file((natives / "a.so").string()), "second");
    // Entries that climb out of the folder are skipped rather than written above it.
    EXPECT_FALSE(fs::exists(install + "/evil.so"));
    EXPECT_FALSE(fs::exists(install + "/evil2.so"));

    // Windows values: only .dll files, META-INF skipped in any case.
    fs::path dlls = install + "/dlls";
    fs::create_directories(dlls);
    write_zip(install + "/w.jar", {{"meta-inf.dll", "1"}, {"Lib64.DLL", "2"}, {"a.so", "3"}});
    // With the Windows target, only .dll names are taken, and META-INF entries are again skipped.
    extract_native_jar(install + "/w.jar", dlls, ostrel::kWindowsX64);
    EXPECT_EQ(ostrel::test::names_in(dlls), Strings{"Lib64.DLL"});

    // Not an archive, or no file at all: nothing happens.
    write_file(install + "/not.jar", "not a zip archive");
    // A file that is not an archive, and a jar that does not exist, both leave the folder
    // unchanged without raising an error.
    extract_native_jar(install + "/not.jar", natives);
    extract_native_jar(install + "/absent.jar", natives);
    EXPECT_EQ(ostrel::test::names_in(natives), (Strings{"Lib64.SO", "a.so"}));
}

TEST_F(RealProfiles, ADamagedNativeEntrySkipsOnlyItself) {
    using ostrel::test::ArchiveItem;
    fs::path natives = install + "/natives";
    fs::create_directories(natives);
    // An existing b.so shows that the damaged b entry does not overwrite it.
    write_file((natives / "b.so").string(), "the library a game may still use");
    // The second entry's checksum is wrong, and the third's compressed data is cut short.
    std::string jar = ostrel::test::make_zip(
        {{"a.so", "first"},
         {"b.so", std::string(5000, 'q'), 0644, ArchiveItem::Kind::File, ostrel::test::kZipStored, true},
         {"c.so", std::string(4000, 'c'), 0644, ArchiveItem::Kind::File, ostrel::test::kZipDeflate},
         {"d.so", "after the damage"}});
    // Entries precede the central directory, so the first "c.so" found is in c's local header. The
    // eight bytes after the four-letter name are then overwritten with 0xff.
    const auto c = jar.find("c.so");
    ASSERT_NE(c, std::string::npos);
    for (std::size_t i = 0; i < 8; ++i) jar[c + 4 + i] = static_cast<char>(0xff);
    write_file(install + "/d.jar", jar);
    extract_native_jar(install + "/d.jar", natives);
    // Only the two damaged entries are missing from the result; a.so and d.so, before and after
    // them, are still extracted.
    EXPECT_EQ(ostrel::test::names_in(natives), (Strings{"a.so", "b.so", "d.so"}));
    EXPECT_EQ(read_file((natives / "a.so").string()), "first");
    EXPECT_EQ(read_file((natives / "b.so").string()), "the library a game may still use");
    EXPECT_EQ(read_file((natives / "d.so").string()), "after the damage");
}

TEST_F(RealProfiles, ANativeLibraryInUseIsReplacedNotRewritten) {
    fs::path natives = install + "/natives";
    fs::create_directories(natives);
    write_file((natives / "liblwjgl.so").string(), "old library");
    // A running game holds the old file open (as a loaded library would be mapped).
    std::ifstream held(natives / "liblwjgl.so");
    struct stat before {};
    ASSERT_EQ(::stat((natives / "liblwjgl.so").c_str(), &before), 0);

    // The nested entry is flattened to natives/liblwjgl.so.
    write_zip(install + "/n.jar", {{"linux/x64/org/lwjgl/liblwjgl.so", "new library"}});
    extract_native_jar(install + "/n.jar", natives);

    struct stat after {};
    ASSERT_EQ(::stat((natives / "liblwjgl.so").c_str(), &after), 0);
    // A different inode shows a new file took the name; the old file was not rewritten in place.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file((natives / "liblwjgl.so").string()), "new library");
    std::string seen((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    // The reader that was already open still sees the old content through the replaced file.
    EXPECT_EQ(seen, "old library");
    EXPECT_EQ(ostrel::test::names_in(natives), Strings{"liblwjgl.so"});  // no temporary left
}

// ---- the game folder ------------------------------------------------------------------------------

TEST_F(RealProfiles, FirstRunOptions) {
    std::string options = install + "/options.txt";
    // On the first run, options.txt gets the warning line and the language, with "en" mapped to
    // en_us, and an empty .ostrel_init marker is created.
    apply_first_run_options(install, "en");
    EXPECT_EQ(read_file(options), "skipMultiplayerWarning:true\nlang:en_us\n");
    ASSERT_TRUE(fs::exists(install + "/.ostrel_init"));
    EXPECT_EQ(fs::file_size(install + "/.ostrel_init"), 0u);

    // The next launch finds everything in place and does not write the file.
    struct stat before {};
    ::stat(options.c_str(), &before);
    // With the marker and both lines already present, the file is neither replaced nor changed,
    // and the new language is not applied.
    apply_first_run_options(install, "ja");
    struct stat after {};
    ::stat(options.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file(options), "skipMultiplayerWarning:true\nlang:en_us\n");

    // The player's own language stays; a changed warning line is set again in place.
    write_file(options, "a:1\nskipMultiplayerWarning:false\nlang:de_de\nb:2");
    // Existing lines keep their order and the player's language, the warning line is set to true
    // where it stands, and no final newline is added.
    apply_first_run_options(install, "ja");
    EXPECT_EQ(read_file(options), "a:1\nskipMultiplayerWarning:true\nlang:de_de\nb:2");

    // Marker present, options gone: only the warning line.
    fs::remove(options);
    // Once the marker exists, a recreated file gets only the warning line, and the "ko" language
    // is not applied.
    apply_first_run_options(install, "ko");
    EXPECT_EQ(read_file(options), "skipMultiplayerWarning:true\n");
}

TEST_F(RealProfiles, FirstRunOnExistingOptionsAndUnreadableOnes) {
    std::string options = install + "/options.txt";
    write_file(options, "xlang:1\r\nlang:de_de\r\nfov:0.5");
    // Without a marker, the existing file is edited: the missing warning line goes at the end,
    // after a newline is added behind the last line.
    apply_first_run_options(install, "ja");
    EXPECT_EQ(read_file(options), "xlang:ja_jp\nlang:de_de\r\nfov:0.5\nskipMultiplayerWarning:true\n");

    // Not UTF-8: the player's settings are left exactly as they are (the marker is not made either).
    TempDir other;
    std::string latin1 = "lang:fr_fr\nlastServer:caf\xE9\n";
    write_file(other.path() + "/options.txt", latin1);
    // A file that is not UTF-8 is left untouched, and no marker is written, so a later run tries
    // again.
    apply_first_run_options(other.path(), "ja");
    EXPECT_EQ(read_file(other.path() + "/options.txt"), latin1);
    EXPECT_FALSE(fs::exists(other.path() + "/.ostrel_init"));

    // A folder named options.txt cannot be read: it stays, and nothing fails.
    TempDir third;
    fs::create_directories(third.path() + "/options.txt");
    // A directory named options.txt is left as it is, and the call does not fail.
    apply_first_run_options(third.path(), "en");
    EXPECT_TRUE(fs::is_directory(third.path() + "/options.txt"));

    // A pipe is never waited on, and a file beyond any player's settings is not read: both stay.
    TempDir fourth;
    {
        ostrel::test::StuckPipe pipe(fourth.path() + "/options.txt");
        // A FIFO named options.txt is not waited on, and it stays a FIFO.
        apply_first_run_options(fourth.path(), "en");
        EXPECT_FALSE(pipe.was_stuck());
        EXPECT_EQ(fs::status(fourth.path() + "/options.txt").type(), fs::file_type::fifo);
    }
    // (4u << 20) + 1 = 4194305 bytes is one byte over the 4 MiB bound, so the file is left
    // unchanged and no marker is written.
    ostrel::test::write_sparse_file(fourth.path() + "/options.txt", (4u << 20) + 1);
    apply_first_run_options(fourth.path(), "en");
    EXPECT_EQ(fs::file_size(fourth.path() + "/options.txt"), (4u << 20) + 1);
    EXPECT_FALSE(fs::exists(fourth.path() + "/.ostrel_init"));
    // At the bound it is still the player's file, and edited.
    ostrel::test::write_sparse_file(fourth.path() + "/options.txt", 4u << 20);
    apply_first_run_options(fourth.path(), "en");
    EXPECT_EQ(fs::file_size(fourth.path() + "/options.txt"), (4u << 20) + 40);
}

TEST_F(RealProfiles, ServersDatReplacesTheFileWhole) {
    // A 500-byte file stands in for an older servers.dat.
    write_file(install + "/servers.dat", std::string(500, 'z'));
    write_servers_dat(install, {{"A", "b"}});
    // The old bytes are not kept: the file ends up exactly the 56 bytes that servers_dat_bytes
    // gives for this one server.
    EXPECT_EQ(fs::file_size(install + "/servers.dat"), 56u);
    EXPECT_EQ(read_file(install + "/servers.dat"), servers_dat_bytes({{"A", "b"}}));
    // A missing target folder is not created, and the call does not fail.
    write_servers_dat(install + "/missing-folder", {{"A", "b"}});  // ignored
    // Nothing else was written into install, such as a temporary file.
    EXPECT_EQ(ostrel::test::names_in(install), Strings{"servers.dat"});
}

}  // namespace
