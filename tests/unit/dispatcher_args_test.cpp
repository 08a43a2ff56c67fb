// The argument reader: each argument type against the values a page may send, the order in
// which keys are checked, and keys no command names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "models/json_value.hpp"

using namespace ostrel::commands;
using nlohmann::json;

namespace {

// A made-up record: an object with a text "id"; the reader's own texts for anything else.
std::expected<std::any, std::string> read_item(const json& value) {
    if (!value.is_object()) return std::unexpected(ostrel::models::invalid_type(ostrel::models::found_part(value), "struct Item"));
    auto id = value.find("id");
    if (id == value.end()) return std::unexpected(std::string("missing field `id`"));
    if (!id->is_string()) return std::unexpected(ostrel::models::invalid_type(ostrel::models::found_part(*id), "a string"));
    return std::any(id->get<std::string>());
}

Command probe(std::vector<ArgSpec> args) {
    return {"probe_args", std::move(args), Mode::Inline, [](const CommandContext&) { return json_null(); }};
}

// The value read, written back as text so one column of the table can hold every type.
std::string shown(ArgType type, const Args& args) {
    switch (type) {
        case ArgType::Text: return args.text(0);
        case ArgType::U32: return std::to_string(args.u32(0));
        case ArgType::I32: return std::to_string(args.i32(0));
        case ArgType::I64: return std::to_string(args.i64(0));
        case ArgType::Record: return args.record<std::string>(0);
    }
    return {};
}

struct Case {
    ArgType type;
    const char* value;  // the JSON text under the key "v"
    bool ok;
    std::string expected;  // the value read, or the reason after the dispatcher's prefix
};

const std::vector<Case> kCases = {
    // text
    {ArgType::Text, R"("")", true, ""},
    {ArgType::Text, R"("héllo \"x\"")", true, "héllo \"x\""},
    {ArgType::Text, "null", false, "invalid type: null, expected a string"},
    {ArgType::Text, "5", false, "invalid type: integer `5`, expected a string"},
    {ArgType::Text, "true", false, "invalid type: boolean `true`, expected a string"},
    {ArgType::Text, R"(["a"])", false, "invalid type: sequence, expected a string"},
    {ArgType::Text, R"({"a":1})", false, "invalid type: map, expected a string"},
    // u32
    {ArgType::U32, "0", true, "0"},
    {ArgType::U32, "4294967295", true, "4294967295"},
    {ArgType::U32, "-1", false, "invalid value: integer `-1`, expected u32"},
    {ArgType::U32, "4294967296", false, "invalid value: integer `4294967296`, expected u32"},
    {ArgType::U32, "12.5", false, "invalid type: floating point `12.5`, expected u32"},
    {ArgType::U32, "1.0", false, "invalid type: floating point `1.0`, expected u32"},
    {ArgType::U32, "1e3", false, "invalid type: floating point `1000.0`, expected u32"},
    {ArgType::U32, R"("5")", false, "invalid type: string \"5\", expected u32"},
    {ArgType::U32, "null", false, "invalid type: null, expected u32"},
    {ArgType::U32, "false", false, "invalid type: boolean `false`, expected u32"},
    // i32
    {ArgType::I32, "-2147483648", true, "-2147483648"},
    {ArgType::I32, "2147483647", true, "2147483647"},
    {ArgType::I32, "2147483648", false, "invalid value: integer `2147483648`, expected i32"},
    {ArgType::I32, "-2147483649", false, "invalid value: integer `-2147483649`, expected i32"},
    {ArgType::I32, "5.0", false, "invalid type: floating point `5.0`, expected i32"},
    {ArgType::I32, R"("7")", false, "invalid type: string \"7\", expected i32"},
    {ArgType::I32, "[]", false, "invalid type: sequence, expected i32"},
    // i64
    {ArgType::I64, "-9223372036854775808", true, "-9223372036854775808"},
    {ArgType::I64, "9223372036854775807", true, "9223372036854775807"},
    {ArgType::I64, "9223372036854775808", false, "invalid value: integer `9223372036854775808`, expected i64"},
    {ArgType::I64, "18446744073709551615", false, "invalid value: integer `18446744073709551615`, expected i64"},
    {ArgType::I64, "2.5", false, "invalid type: floating point `2.5`, expected i64"},
    {ArgType::I64, "null", false, "invalid type: null, expected i64"},
    {ArgType::I64, "{}", false, "invalid type: map, expected i64"},
    // record: the record reader's text is the reason, unchanged
    {ArgType::Record, R"({"id":"a","more":1})", true, "a"},
    {ArgType::Record, "{}", false, "missing field `id`"},
    {ArgType::Record, R"({"id":3})", false, "invalid type: integer `3`, expected a string"},
    {ArgType::Record, "null", false, "invalid type: null, expected struct Item"},
    {ArgType::Record, R"("{}")", false, "invalid type: string \"{}\", expected struct Item"},
};

}  // namespace

TEST(ReadArgs, EachTypeAgainstTheValuesAPageMaySend) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("value ") + c.value + ", type " + std::to_string(static_cast<int>(c.type)));
        auto command = probe({{"v", c.type, c.type == ArgType::Record ? read_item : nullptr}});
        auto args = read_args(command, json{{"v", json::parse(c.value)}});
        if (c.ok) {
            ASSERT_TRUE(args.has_value()) << args.error();
            EXPECT_EQ(shown(c.type, *args), c.expected);
        } else {
            ASSERT_FALSE(args.has_value());
            EXPECT_EQ(args.error(), "invalid args `v` for command `probe_args`: " + c.expected);
        }
    }
}

TEST(ReadArgs, FirstFailingKeyInDeclaredOrderIsReported) {
    auto command = probe({{"gameId", ArgType::Text}, {"pid", ArgType::U32}});
    struct {
        const char* args;
        const char* error;
    } cases[] = {
        {"{}", "invalid args `gameId` for command `probe_args`: command probe_args missing required key gameId"},
        // the missing first key wins over the wrong second one
        {R"({"pid":-1})", "invalid args `gameId` for command `probe_args`: command probe_args missing required key gameId"},
        {R"({"gameId":1,"pid":-1})", "invalid args `gameId` for command `probe_args`: invalid type: integer `1`, expected a string"},
        {R"({"gameId":"g"})", "invalid args `pid` for command `probe_args`: command probe_args missing required key pid"},
        {R"({"gameId":"g","pid":"5"})", "invalid args `pid` for command `probe_args`: invalid type: string \"5\", expected u32"},
        // keys match exactly
        {R"({"GameId":"g","pid":1})", "invalid args `gameId` for command `probe_args`: command probe_args missing required key gameId"},
        {R"({"game_id":"g","pid":1})", "invalid args `gameId` for command `probe_args`: command probe_args missing required key gameId"},
        // a present null is a wrong type, not a missing key
        {R"({"gameId":null,"pid":1})", "invalid args `gameId` for command `probe_args`: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto args = read_args(command, json::parse(c.args));
        ASSERT_FALSE(args.has_value()) << c.args;
        EXPECT_EQ(args.error(), c.error) << c.args;
    }
}

TEST(ReadArgs, KeysNoCommandNamesAreIgnored) {
    auto command = probe({{"gameId", ArgType::Text}, {"pid", ArgType::U32}});
    auto args = read_args(command, json::parse(R"({"extra":null,"pid":7,"PID":"x","gameId":"g","nested":{"pid":-1}})"));
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(args->text(0), "g");
    EXPECT_EQ(args->u32(1), 7u);
}
