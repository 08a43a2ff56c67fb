// The pure parts of a launch: profile merging, names, the command line, options lines and the
// servers.dat image.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/launch/mc_launch.hpp"

using namespace ostrel::commands;
using nlohmann::json;
using Strings = std::vector<std::string>;

namespace {

// Names must be non-empty, not "." or "..", and free of slashes, backslashes, colons and NUL. Dots
// elsewhere, as in "..." or ".a", are allowed.
TEST(NamesCheck, PlainNamesOnly) {
    for (const char* good : {"1.20.1", "1.20.1-forge-47.2.0", "fabric-loader-0.15.7-1.20.1", "...", ".a"})
        EXPECT_TRUE(is_plain_name(good)) << good;
    // The NUL case is built with an explicit length of 3, since a C string would end at the NUL.
    for (const std::string& bad : Strings{"", ".", "..", "a/b", "a\\b", "C:", "a:b", std::string("a\0b", 3)})
        EXPECT_FALSE(is_plain_name(bad)) << bad;
}

// A path is refused when any component, split on either slash, is "..", when it starts with a
// separator, or when it has a drive prefix such as "C:" or "c:". ".." inside a name, "." and empty
// components are accepted.
TEST(LibraryPath, StaysBelowTheLibrariesFolder) {
    for (const char* good : {"net/example/demo-lib/1.2.3/demo-lib-1.2.3.jar", "a..b/c", "./a", "a//b", "..a/b"})
        EXPECT_TRUE(library_path_safe(good)) << good;
    for (const char* bad : {"../x.jar", "a/../../x", "a\\..\\x", "/etc/passwd", "\\x", "C:/x.jar", "c:x", "a/.."})
        EXPECT_FALSE(library_path_safe(bad)) << bad;
}

// Either slash or backslash counts as an ending, and an empty left side gives the right side
// unchanged.
TEST(JoinPath, OneSeparatorUnlessTheLeftEndsInOne) {
    EXPECT_EQ(join_path("/games", "libraries"), "/games/libraries");
    EXPECT_EQ(join_path("/games/", "libraries"), "/games/libraries");
    EXPECT_EQ(join_path("C:\\Games\\", "assets"), "C:\\Games\\assets");
    EXPECT_EQ(join_path("", "assets"), "assets");
    EXPECT_EQ(join_path("/l", "net/x/1/x-1.jar"), "/l/net/x/1/x-1.jar");
}

TEST(MavenLibraryPath, FollowsTheCoordinate) {
    EXPECT_EQ(maven_library_path("net.example:demo-lib:1.2.3"), "net/example/demo-lib/1.2.3/demo-lib-1.2.3.jar");
    EXPECT_EQ(maven_library_path("org.example:native-lib:2.9.4:natives-windows"),
              "org/example/native-lib/2.9.4/native-lib-2.9.4-natives-windows.jar");
    // A coordinate with fewer than three parts is returned unchanged.
    EXPECT_EQ(maven_library_path("a:b"), "a:b");
}

// ---- merge ------------------------------------------------------------------------------------

TEST(MergeVersionProfile, LibrariesChildFirstAndNothingElseCarriedOver) {
    // Thirty parent libraries plus the child's two make the 32 expected entries.
    json parent = {{"id", "1.20.1"},
                   {"mainClass", "net.minecraft.client.main.Main"},
                   {"assetIndex", {{"id", "5"}}},
                   {"libraries", json::array()},
                   {"arguments", {{"game", {"--username", "${auth_player_name}"}}, {"jvm", {"-Xss1M"}}}}};
    for (int i = 0; i < 30; ++i) parent["libraries"].push_back({{"name", "p:l:" + std::to_string(i)}});
    json child = {{"id", "1.20.1-forge-47.2.0"},
                  {"inheritsFrom", "1.20.1"},
                  {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
                  {"assetIndex", {{"id", "other"}}},
                  {"libraries", {{{"name", "c:a:1"}}, {{"name", "p:l:0"}}}},
                  {"arguments", {{"game", {"--launchTarget", "forgeclient"}}, {"jvm", {"-Dx=y"}}}}};
    const json parent_before = parent, child_before = child;

    // Comparing against the copies shows that merge_version_profile leaves both inputs untouched.
    json merged = merge_version_profile(parent, child);
    EXPECT_EQ(parent, parent_before);
    EXPECT_EQ(child, child_before);
    // Libraries are concatenated with the child's first and duplicates kept, so "p:l:0" appears
    // once from each side.
    ASSERT_EQ(merged["libraries"].size(), 32u);
    EXPECT_EQ(merged["libraries"][0]["name"], "c:a:1");
    EXPECT_EQ(merged["libraries"][1]["name"], "p:l:0");
    EXPECT_EQ(merged["libraries"][2]["name"], "p:l:0");
    EXPECT_EQ(merged["mainClass"], "cpw.mods.bootstraplauncher.BootstrapLauncher");
    // Game arguments are the parent's followed by the child's, while jvm arguments stay the
    // parent's alone. id and assetIndex come from the parent, and inheritsFrom is dropped.
    EXPECT_EQ(merged["arguments"]["game"], json({"--username", "${auth_player_name}", "--launchTarget", "forgeclient"}));
    EXPECT_EQ(merged["arguments"]["jvm"], json({"-Xss1M"}));
    EXPECT_EQ(merged["id"], "1.20.1");
    EXPECT_EQ(merged["assetIndex"]["id"], "5");
    EXPECT_FALSE(merged.contains("inheritsFrom"));
}

TEST(MergeVersionProfile, EdgeCases) {
    // A child's libraries over a parent without any are dropped.
    EXPECT_FALSE(merge_version_profile({{"id", "p"}}, {{"libraries", {{{"name", "a:b:c"}}}}}).contains("libraries"));

    // A game array over a legacy parent: just that array; the legacy text stays.
    json legacy = merge_version_profile({{"minecraftArguments", "--username ${auth_player_name}"}},
                                        {{"arguments", {{"game", {"--tweak"}}}}});
    EXPECT_EQ(legacy["arguments"], json({{"game", {"--tweak"}}}));
    EXPECT_EQ(legacy["minecraftArguments"], "--username ${auth_player_name}");

    // Arguments without "game" leave the parent's alone; a null main class is carried over.
    json parent = {{"arguments", {{"game", {"a"}}}}, {"mainClass", "M"}};
    json merged = merge_version_profile(parent, {{"arguments", {{"jvm", {"x"}}}}, {"mainClass", nullptr}});
    EXPECT_EQ(merged["arguments"], parent["arguments"]);
    EXPECT_TRUE(merged["mainClass"].is_null());

    // A game value that is not an array replaces the parent's list; legacy arguments are carried.
    json replaced = merge_version_profile(parent, {{"arguments", {{"game", "text"}}}, {"minecraftArguments", "x"}});
    EXPECT_EQ(replaced["arguments"]["game"], "text");
    EXPECT_EQ(replaced["minecraftArguments"], "x");

    // Parents with no room for the child's keys do not bring the launcher down.
    EXPECT_EQ(merge_version_profile(json::array({1}), {{"mainClass", "M"}}), json::array({1}));
    EXPECT_EQ(merge_version_profile({{"arguments", "text"}}, {{"arguments", {{"game", {"a"}}}}}),
              json({{"arguments", "text"}}));
    EXPECT_EQ(merge_version_profile(nullptr, {{"mainClass", "M"}}), json({{"mainClass", "M"}}));
}

// ---- command line -----------------------------------------------------------------------------

PlaceholderValues sample_values() {
    return {.player_name = "Steve",
            .player_uuid = "uuid-1",
            .access_token = "token-1",
            .version_id = "1.8.9",
            .game_directory = "/g",
            .assets_root = "/g/assets",
            .asset_index_name = "1.8"};
}

TEST(SubstituteLaunchArgs, TwelvePlaceholdersInOrder) {
    auto v = sample_values();
    // ${auth_session} and ${auth_access_token} both take the access token, and ${game_assets} and
    // ${assets_root} both take the assets root. ${user_type}, ${version_type} and
    // ${user_properties} take fixed texts, and unknown names such as ${clientid} are left as they
    // are.
    EXPECT_EQ(substitute_launch_args("--uuid=${auth_uuid}", v), "--uuid=uuid-1");
    EXPECT_EQ(substitute_launch_args("${auth_session}|${auth_access_token}", v), "token-1|token-1");
    EXPECT_EQ(substitute_launch_args("${game_assets}|${assets_root}", v), "/g/assets|/g/assets");
    EXPECT_EQ(substitute_launch_args("${user_type} ${version_type} ${user_properties}", v), "msa release {}");
    EXPECT_EQ(substitute_launch_args("${clientid} ${auth_xuid}", v), "${clientid} ${auth_xuid}");
    EXPECT_EQ(substitute_launch_args("${version_name}${game_directory}${assets_index_name}", v), "1.8.9/g1.8");

    // A value put in by an earlier step is looked at by the later ones, never the other way round.
    v.player_name = "${user_type}-${auth_player_name}";
    // The player name is put in first, so the ${user_type} it brings is replaced by the later
    // user-type step, while its own ${auth_player_name} stays as text.
    EXPECT_EQ(substitute_launch_args("${auth_player_name}", v), "msa-${auth_player_name}");
    v.access_token = "${version_name}";
    // The access token is put in after the version-name step, so the ${version_name} it brings is
    // never replaced.
    EXPECT_EQ(substitute_launch_args("${auth_access_token}", v), "${version_name}");
}

TEST(SplitWhiteSpace, UnicodeWhiteSpaceRunsSeparate) {
    // Runs of white space count as one separator, and leading or trailing space yields no empty
    // words.
    EXPECT_EQ(split_white_space("  --username ${auth_player_name}\t\n--version  x "),
              (Strings{"--username", "${auth_player_name}", "--version", "x"}));
    // U+00A0, U+2003, U+3000, U+0085 and U+2029 separate; U+200B (not White_Space) does not.
    EXPECT_EQ(split_white_space("a\u00A0b\u2003c\u3000d\u0085e\u2029f\u200Bg"),
              (Strings{"a", "b", "c", "d", "e", "f\u200Bg"}));
    // Vertical tab, form feed and carriage return count as space, so text made only of them gives
    // no words.
    EXPECT_EQ(split_white_space("\x0B\x0C\r"), Strings{});
    // Multi-byte letters that are not space stay whole.
    EXPECT_EQ(split_white_space("\u00E9t\u00E9"), Strings{"\u00E9t\u00E9"});
}

LaunchInputs sample_inputs(std::uint32_t ram) {
    // install_path ends in a slash and classpath is empty, and both show in the expectations
    // below.
    return {.ram_mb = ram,
            .natives_folder = "/g/versions/v/natives",
            .classpath = "",
            .main_class = "Main",
            .version_id = "v",
            .mc_version = "1.8.9",
            .player_name = "Steve",
            .player_uuid = "u",
            .access_token = "t",
            .install_path = "/g/"};
}

TEST(BuildLaunchArguments, HeapOptionsAndFixedJvmOptions) {
    struct Case {
        std::uint32_t ram;
        const char* xmx;
        const char* xms;
    };
    // -Xmx is the RAM as given. -Xms is 512, or the RAM if that is smaller: 4096 gives 512, 256
    // gives 256, and 0 passes through as 0.
    for (auto c : {Case{4096, "-Xmx4096m", "-Xms512m"}, Case{512, "-Xmx512m", "-Xms512m"},
                   Case{256, "-Xmx256m", "-Xms256m"}, Case{0, "-Xmx0m", "-Xms0m"}}) {
        auto args = build_launch_arguments(sample_inputs(c.ram), json::object());
        // The fixed part is twelve entries: two heap options, the library path, six G1 options,
        // -cp with its classpath (even when empty) and the main class. Game arguments follow,
        // which is why the helper below skips twelve.
        EXPECT_EQ(args, (Strings{c.xmx, c.xms, "-Djava.library.path=/g/versions/v/natives",
                                 "-XX:+UnlockExperimentalVMOptions", "-XX:+UseG1GC", "-XX:G1NewSizePercent=20",
                                 "-XX:G1ReservePercent=20", "-XX:MaxGCPauseMillis=50", "-XX:G1HeapRegionSize=32M",
                                 "-cp", "", "Main"}));
    }
}

TEST(BuildLaunchArguments, GameArgumentsFromArrayOrLegacyText) {
    auto game_args = [](const json& profile) {
        auto args = build_launch_arguments(sample_inputs(1024), profile);
        return Strings(args.begin() + 12, args.end());
    };
    // Only texts of the array; rule objects never reach the command line.
    json modern = {{"arguments",
                    {{"game",
                      {"--gameDir", "${game_directory}", {{"rules", json::array()}, {"value", "--demo"}}, 5,
                       "--assetsDir", "${assets_root}"}}}}};
    // The rule object and the number are skipped. ${game_directory} becomes install_path exactly
    // as given, trailing slash included, while ${assets_root} becomes "/g/assets" with one
    // separator.
    EXPECT_EQ(game_args(modern), (Strings{"--gameDir", "/g/", "--assetsDir", "/g/assets"}));
    // The legacy text, when there is no array.
    EXPECT_EQ(game_args({{"minecraftArguments", "--username ${auth_player_name} --version ${version_name}"}}),
              (Strings{"--username", "Steve", "--version", "v"}));
    // An empty array wins over the legacy text.
    EXPECT_EQ(game_args({{"arguments", {{"game", json::array()}}}, {"minecraftArguments", "--x"}}), Strings{});
    // In the legacy case ${version_name} takes the version id "v", not the Minecraft version. A
    // profile with neither source gives no game arguments.
    EXPECT_EQ(game_args(json::object()), Strings{});

    // The asset index name: assetIndex.id, else assets, else the Minecraft version.
    auto index_of = [&](const json& p) {
        json profile = p;
        profile["arguments"] = {{"game", {"${assets_index_name}"}}};
        return game_args(profile).at(0);
    };
    // The id wins over assets. A non-text id is passed over and, with no assets key, the Minecraft
    // version "1.8.9" is used. An empty text id is still taken as it is.
    EXPECT_EQ(index_of({{"assetIndex", {{"id", "17"}}}, {"assets", "legacy"}}), "17");
    EXPECT_EQ(index_of({{"assets", "legacy"}}), "legacy");
    EXPECT_EQ(index_of({{"assetIndex", {{"id", 17}}}}), "1.8.9");
    EXPECT_EQ(index_of({{"assetIndex", {{"id", ""}}}, {"assets", "legacy"}}), "");
}

// ---- game folder ------------------------------------------------------------------------------

TEST(SetOptionLine, Cases) {
    struct Case {
        const char* before;
        const char* key;
        const char* value;
        const char* after;
    };
    // The key's line is rewritten in place and other lines are kept. A missing key is appended as
    // key:value with a newline, after first ending an unterminated last line. A rewritten last
    // line without a newline stays without one, and an equal value leaves the text as it was.
    for (auto c : {
             Case{"", "skipMultiplayerWarning", "true", "skipMultiplayerWarning:true\n"},
             Case{"a:1\nskipMultiplayerWarning:false\nb:2\n", "skipMultiplayerWarning", "true",
                  "a:1\nskipMultiplayerWarning:true\nb:2\n"},
             Case{"a:1", "lang", "en_us", "a:1\nlang:en_us\n"},
             Case{"a:1\r\nlang:de_de\r\nb:2\r\n", "lang", "ja_jp", "a:1\r\nlang:ja_jp\nb:2\r\n"},
             Case{"xlang:1\nlang:de_de\n", "lang", "ja_jp", "xlang:ja_jp\nlang:de_de\n"},
             Case{"lang:en_us\n", "lang", "en_us", "lang:en_us\n"},
             Case{"a:1\nlang:ko", "lang", "ja_jp", "a:1\nlang:ja_jp"},
         }) {
        std::string text = c.before;
        set_option_line(text, c.key, c.value);
        EXPECT_EQ(text, c.after) << c.before;
    }
}

TEST(GameLanguageCode, WholeCaseSensitiveMatches) {
    // Only these four exact tags map to game codes. Any other text, including a case variant,
    // gives en_us.
    EXPECT_EQ(game_language_code("ja"), "ja_jp");
    EXPECT_EQ(game_language_code("ko"), "ko_kr");
    EXPECT_EQ(game_language_code("zh-TW"), "zh_tw");
    EXPECT_EQ(game_language_code("zh-CN"), "zh_cn");
    for (const char* other : {"zh-tw", "ja-JP", "system", "", "en"}) EXPECT_EQ(game_language_code(other), "en_us");
}

TEST(ServersDat, OneServerIsTheFiftySixBytes) {
    const unsigned char expected[] = {
        0x0A, 0x00, 0x00, 0x09, 0x00, 0x07, 's', 'e', 'r', 'v', 'e', 'r', 's', 0x0A, 0x00, 0x00, 0x00, 0x01,
        0x08, 0x00, 0x04, 'n', 'a', 'm', 'e', 0x00, 0x01, 'A',
        0x08, 0x00, 0x02, 'i', 'p', 0x00, 0x01, 'b',
        0x01, 0x00, 0x0E, 'a', 'c', 'c', 'e', 'p', 't', 'T', 'e', 'x', 't', 'u', 'r', 'e', 's', 0x01,
        0x00,
        0x00};
    static_assert(sizeof expected == 56);
    // 56 bytes are the 19-byte frame seen in the empty case below, plus 35 bytes of entry framing
    // and one byte each for the name and the address.
    EXPECT_EQ(servers_dat_bytes({{"A", "b"}}), std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(ServersDat, SizesCountsAndOversizedEntries) {
    std::string utf8_name = "\u30B5\u30FC\u30D0";  // 9 bytes
    auto bytes = servers_dat_bytes({{utf8_name, "play.example.net:25565"}, {"B", ""}});
    // The frame is 19 bytes plus 35 per entry, plus the byte lengths of name and address: 9 + 22
    // for the first entry and 1 + 0 for the second.
    EXPECT_EQ(bytes.size(), 19u + 35 + 9 + 22 + 35 + 1 + 0);
    // Offset 14 holds the server count as a big-endian 32-bit number, here 2. Offset 25 holds the
    // first name's 16-bit byte length, here 9.
    EXPECT_EQ(bytes.substr(14, 4), std::string("\0\0\0\2", 4));
    EXPECT_EQ(bytes.substr(25, 2), std::string("\0\x09", 2));

    // 65,535 bytes fit the length field; one more is left out, and the count follows.
    std::string longest(65535, 'x'), too_long(65536, 'y');
    auto kept = servers_dat_bytes({{longest, "a"}, {"n", too_long}, {too_long, "a"}});
    // The entry whose name is 65535 bytes is kept. Both entries with a 65536-byte field are
    // dropped whole, leaving one entry and a count of 1.
    EXPECT_EQ(kept.size(), 19u + 35 + 65535 + 1);
    EXPECT_EQ(kept.substr(14, 4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(kept.substr(25, 2), "\xFF\xFF");
    // With no servers only the 19-byte frame remains, with a count of zero.
    EXPECT_EQ(servers_dat_bytes({}), std::string("\x0A\0\0\x09\0\x07servers\x0A\0\0\0\0\0", 19));
}

}  // namespace
