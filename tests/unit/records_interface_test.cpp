// The page's records: localized_text, build_image_url, the five conversions and the writers.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "models/records.hpp"

using namespace ostrel::models;
using nlohmann::json;

// For "de-AT", localized_text tries the key "de-AT", then "de", then keys that begin with "de",
// then "en", then the first member holding a string. An empty string is passed over as a match
// while a single space is not. Values that are not strings are skipped, a plain string value is
// returned as is, and any other non-object gives "".
TEST(InterfaceRecords, LocalizedText) {
    struct L {
        std::string value;  // JSON text (members in the order written)
        std::string lang;
        std::string expected;
    };
    std::vector<L> cases = {
        {R"({"de":"Hallo","en":"Hello"})", "de", "Hallo"},
        {R"({"de":"Hallo","en":"Hello"})", "de-AT", "Hallo"},
        {R"({"de":"Hallo","en":"Hello"})", "fr", "Hello"},
        {R"({"de":"Hallo","en":"Hello"})", "fr-CA", "Hello"},
        {R"({"de":"Hallo","en":"Hello"})", "-x", "Hallo"},  // the empty prefix matches every key
        {R"({"en-GB":"Colour","en":""})", "en-US", "Colour"},
        {R"({"pt-PT":"B","pt":"A"})", "pt-BR", "A"},
        {R"({"zh-TW":"T","zhx":"X"})", "zh-CN", "T"},
        {R"({"zhx":"X","en":"E"})", "zh-CN", "X"},
        {R"({"en":5,"de":"Hallo"})", "en", "Hallo"},
        {R"({"b":"2","a":"1"})", "xx", "1"},
        {R"({"en_US":"U","en-GB":"G","fr":"F"})", "it", "G"},
        {R"({"EN":"upper","fr":"F"})", "en", "upper"},  // no "en" member: the first that counts, by key order
        {R"({"de":" ","en":"Hello"})", "de", " "},
        {R"({"de":null,"en":{"x":"y"},"fr":["a"]})", "de", ""},
        {R"({})", "en", ""},
        {R"({"en":""})", "en", ""},
        {R"("Hi")", "de", "Hi"},
        {R"("")", "de", ""},
        {"null", "en", ""},
        {"5", "en", ""},
        {"true", "en", ""},
        {R"(["Hello"])", "en", ""},
    };
    // nlohmann::json objects keep their keys sorted by byte, so "first" in these cases means first
    // in byte order. "a" comes before "b", uppercase "EN" before "fr", and "en-GB" before "en_US"
    // because '-' sorts below '_'.
    for (const auto& c : cases) EXPECT_EQ(localized_text(json::parse(c.value), c.lang), c.expected) << c.value << " " << c.lang;
}

// build_image_url strips every trailing slash from the base, then appends "/", the hash's first
// two bytes, "/" and the rest. It gives "" when the base is empty, when the hash is missing or has
// two bytes or fewer, or when byte 2 of the hash falls inside a UTF-8 character. For "/" the
// stripped base is empty yet the URL is "/ab/cdef", so the emptiness check looks at the base as
// given.
TEST(InterfaceRecords, BuildImageUrl) {
    struct U {
        std::string base;
        std::optional<std::string> hash;
        std::string expected;
    };
    std::vector<U> cases = {
        {"https://cdn.example", "abcdef", "https://cdn.example/ab/cdef"},
        {"/store/", "abc", "/store/ab/c"},
        {"/store//", "abcdef", "/store/ab/cdef"},
        {"/", "abcdef", "/ab/cdef"},
        {"x", "ABCD", "x/AB/CD"},
        {"https://cdn.example", "ab", ""},
        {"https://cdn.example", "", ""},
        {"https://cdn.example", std::nullopt, ""},
        {"", "abcdef", ""},
        {"b", "a\xc3\xa9x", ""},         // byte 2 falls inside a two-byte character
        {"b", "\xc3\xa9x", "b/\xc3\xa9/x"},  // a two-byte character is split after it
        {"b", "\xc3\xa9", ""},           // two bytes only
    };
    for (const auto& c : cases) EXPECT_EQ(build_image_url(c.base, c.hash), c.expected) << c.base << " " << c.hash.value_or("<none>");
}

TEST(InterfaceRecords, GameFromGroup) {
    auto g = read_json<ApiGroup>(
        R"({"id":7,"slug":"sky","name":{"en":"Sky","de":"Himmel"},"description":"Desc","icon_hash":"abcdef",)"
        R"("status":"published","social_links":{"x":["y"]},"requires_whitelist":true,"sort_order":3,"online_count":12,"is_online":false})");
    ASSERT_TRUE(g);
    // "de-AT" picks "Himmel" through the "de" key. The game's id is the slug and group_id is the
    // numeric id. The cover comes from icon_hash (held as cover_hash) with the base's trailing
    // slash dropped, and with no hero hash the hero URL is empty. sort_order is not written.
    Game game = to_game(*g, "de-AT", "https://cdn.example/");
    EXPECT_EQ(write_json(game),
              R"({"id":"sky","group_id":7,"name":"Himmel","description":"Desc","cover_image_url":"https://cdn.example/ab/cdef",)"
              R"("hero_image_url":"","status":"published","online_count":12,"is_online":false,"requires_whitelist":true,)"
              R"("social_links":{"x":["y"]}})");
    g->social_links = nullptr;
    g->cover_hash = "0123";
    // An empty base leaves both image URLs empty even with a hash set, and null social_links is
    // written out as null rather than left out.
    Game no_links = to_game(*g, "en", "");
    EXPECT_EQ(no_links.cover_image_url, "");
    EXPECT_EQ(no_links.hero_image_url, "");
    EXPECT_NE(write_json(no_links).find(R"("social_links":null})"), std::string::npos);
}

TEST(InterfaceRecords, LaunchModeAndGameVersion) {
    ApiTag t{4, 9, "slug", json::parse(R"({"en":"Survival"})"), "ffee00", 1};
    // "fr" has no entry, so the name falls back through localized_text to the "en" text. The image
    // URL splits "ffee00" after its second byte.
    EXPECT_EQ(write_json(to_launch_mode(t, "fr", "http://127.0.0.1/r2")),
              R"({"id":4,"name":"Survival","image":"http://127.0.0.1/r2/ff/ee00"})");

    // The numeric id and tag_id become decimal strings ("-7", "0"), is_primary becomes is_latest,
    // and the fields that are absent are written as "", 0 or null.
    auto minimal = read_json<ApiTagVersion>(R"({"id":-7,"tag_id":0,"version_name":"1.0","is_primary":true})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(write_json(to_game_version(*minimal)),
              R"({"id":"-7","game_id":"0","version":"1.0","release_notes":"","download_url":"","file_size":0,)"
              R"("checksum":"","is_latest":true,"minecraft_config":null,"server_list":null})");
    auto full = read_json<ApiTagVersion>(
        R"({"id":42,"tag_id":3,"version_name":"2.0","is_primary":false,"minecraft_config":{"version":"1.20.1","loader":"forge"},)"
        R"("jdk_version_id":17,"server_list":[{"name":"A"}],"manifest_hash":"hh","total_size":-5})");
    ASSERT_TRUE(full);
    // total_size is copied to file_size as is, even when negative, and manifest_hash becomes
    // checksum. minecraft_config is held as a json value, so its keys come back in byte order,
    // "loader" before "version". jdk_version_id does not appear in the output.
    EXPECT_EQ(write_json(to_game_version(*full)),
              R"({"id":"42","game_id":"3","version":"2.0","release_notes":"","download_url":"","file_size":-5,)"
              R"("checksum":"hh","is_latest":false,"minecraft_config":{"loader":"forge","version":"1.20.1"},)"
              R"("server_list":[{"name":"A"}]})");
}

TEST(InterfaceRecords, AnnouncementAndNotification) {
    const std::string base = "https://cdn.example";
    // The localized title is null, so the plain "Plain" stays, while the localized content
    // "Inhalt" replaces "Body". image_url here holds a hash that is turned into a URL. A group of
    // 0 still gives game_id "0", and an empty created_at and category are written as null.
    ApiAnnouncement a{"a1", 0, "Plain", "Body", nullptr, json::parse(R"({"de":"Inhalt"})"), "abcdef", "", ""};
    EXPECT_EQ(write_json(to_announcement(a, "de", base)),
              R"({"id":"a1","title":"Plain","content":"Inhalt","image_url":"https://cdn.example/ab/cdef",)"
              R"("game_id":"0","date":null,"category":null})");
    a.group_id = -3;
    a.created_at = "2024-05-01";
    a.category = "news";
    a.title = "";
    a.image_url = "";
    auto converted = to_announcement(a, "de", base);
    // Once the plain title is empty the title stays empty, and an empty hash gives an empty image
    // URL here, not null.
    EXPECT_EQ(converted.title, "");
    EXPECT_EQ(converted.image_url, "");
    EXPECT_EQ(converted.game_id, "-3");
    EXPECT_EQ(converted.date, "2024-05-01");
    EXPECT_EQ(converted.category, "news");
    a.group_id.reset();
    a.image_url = "abcdef";
    // Without a base no URL is built even though a hash is set, and a group_id that was reset
    // gives a null game_id.
    EXPECT_EQ(to_announcement(a, "de", "").image_url, "");
    EXPECT_EQ(to_announcement(a, "de", base).game_id, std::nullopt);

    ApiNotification n{"n1", "T", "M", json::parse(R"({"en":"Title"})"), "", "warning", "", ""};
    // The localized "Title" replaces "T", and the empty fifth value leaves the message "M". Unlike
    // an announcement's date, an empty created_at is written as "" rather than null, and an empty
    // hash gives a null image_url.
    EXPECT_EQ(write_json(to_notification(n, "en", base)),
              R"({"id":"n1","title":"Title","message":"M","notification_type":"warning","created_at":"",)"
              R"("game_id":null,"image_url":null})");
    n.image_url = "abcdef";
    // With no base a notification's image_url is nullopt, whereas an announcement's is "".
    EXPECT_EQ(to_notification(n, "en", "").image_url, std::nullopt);
    EXPECT_EQ(to_notification(n, "en", base).image_url, "https://cdn.example/ab/cdef");
}

TEST(InterfaceRecords, InstallProgressAndLists) {
    // 4294967295, the largest 32-bit unsigned value, comes out unchanged, and the quotes inside
    // detail are escaped.
    EXPECT_EQ(write_json(InstallProgress{"libraries", 3, 4294967295u, "a \"b\""}),
              R"({"stage":"libraries","current":3,"total":4294967295,"detail":"a \"b\""})");
    // An empty list is written as "[]", not as null.
    EXPECT_EQ(write_json_list(std::vector<LaunchMode>{}), "[]");
    EXPECT_EQ(write_json_list(std::vector<LaunchMode>{{1, "a", ""}, {2, "b", "c"}}),
              R"([{"id":1,"name":"a","image":""},{"id":2,"name":"b","image":"c"}])");
}

TEST(InterfaceRecords, WrittenRecordsReadBack) {
    // online_count is left unset here, so the round trip also covers an empty optional.
    Game game{"id", 1, "n", "d", "c", "h", "s", std::nullopt, true, false, json::parse(R"({"a":[1,2.5,null]})")};
    GameVersion version{"1", "2", "v", "", "", -1, "x", true, json::parse(R"({"k":"v"})"), json::parse("[1]")};
    Announcement announcement{"a", "t", "c", "", std::nullopt, "d", std::nullopt};
    Notification notification{"n", "t", "m", "info", "", std::nullopt, "u"};
    EXPECT_EQ(*read_json<Game>(write_json(game)), game);
    // The newline is escaped when written and decoded back when read.
    EXPECT_EQ(*read_json<LaunchMode>(write_json(LaunchMode{-1, "\n", "i"})), (LaunchMode{-1, "\n", "i"}));
    EXPECT_EQ(*read_json<GameVersion>(write_json(version)), version);
    EXPECT_EQ(*read_json<Announcement>(write_json(announcement)), announcement);
    EXPECT_EQ(*read_json<Notification>(write_json(notification)), notification);
    // read_value takes an already parsed json value rather than text.
    EXPECT_EQ(*read_value<InstallProgress>(json::parse(write_json(InstallProgress{"s", 1, 2, "d"}))),
              (InstallProgress{"s", 1, 2, "d"}));
}
