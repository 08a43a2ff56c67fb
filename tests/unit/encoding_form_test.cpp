// Percent decoding and form-encoded queries.

#include <gtest/gtest.h>

#include "platform/encoding.hpp"

using ostrel::platform::parse_form;
using ostrel::platform::percent_decode;

// Incomplete or non-hex escapes stay as written, and '+' is not a space outside form parsing.
TEST(PercentDecode, EscapesAndLeftovers) {
    EXPECT_EQ(percent_decode("a%20b%2Fc%2f"), "a b/c/");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(percent_decode("a+b"), "a+b");
    EXPECT_EQ(percent_decode("%E4%B8%AD"), "\xe4\xb8\xad");
}

// Empty pieces between "&&" are dropped, and a key without "=" gets an empty value. Splitting
// happens at the first "=". '+' becomes a space while %2B gives a literal '+'. Repeated keys keep
// their order.
TEST(ParseForm, PairsInOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(parse_form(""), Pairs{});
    EXPECT_EQ(parse_form("a=1&&b=&c&d=x=y"), (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x=y"}}));
    EXPECT_EQ(parse_form("error_description=The+user%20denied%2B"), (Pairs{{"error_description", "The user denied+"}}));
    EXPECT_EQ(parse_form("code=M.C1_a%3D%3D&code=second"), (Pairs{{"code", "M.C1_a=="}, {"code", "second"}}));
}
