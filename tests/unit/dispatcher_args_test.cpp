// The argument reader: each argument type against the values a page may send, the order in
// which keys are checked, and keys no command names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/dispatch/dispatcher.hpp"
#include "models/json_value.hpp"
#include "models/records.hpp"

using namespace ostrel::commands;
using nlohmann::json;

namespace {

// The five kinds of argument the table covers; read_as maps each one to the C++ type that One<T>
// is read as.
enum class ArgType { Text, U32, I32, I64, Record };

// A command's argument struct with a single member under the JSON key "v", so each case sends
// {"v": value}. fields() gives the list of member and key pairs that read_args is given.
template <class T>
struct One {
    T v{};
    static constexpr auto fields() { return std::tuple{arg<&One::v>("v")}; }
};

// Two keys whose JSON names differ from the member names ("gameId" for game_id). The order test
// relies on fields() listing gameId before pid.
struct Pair {
    std::string game_id;
    std::uint32_t pid = 0;
    static constexpr auto fields() { return std::tuple{arg<&Pair::game_id>("gameId"), arg<&Pair::pid>("pid")}; }
};

// Reads One<T> as the command "probe_args" and passes any error text through unchanged. On success
// the value is turned into text: a string as it is, a ServerEntry as name@address, and an integer
// by std::to_string. For example {"v":{"name":"a","address":"b"}} gives "a@b".
template <class T>
std::expected<std::string, std::string> read_shown(const json& args) {
    auto read = read_args<One<T>>("probe_args", args);
    if (!read) return std::unexpected(read.error());
    // The branches must be if constexpr, because only the one for T compiles: std::to_string has
    // no overload for a string or a ServerEntry.
    if constexpr (std::is_same_v<T, std::string>) return read->v;
    else if constexpr (std::is_same_v<T, ostrel::models::ServerEntry>) return read->v.name + "@" + read->v.address;
    else return std::to_string(read->v);
}

// The value read, written back as text so one column of the table can hold every type.
std::expected<std::string, std::string> read_as(ArgType type, const json& args) {
    switch (type) {
        case ArgType::Text: return read_shown<std::string>(args);
        case ArgType::U32: return read_shown<std::uint32_t>(args);
        case ArgType::I32: return read_shown<std::int32_t>(args);
        case ArgType::I64: return read_shown<std::int64_t>(args);
        case ArgType::Record: return read_shown<ostrel::models::ServerEntry>(args);
    }
    // Only an ArgType value outside the five enumerators gets here, and it yields a successful
    // empty string.
    return {};
}

struct Case {
    ArgType type;
    const char* value;  // the JSON text under the key "v"
    // Picks which of the two meanings of expected applies to this case.
    bool ok;
    std::string expected;  // the value read, or the reason after the dispatcher's prefix
};

// Integers outside the target's range fail as "invalid value". Any floating point number fails as
// "invalid type", even a whole one like 1.0. For 1e3 the reason shows `1000.0`, the parsed number,
// not the text the page sent. The record's extra key "more" is ignored.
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
    {ArgType::Record, R"({"name":"a","address":"b","more":1})", true, "a@b"},
    {ArgType::Record, R"({"address":"b"})", false, "missing field `name`"},
    {ArgType::Record, R"({"name":3,"address":"b"})", false, "invalid type: integer `3`, expected a string"},
    {ArgType::Record, "null", false, "invalid type: null, expected struct ServerEntry"},
    {ArgType::Record, R"("{}")", false, "invalid type: string \"{}\", expected struct ServerEntry"},
};

}  // namespace

TEST(ReadArgs, EachTypeAgainstTheValuesAPageMaySend) {
    for (const auto& c : kCases) {
        // All cases run inside one test, so the trace labels a failure with its value and the
        // enum's index (Text 0 up to Record 4).
        SCOPED_TRACE(std::string("value ") + c.value + ", type " + std::to_string(static_cast<int>(c.type)));
        // json::parse throws on malformed text, so every value string in the table must be valid
        // JSON.
        auto args = read_as(c.type, json{{"v", json::parse(c.value)}});
        if (c.ok) {
            // ASSERT ends the whole test at the first case that fails unexpectedly, so later cases
            // go unchecked until it passes.
            ASSERT_TRUE(args.has_value()) << args.error();
            EXPECT_EQ(*args, c.expected);
        } else {
            ASSERT_FALSE(args.has_value());
            // The dispatcher puts the key and the command name before every reason, including the
            // record reader's own text.
            EXPECT_EQ(args.error(), "invalid args `v` for command `probe_args`: " + c.expected);
        }
    }
}

// A missing key gives its own reason ("missing required key"), which differs from a wrong-typed
// value. In both cases only the first failing key is reported.
TEST(ReadArgs, FirstFailingKeyInDeclaredOrderIsReported) {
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
    // Every case must fail. For example {"pid":-1} reports gameId as missing, not pid as out of
    // range, because gameId is checked first.
    for (const auto& c : cases) {
        auto args = read_args<Pair>("probe_args", json::parse(c.args));
        ASSERT_FALSE(args.has_value()) << c.args;
        // The raw args text goes with each failure, since these cases have no SCOPED_TRACE.
        EXPECT_EQ(args.error(), c.error) << c.args;
    }
}

// Only the exact top-level keys "gameId" and "pid" are read. "PID":"x", the null "extra" and the
// nested pid -1 are all ignored, so none of them clashes with pid 7.
TEST(ReadArgs, KeysNoCommandNamesAreIgnored) {
    auto args = read_args<Pair>("probe_args", json::parse(R"({"extra":null,"pid":7,"PID":"x","gameId":"g","nested":{"pid":-1}})"));
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(args->game_id, "g");
    EXPECT_EQ(args->pid, 7u);
}
