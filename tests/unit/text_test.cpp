// Lossy UTF-8: one U+FFFD per maximal ill-formed part, valid text unchanged.

#include <gtest/gtest.h>

#include "models/text.hpp"

TEST(Utf8Lossy, MaximalIllFormedParts) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"", ""},
             {"plain/path", "plain/path"},
             {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
             {"a\xFF" "b", "a" + r + "b"},
             {"\xE2\x82", r},                        // cut short at the end
             {"\xE2\x82x", r + "x"},                 // cut short before ASCII
             {"\xF0\x9F\x98", r},                    // three of four
             {"\xC0\xAF", r + r},                    // overlong lead
             {"\xE0\x80\x80", r + r + r},            // overlong three-byte form
             {"\xED\xA0\x80", r + r + r},            // surrogate
             {"\xF4\x90\x80\x80", r + r + r + r},    // beyond U+10FFFF
             {"\x80\x80", r + r},                    // stray continuation bytes
             {"\xC3\xA9\xC3", "\xC3\xA9" + r},
         }) {
        EXPECT_EQ(ostrel::models::utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    }
}
