// The bridge's messages: measured before they are read, the token compared before anything is
// parsed, nesting bounded by the record reader's limit.

#include <gtest/gtest.h>

#include "platform/page_message.hpp"

using ostrel::platform::kMaxPageMessageBytes;
using ostrel::platform::read_page_message;

namespace {

// The token is 48 bytes, so every message built below opens with the ten bytes `{"token":"`
// followed by these 48. The byte offsets and columns in these tests count from that layout.
const std::string kToken(48, 'a');

// The token is always placed first here, and name and args are pasted in as raw text, so a caller
// can pass malformed JSON on purpose.
std::string message(const std::string& name_json, const std::string& args_json) {
    return "{\"token\":\"" + kToken + "\",\"name\":" + name_json + ",\"args\":" + args_json + "}";
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + "0" + std::string(depth, ']'); }

}  // namespace

TEST(PageMessage, ReadsNameAndArguments) {
    // Arguments nested inside arrays come through as one nlohmann::json value.
    auto m = read_page_message(message("\"kill_game\"", R"({"pid":12,"list":[[1]]})"), kToken);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->name, "kill_game");
    EXPECT_EQ(m->args, nlohmann::json({{"pid", 12}, {"list", {{1}}}}));
    // When args is left out, the arguments read as an empty object, not as null.
    auto bare = read_page_message("{\"token\":\"" + kToken + "\",\"name\":\"get_total_memory\"}", kToken);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->args, nlohmann::json::object());
}

TEST(PageMessage, RefusesWhatTheBridgeDidNotWrite) {
    // All five texts get the same bare "refused", whether the token differs or the text is not
    // JSON at all. Offset 10 is the token's first byte, so the replace gives a token of the right
    // length that differs in one byte.
    for (const std::string& text : {
             std::string(R"({"name":"kill_game","args":{},"token":")") + kToken + "\"}",  // token not first
             message("\"x\"", "{}").replace(10, 1, "b"),                                  // another token
             std::string("{\"token\":\"" + kToken + "\"}"),                                // token alone
             std::string("not json at all"),
             std::string(),
         })
        EXPECT_EQ(read_page_message(text, kToken), std::unexpected(std::string("refused"))) << text;
    // An empty token opens nothing.
    EXPECT_EQ(read_page_message("{\"token\":\"\",\"name\":\"x\"}", ""), std::unexpected(std::string("refused")));
}

TEST(PageMessage, SizeIsCheckedFirst) {
    // The arguments are left as an opened string. The filler of x's and the closing `"}` complete
    // it, and the filler length is chosen so that fits is exactly kMaxPageMessageBytes long.
    const std::string head = message("\"save_local_state\"", "\"");
    std::string fits = head + std::string(kMaxPageMessageBytes - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), kMaxPageMessageBytes);
    EXPECT_TRUE(read_page_message(fits, kToken).has_value());
    const auto too_large = std::unexpected(std::string("the message is larger than 1048576 bytes"));
    // One trailing space, which JSON itself would allow, is enough to be refused, so the limit is
    // on bytes, not on content.
    EXPECT_EQ(read_page_message(fits + " ", kToken), too_large);
    // Before the token and before the text is looked at.
    EXPECT_EQ(read_page_message(std::string(64 << 20, 'x'), kToken), too_large);
    // This is about two million bytes of brackets, so the size error wins over the depth error the
    // parser would otherwise give.
    EXPECT_EQ(read_page_message(message("\"kill_game\"", nested(1000000)), kToken), too_large);
}

TEST(PageMessage, NestingStopsAtTheReadersLimit) {
    // The message object is one level: arguments may nest 126 deep below it.
    EXPECT_TRUE(read_page_message(message("\"x\"", nested(126)), kToken).has_value());
    // 500000 levels make 1,000,001 bytes of brackets, and with the 79 bytes around them the
    // message stays under the size limit. So here the parser, not the size check, has to stop it.
    for (std::size_t depth : {127u, 200u, 500000u}) {
        auto m = read_page_message(message("\"x\"", nested(depth)), kToken);
        ASSERT_FALSE(m.has_value()) << depth;
        EXPECT_TRUE(m.error().starts_with("the message is not valid: recursion limit exceeded at line 1 column ")) << m.error();
    }
}

TEST(PageMessage, BrokenMessagesSayWhy) {
    // Returns "read" on success, so an unexpected success shows up as a mismatch against the
    // expected error text.
    auto error = [](const std::string& text) {
        auto m = read_page_message(text, kToken);
        return m ? std::string("read") : m.error();
    };
    // The argument `{` is closed by the message's own final `}`, which leaves the outer object
    // open. The text is 10 + 48 + 9 + 3 + 8 + 2 = 80 bytes, so the end of input is reported at
    // column 80.
    EXPECT_EQ(error(message("\"x\"", "{")), "the message is not valid: EOF while parsing an object at line 1 column 80");
    // A name that is not a string is reported as naming no command, rather than as a type error.
    EXPECT_EQ(error(message("7", "{}")), "the message is not valid: it names no command");
}
