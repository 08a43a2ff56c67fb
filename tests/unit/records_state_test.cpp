// The local state records: LocalState, Settings, InstalledGame and MinecraftAccount, their two
// writers and their round trips.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "models/records.hpp"
#include "support/record_checks.hpp"

using namespace ostrel::models;
using nlohmann::json;

namespace {

// The strings exercise escaping: a quote and a backslash, a tab and a newline, control byte 0x01,
// and a non-ASCII UTF-8 sequence. The account has empty plain tokens and filled encrypted ones.
LocalState sample_state() {
    LocalState s;
    // Member order follows the written keys: api_base_url, install_path, auto_update,
    // minimize_to_tray, r2_public_url, language.
    s.settings = {"https://api.example/v1", "/home/p/Games", true, false, "https://cdn.example/", "de-AT"};
    s.installed_games = {{"g1", "Quote \" and \\ back", "1.0", "/games/g1", "/games/g1/run"},
                         {"g2", "tab\tline\ncontrol\x01 \xc3\xa9", "2", "", ""}};
    s.account = MinecraftAccount{"uuid-1", "Steve", "", "ENC-A", "", "ENC-R", true};
    return s;
}

using ostrel::test::strip_position;

}  // namespace

TEST(StateRecords, PrettyFormIsExact) {
    const std::string expected =
        "{\n"
        "  \"settings\": {\n"
        "    \"api_base_url\": \"https://api.example/v1\",\n"
        "    \"install_path\": \"/home/p/Games\",\n"
        "    \"auto_update\": true,\n"
        "    \"minimize_to_tray\": false,\n"
        "    \"r2_public_url\": \"https://cdn.example/\",\n"
        "    \"language\": \"de-AT\"\n"
        "  },\n"
        "  \"installed_games\": [\n"
        "    {\n"
        "      \"game_id\": \"g1\",\n"
        "      \"name\": \"Quote \\\" and \\\\ back\",\n"
        "      \"version\": \"1.0\",\n"
        "      \"install_path\": \"/games/g1\",\n"
        "      \"exe_path\": \"/games/g1/run\"\n"
        "    },\n"
        "    {\n"
        "      \"game_id\": \"g2\",\n"
        "      \"name\": \"tab\\tline\\ncontrol\\u0001 \xc3\xa9\",\n"
        "      \"version\": \"2\",\n"
        "      \"install_path\": \"\",\n"
        "      \"exe_path\": \"\"\n"
        "    }\n"
        "  ],\n"
        "  \"account\": {\n"
        "    \"uuid\": \"uuid-1\",\n"
        "    \"username\": \"Steve\",\n"
        "    \"access_token\": \"\",\n"
        "    \"encrypted_access_token\": \"ENC-A\",\n"
        "    \"refresh_token\": \"\",\n"
        "    \"encrypted_refresh_token\": \"ENC-R\",\n"
        "    \"has_profile\": true\n"
        "  }\n"
        "}";
    EXPECT_EQ(write_local_state_pretty(sample_state()), expected);

    // With no games and no account, the pretty writer puts "[]" on one line and writes "account":
    // null instead of omitting the key.
    LocalState empty;
    empty.settings = {"a", "", false, true, "", "system"};
    EXPECT_EQ(write_local_state_pretty(empty),
              "{\n  \"settings\": {\n    \"api_base_url\": \"a\",\n    \"install_path\": \"\",\n"
              "    \"auto_update\": false,\n    \"minimize_to_tray\": true,\n    \"r2_public_url\": \"\",\n"
              "    \"language\": \"system\"\n  },\n  \"installed_games\": [],\n  \"account\": null\n}");
}

TEST(StateRecords, CompactFormIsExact) {
    // Same content and escapes as the pretty form, with no whitespace between tokens.
    EXPECT_EQ(write_json(sample_state()),
              "{\"settings\":{\"api_base_url\":\"https://api.example/v1\",\"install_path\":\"/home/p/Games\","
              "\"auto_update\":true,\"minimize_to_tray\":false,\"r2_public_url\":\"https://cdn.example/\","
              "\"language\":\"de-AT\"},\"installed_games\":[{\"game_id\":\"g1\",\"name\":\"Quote \\\" and \\\\ back\","
              "\"version\":\"1.0\",\"install_path\":\"/games/g1\",\"exe_path\":\"/games/g1/run\"},{\"game_id\":\"g2\","
              "\"name\":\"tab\\tline\\ncontrol\\u0001 \xc3\xa9\",\"version\":\"2\",\"install_path\":\"\",\"exe_path\":\"\"}],"
              "\"account\":{\"uuid\":\"uuid-1\",\"username\":\"Steve\",\"access_token\":\"\","
              "\"encrypted_access_token\":\"ENC-A\",\"refresh_token\":\"\",\"encrypted_refresh_token\":\"ENC-R\","
              "\"has_profile\":true}}");
    // Every control character below U+0020 that has no short escape becomes \u00xx in lower case.
    LocalState s;
    // The explicit length is needed because the leading NUL would otherwise end the string at
    // once.
    s.settings.language = std::string("\x00\x08\x0c\x0d\x1f\x7f", 6);
    auto text = write_json(s);
    // Backspace, form feed and carriage return get short escapes. 0x7F is above the control range
    // and is written as a raw byte.
    EXPECT_NE(text.find(R"("language":"\u0000\b\f\r\u001f)" "\x7f" R"(")"), std::string::npos) << text;
}

TEST(StateRecords, RoundTripsThroughEveryWriterAndReader) {
    // Covers a populated state and a default one, each through both writers and then both readers.
    // Each combination must give back an equal LocalState.
    for (const LocalState& s : {sample_state(), LocalState{}}) {
        for (const std::string& text : {write_json(s), write_local_state_pretty(s)}) {
            auto by_text = read_json<LocalState>(text);
            ASSERT_TRUE(by_text) << by_text.error();
            EXPECT_EQ(*by_text, s);
            auto by_value = read_value<LocalState>(json::parse(text));
            ASSERT_TRUE(by_value) << by_value.error();
            EXPECT_EQ(*by_value, s);
        }
    }
}

TEST(StateRecords, AbsentAndNullAccountAndUnknownKeys) {
    // Settings omit r2_public_url and language and add an unknown "theme" key. The first document
    // also adds an unknown top-level "extra" and leaves out account.
    const std::string settings = R"({"api_base_url":"a","install_path":"b","auto_update":true,"minimize_to_tray":false,"theme":"dark"})";
    for (const std::string& doc : {R"({"settings":)" + settings + R"(,"installed_games":[],"extra":[1]})",
                                   R"({"settings":)" + settings + R"(,"installed_games":[],"account":null})"}) {
        auto s = read_json<LocalState>(doc);
        ASSERT_TRUE(s) << s.error();
        // A missing account and an explicit null account both read as an empty account.
        EXPECT_FALSE(s->account);
        EXPECT_EQ(s->settings.r2_public_url, "");
        EXPECT_EQ(s->settings.language, "");  // not "system": that is the whole-file default
        // The writer drops the unknown keys, writes all six settings keys, and writes account as
        // null.
        EXPECT_EQ(write_json(*s),
                  R"({"settings":{"api_base_url":"a","install_path":"b","auto_update":true,"minimize_to_tray":false,)"
                  R"("r2_public_url":"","language":""},"installed_games":[],"account":null})");
    }
}

TEST(StateRecords, AccountRules) {
    // One MinecraftAccount document and the message expected from both readers.
    struct A {
        std::string account;
        std::optional<std::string> error;  // both paths, without position
    };
    const std::optional<std::string> ok;
    // Only uuid and username are required, and empty strings for them are accepted. Key names are
    // case-sensitive. The array form needs at least those two elements, yet the error names all 7.
    // has_profile accepts only JSON booleans.
    std::vector<A> cases = {
        {R"({"uuid":"u","username":"n"})", ok},
        {R"({"username":"n"})", "missing field `uuid`"},
        {R"({"has_profile":true})", "missing field `uuid`"},
        {R"({"uuid":"u"})", "missing field `username`"},
        {R"({"UUID":"u","username":"n"})", "missing field `uuid`"},
        {R"({"uuid":"u","username":"n","access_token":null})", "invalid type: null, expected a string"},
        {R"({"uuid":"u","username":"n","has_profile":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"uuid":"u","username":"n","has_profile":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"uuid":"","username":""})", ok},
        {R"(["u","n"])", ok},
        {R"(["u"])", "invalid length 1, expected struct MinecraftAccount with 7 elements"},
        {R"([])", "invalid length 0, expected struct MinecraftAccount with 7 elements"},
        {R"(["u","n","a","ea","r","er",true])", ok},
        {R"("u")", "invalid type: string \"u\", expected struct MinecraftAccount"},
        {R"(false)", "invalid type: boolean `false`, expected struct MinecraftAccount"},
    };
    for (const auto& c : cases) {
        auto direct = read_json<MinecraftAccount>(c.account);
        // The text reader's message carries a position, so it is stripped before comparing.
        EXPECT_EQ(direct ? std::nullopt : std::optional(strip_position(direct.error())), c.error) << c.account;
        auto value = read_value<MinecraftAccount>(json::parse(c.account));
        // The value reader's message is compared as returned, with no stripping.
        EXPECT_EQ(value ? std::nullopt : std::optional(value.error()), c.error) << c.account;
    }
    // Only uuid and username: every other field empty or false, and all seven keys written back.
    auto minimal = read_json<MinecraftAccount>(R"(["u","n"])");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(*minimal, (MinecraftAccount{"u", "n", "", "", "", "", false}));
    EXPECT_EQ(write_json(*minimal),
              R"({"uuid":"u","username":"n","access_token":"","encrypted_access_token":"","refresh_token":"",)"
              R"("encrypted_refresh_token":"","has_profile":false})");
    // A repeated key in the file fails, even with equal values.
    auto twice = read_json<MinecraftAccount>(R"({"uuid":"u","uuid":"u","username":"n"})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(strip_position(twice.error()), "duplicate field `uuid`");
    // A bad account fails the whole state.
    auto state = read_json<LocalState>(
        R"({"settings":["a","b",true,false],"installed_games":[],"account":{"username":"n"}})");
    // The four-element settings array reads, so the failure comes from the account object alone.
    ASSERT_FALSE(state);
    // Unlike the other checks, the position is kept: errors nested in a larger document report
    // where the failing object ends in the text.
    EXPECT_EQ(state.error(), "missing field `uuid` at line 1 column 80");
}
