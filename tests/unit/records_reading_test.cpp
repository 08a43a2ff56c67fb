// The record reading rules on both paths: error texts, positions, array forms, duplicates,
// nulls, number bounds, nesting, string decoding and JSON syntax.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "models/records.hpp"
#include "support/record_checks.hpp"

using namespace ostrel::models;
using nlohmann::json;

namespace {

// The four members Settings requires, in object form; the tests paste it wherever a valid settings
// value is needed.
const std::string S = R"({"api_base_url":"a","install_path":"b","auto_update":true,"minimize_to_tray":false})";

// The message without its position suffix; fails the test when the suffix is missing.
std::string message_of(const std::string& error) {
    // The pattern is anchored at the end of the text and kept static, so it is compiled only once.
    static const std::regex suffix(R"( at line [0-9]+ column [0-9]+$)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(error, m, suffix)) << error;
    // With no suffix the whole error is returned, so the comparison that follows fails and shows
    // it.
    return m.empty() ? error : error.substr(0, static_cast<std::size_t>(m.position(0)));
}

// nullopt: the text reads.
template <class T>
std::optional<std::string> text_error(const std::string& text) {
    // The text path: read_json on the raw document, so position suffixes are present and are
    // stripped.
    auto r = read_json<T>(text);
    if (r) return std::nullopt;
    return message_of(r.error());
}

using ostrel::test::value_error;  // value-path errors carry no position: any suffix shows as a mismatch

// Each case carries one expected result per path, because some inputs fail differently on each.
struct Case {
    std::string input;
    std::optional<std::string> text;   // error on the text path, nullopt when it reads
    std::optional<std::string> value;  // error on the value path
};

}  // namespace

TEST(RecordReading, LocalStateOnBothPaths) {
    // ok is an empty optional, meaning the input must read on that path.
    const std::optional<std::string> ok;
    auto missing_settings = std::optional<std::string>("missing field `settings`");
    // "Settings" with a capital does not fill settings, because keys match by exact bytes. Only
    // the text path reports the repeated account key. When settings and account are both 5, the
    // text path reports settings, met first in the text, while the value path reports account,
    // which sorts first by byte. Unknown members, nested or inside an installed game, are skipped.
    std::vector<Case> cases = {
        {"{}", missing_settings, missing_settings},
        {R"({"Settings":)" + S + R"(,"installed_games":[]})", missing_settings, missing_settings},
        {R"({"settings":)" + S + R"(,"installed_games":[]})", ok, ok},
        {R"({"settings":)" + S + R"(,"installed_games":[],"account":null})", ok, ok},
        {R"({"settings":)" + S + R"(,"installed_games":[],"account":null,"account":null})",
         "duplicate field `account`", ok},
        {R"({"settings":)" + S + R"(,"installed_games":{}})", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {R"({"settings":)" + S + R"(,"installed_games":[5]})",
         "invalid type: integer `5`, expected struct InstalledGame",
         "invalid type: integer `5`, expected struct InstalledGame"},
        {R"({"settings":)" + S + R"(,"installed_games":[{"game_id":"g","name":"n","version":"v","install_path":"p"}]})",
         "missing field `exe_path`", "missing field `exe_path`"},
        {R"({"settings":)" + S +
             R"(,"installed_games":[{"game_id":"g","name":"n","version":"v","install_path":"p","exe_path":"e","x":1}]})",
         ok, ok},
        // Text path: the first member in the document; value path: the first key in byte order.
        {R"({"settings":5,"installed_games":[],"account":5})", "invalid type: integer `5`, expected struct Settings",
         "invalid type: integer `5`, expected struct MinecraftAccount"},
        {R"({"installed_games":[],"unknown":{"a":[1,{"b":null}]},"settings":)" + S + "}", ok, ok},
        {"[" + S + ",[]]", ok, ok},
        {"[" + S + ",[],null]", ok, ok},
        {"[" + S + "]", "invalid length 1, expected struct LocalState with 3 elements",
         "invalid length 1, expected struct LocalState with 3 elements"},
        {"[]", "invalid length 0, expected struct LocalState with 3 elements",
         "invalid length 0, expected struct LocalState with 3 elements"},
        {"5", "invalid type: integer `5`, expected struct LocalState",
         "invalid type: integer `5`, expected struct LocalState"},
        {"\"x\"", "invalid type: string \"x\", expected struct LocalState",
         "invalid type: string \"x\", expected struct LocalState"},
        {"null", "invalid type: null, expected struct LocalState", "invalid type: null, expected struct LocalState"},
    };
    // In the array form both paths take two or three elements: settings, installed games, then the
    // optional account. With fewer, the message names three.
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<LocalState>(c.input), c.text) << c.input;
        EXPECT_EQ(value_error<LocalState>(c.input), c.value) << c.input;
    }
}

// A present language must be a string, so null is refused rather than read as absent. 1 and "true"
// are not taken as booleans. The array form takes four to six elements.
TEST(RecordReading, SettingsFieldsAndArrayForm) {
    const std::optional<std::string> ok;
    const std::string base = R"("api_base_url":"a","install_path":"b","auto_update":true,"minimize_to_tray":false)";
    // A seventh element fails differently on the two paths. The text path stops after six and
    // finds bytes left over, while the value path judges the whole array's length.
    std::vector<Case> cases = {
        {"{" + base + R"(,"language":null})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"({"api_base_url":"a","install_path":"b","auto_update":1,"minimize_to_tray":false})",
         "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
        {R"({"api_base_url":"a","install_path":"b","auto_update":"true","minimize_to_tray":false})",
         "invalid type: string \"true\", expected a boolean", "invalid type: string \"true\", expected a boolean"},
        {R"({"install_path":"b"})", "missing field `api_base_url`", "missing field `api_base_url`"},
        {R"(["a","b",true,false])", ok, ok},
        {R"(["a","b",true,false,"r2","de"])", ok, ok},
        {R"(["a","b",true])", "invalid length 3, expected struct Settings with 6 elements",
         "invalid length 3, expected struct Settings with 6 elements"},
        {R"(["a","b",true,false,"x","y","z"])", "trailing characters",
         "invalid length 7, expected fewer elements in array"},
        {R"(["a","b",true,false,"x",null])", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {"true", "invalid type: boolean `true`, expected struct Settings",
         "invalid type: boolean `true`, expected struct Settings"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<Settings>(c.input), c.text) << c.input;
        EXPECT_EQ(value_error<Settings>(c.input), c.value) << c.input;
    }
    // A four-element array leaves r2_public_url and language as empty strings.
    auto four = read_json<Settings>(R"(["a","b",true,false])");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->r2_public_url, "");
    EXPECT_EQ(four->language, "");
}

// Columns are 1-based and point at the last byte read when the error is found. For "{}" that is
// the closing brace at column 2, and for `{"settings":5}` it is the 5 at column 13. Empty input
// reports column 0.
TEST(RecordReading, PositionSuffix) {
    struct P {
        std::string input;
        std::string error;
    };
    std::vector<P> cases = {
        {"{}", "missing field `settings` at line 1 column 2"},
        {"  {}", "missing field `settings` at line 1 column 4"},
        {"{\n}", "missing field `settings` at line 2 column 1"},
        {R"({"settings":5})", "invalid type: integer `5`, expected struct Settings at line 1 column 13"},
        {"{\n  \"settings\": 5\n}", "invalid type: integer `5`, expected struct Settings at line 2 column 15"},
        {"[]", "invalid length 0, expected struct LocalState with 3 elements at line 1 column 2"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"settings\"", "EOF while parsing an object at line 1 column 11"},
    };
    for (const auto& c : cases) {
        auto r = read_json<LocalState>(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
    // `["a","b",true,false,"x","y",` is 28 bytes, so the surplus "z" opens at column 29.
    auto r = read_json<Settings>(R"(["a","b",true,false,"x","y","z"])");
    EXPECT_EQ(r.error(), "trailing characters at line 1 column 29");  // the first byte of the surplus element
    EXPECT_EQ(read_json<ServerEntry>("{\"name\":\"n\",\"address\":\"a\"}\n x").error(),
              "trailing characters at line 2 column 2");
}

// ApiTag's id is read as i32 and ApiManifestFile's size as i64, and both paths must give identical
// messages.
TEST(RecordReading, IntegerBoundsOnBothPaths) {
    const std::optional<std::string> ok;
    struct B {
        std::string number;
        std::optional<std::string> error;
    };
    // An integer out of range is an "invalid value", while any float, even a whole one like 5.0,
    // is an "invalid type". 1e3 counts as a float and is shown as 1000.0. Strings holding digits
    // are not converted.
    std::vector<B> i32 = {
        {"-2147483648", ok},
        {"2147483647", ok},
        {"0", ok},
        {"2147483648", "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"5.0", "invalid type: floating point `5.0`, expected i32"},
        {"1e3", "invalid type: floating point `1000.0`, expected i32"},
        {"\"7\"", "invalid type: string \"7\", expected i32"},
        {"null", "invalid type: null, expected i32"},
        {"true", "invalid type: boolean `true`, expected i32"},
        {"[]", "invalid type: sequence, expected i32"},
        {"{}", "invalid type: map, expected i32"},
    };
    for (const auto& c : i32) {
        // name is supplied so that the id is the only fault in each document.
        std::string doc = R"({"id":)" + c.number + R"(,"name":"n"})";
        EXPECT_EQ(text_error<ApiTag>(doc), c.error) << doc;
        EXPECT_EQ(value_error<ApiTag>(doc), c.error) << doc;
    }
    // 9223372036854775808 (2^63) still reads as an integer, one too large, and is reported as a
    // value error. 18446744073709551616 (2^64) does not fit an unsigned 64-bit integer, so it is
    // read as a float and reported as a type error in exponent form.
    std::vector<B> i64 = {
        {"9223372036854775807", ok},
        {"-9223372036854775808", ok},
        {"-1", ok},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i64"},
        {"1.5", "invalid type: floating point `1.5`, expected i64"},
        {"\"1\"", "invalid type: string \"1\", expected i64"},
    };
    for (const auto& c : i64) {
        std::string doc = R"({"path":"p","hash":"h","size":)" + c.number + R"(,"url":"u"})";
        EXPECT_EQ(text_error<ApiManifestFile>(doc), c.error) << doc;
        EXPECT_EQ(value_error<ApiManifestFile>(doc), c.error) << doc;
    }
    // The extremes read back exactly, the lowest i32 included.
    auto low = read_json<ApiTag>(R"({"id":-2147483648,"name":"n"})");
    ASSERT_TRUE(low);
    EXPECT_EQ(low->id, -2147483648);
    auto high = read_json<ApiManifestFile>(R"({"path":"p","hash":"h","size":9223372036854775807,"url":"u"})");
    ASSERT_TRUE(high);
    EXPECT_EQ(high->size, 9223372036854775807);
}

TEST(RecordReading, NestingLimitCountsOpenContainers) {
    // The record's own object is one level; the server list's arrays fill up the rest.
    auto version_with = [](int arrays) {
        return R"({"id":1,"tag_id":2,"version_name":"v","is_primary":true,"server_list":)" +
               std::string(static_cast<std::size_t>(arrays), '[') + std::string(static_cast<std::size_t>(arrays), ']') +
               "}";
    };
    // 126 arrays plus the record's own object make 127 open levels, which is accepted; 127 arrays
    // make 128 and fail.
    EXPECT_TRUE(read_json<ApiTagVersion>(version_with(126)));  // 127 open at once
    auto too_deep = read_json<ApiTagVersion>(version_with(127));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(message_of(too_deep.error()), "recursion limit exceeded");
    // In a list the array itself counts too.
    EXPECT_TRUE(read_json_list<ApiTagVersion>("[" + version_with(125) + "]"));
    EXPECT_EQ(message_of(read_json_list<ApiTagVersion>("[" + version_with(126) + "]").error()),
              "recursion limit exceeded");
    // Objects count like arrays.
    std::string objects;
    // 127 nested objects under the record's object make 128 open levels, one past the limit.
    for (int i = 0; i < 127; ++i) objects += R"({"a":)";
    objects += "1" + std::string(127, '}');
    EXPECT_EQ(message_of(read_json<ApiTagVersion>(
                             R"({"id":1,"tag_id":2,"version_name":"v","is_primary":true,"server_list":)" + objects + "}")
                             .error()),
              "recursion limit exceeded");
    // The value of an unknown key is skipped whatever its depth, but must be well formed.
    const std::size_t deep = 100000;
    // These 100000 open arrays, under the unknown key junk, pass without the recursion error a
    // known field gets at 128 levels.
    std::string skipped = R"({"id":3,"name":"n","junk":)" + std::string(deep, '[') + std::string(deep, ']') + "}";
    EXPECT_TRUE(read_json<ApiTag>(skipped));
    // With one ] short, the inner 99999 arrays close, and the outermost array then meets } where
    // it needs a comma or ].
    std::string unbalanced = R"({"id":3,"name":"n","junk":)" + std::string(deep, '[') + std::string(deep - 1, ']') + "}";
    EXPECT_EQ(message_of(read_json<ApiTag>(unbalanced).error()), "expected `,` or `]`");
}

TEST(RecordReading, SyntaxErrors) {
    struct E {
        std::string input;
        std::string message;
    };
    std::vector<E> cases = {
        {R"({"settings":)" + S + ",}", "trailing comma"},
        {"[" + S + ",[],]", "trailing comma"},
        {R"({"settings" )" + S + "}", "expected `:`"},
        {"{settings:1}", "key must be a string"},
        {R"({"settings":)" + S + R"( "installed_games":[]})", "expected `,` or `}`"},
        {R"({"settings":)" + S + R"(,"installed_games":[])", "EOF while parsing an object"},
        {R"({"settings":)" + S + R"(,"installed_games":[["g","n","v","p","e"] 2]})", "expected `,` or `]`"},
        {R"({"settings":tru})", "expected ident"},
        {R"({"settings":{"api_base_url":"a\q"}})", "invalid escape"},
        {R"({"settings":{"api_base_url":"a\u12G4"}})", "invalid escape"},
        {"{\"settings\":{\"api_base_url\":\"a\x01\"}}", "control character (\\u0000-\\u001F) found while parsing a string"},
        {"{\"settings\":{\"api_base_url\":\"a\xff\"}}", "invalid unicode code point"},
        {"{\"settings\":{\"api_base_url\":\"a\xc3\"}}", "invalid unicode code point"},
        {"{\"settings\":{\"api_base_url\":\"\xed\xa0\x80\"}}", "invalid unicode code point"},  // encoded surrogate
        {R"({"settings":{"api_base_url":"\ud800"}})", "unexpected end of hex escape"},
        {R"({"settings":{"api_base_url":"\ud800\u0041"}})", "lone leading surrogate in hex escape"},
        {R"({"settings":{"api_base_url":"\udc00"}})", "lone leading surrogate in hex escape"},
        {R"({"settings":{"api_base_url":"abc)", "EOF while parsing a string"},
        {R"({"settings":01})", "invalid number"},
        {R"({"settings":-})", "invalid number"},
        {R"({"settings":1.})", "invalid number"},
        {R"({"settings":@})", "expected value"},
        {R"({"x":[1,],"settings":5})", "trailing comma"},
        {R"({"x":{"a" 1}})", "expected `:`"},
        {R"({"settings":)" + S + R"(,"installed_games":[]} {})", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = read_json<LocalState>(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(message_of(r.error()), c.message) << c.input;
    }
    // 1e400 overflows a double and is refused, while 1e-400 underflows and is read as 0.0 without
    // error.
    auto huge = read_json<LauncherVersionInfo>(R"({"version":1e400,"release_notes":"","platforms":[]})");
    ASSERT_FALSE(huge);
    EXPECT_EQ(message_of(huge.error()), "number out of range");
    auto tiny = read_json<LauncherVersionInfo>(R"({"version":1e-400,"release_notes":"","platforms":[]})");
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->version, 0.0);
}

TEST(RecordReading, StringsAndKeysAreDecoded) {
    struct D {
        std::string literal;
        std::string decoded;
    };
    std::vector<D> cases = {
        {R"("plain")", "plain"},
        {R"("")", ""},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
        {R"("\u0000")", std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        auto r = read_json<ServerEntry>(R"({"name":)" + c.literal + R"(,"address":"a"})");
        ASSERT_TRUE(r) << c.literal << r.error();
        EXPECT_EQ(r->name, c.decoded) << c.literal;
    }
    // Keys are compared after unescaping, byte for byte.
    auto escaped_key = read_json<ServerEntry>(R"({"n\u0061me":"x","address":"y"})");
    ASSERT_TRUE(escaped_key);
    EXPECT_EQ(escaped_key->name, "x");
    EXPECT_EQ(message_of(read_json<ServerEntry>(R"({"Name":"x","address":"y"})").error()), "missing field `name`");
    // The found part shows the decoded string, escaped as JSON.
    EXPECT_EQ(message_of(read_json<ApiTag>(R"({"id":"a\"b\u0001","name":"n"})").error()),
              R"(invalid type: string "a\"b\u0001", expected i32)");
}

TEST(RecordReading, DuplicatesAndAnyValues) {
    // Unknown keys may repeat; known keys may not, even with equal values.
    EXPECT_TRUE(read_json<ServerEntry>(R"({"x":1,"name":"n","x":2,"address":"a"})"));
    EXPECT_EQ(message_of(read_json<ServerEntry>(R"({"name":"n","name":"n","address":"a"})").error()),
              "duplicate field `name`");
    // Inside an any-JSON value, keys are held in byte order and a repeated key keeps its last value.
    auto tag = read_json<ApiTag>(R"({"id":1,"name":{"b":"2","a":"1","a":"3","B":null,"\u00e9":[1.5,-2,true]}})");
    ASSERT_TRUE(tag);
    EXPECT_EQ(write_json(*tag),
              "{\"id\":1,\"group_id\":0,\"slug\":\"\",\"name\":{\"B\":null,\"a\":\"3\",\"b\":\"2\",\"\xc3\xa9\":[1.5,-2,true]},"
              "\"background_hash\":null,\"sort_order\":0}");
    // The stored name equals a json parsed from the same members without the repeat, so the order
    // they were written in does not affect equality.
    EXPECT_EQ(tag->name, json::parse(R"({"b":"2","a":"3","B":null,"\u00e9":[1.5,-2,true]})"));
}
