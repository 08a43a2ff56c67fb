// Form bodies and URL path segments as the launcher writes them.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/encoding.hpp"

using ostrel::platform::form_urlencode;
using ostrel::platform::percent_encode_segment;

// Only letters, digits and "*-._" pass through. A space becomes "+", and every other byte,
// including NUL (kept by the explicit length of 4), becomes an uppercase %XX escape. Pairs are
// joined with "&" even when the key or the value is empty.
TEST(FormEncoding, KeepsOnlyTheUnreservedFormCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"azAZ09*-._", "azAZ09*-._"},
        {"XboxLive.signin offline_access", "XboxLive.signin+offline_access"},
        {"https://login.live.com/oauth20_desktop.srf", "https%3A%2F%2Flogin.live.com%2Foauth20_desktop.srf"},
        {"a+b=c&d~e!'()%", "a%2Bb%3Dc%26d%7Ee%21%27%28%29%25"},
        {"  ", "++"},
        {std::string("\xC3\xA9\x00\xFF", 4), "%C3%A9%00%FF"},
        {"", ""},
    };
    for (const auto& [plain, encoded] : cases) EXPECT_EQ(form_urlencode({{"k", plain}}), "k=" + encoded) << plain;
    EXPECT_EQ(form_urlencode({{"a b", "1"}, {"c", ""}, {"", "2"}}), "a+b=1&c=&=2");
    EXPECT_EQ(form_urlencode({}), "");
}

// Unlike the form encoder, '~' is kept and a space becomes %20. '/' is escaped, so "../x" stays
// one segment and cannot climb a level.
TEST(PathSegment, EscapesEverythingThatCouldLeaveTheSegment) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cced95f30a844377b8c18e60cf1b3fea", "cced95f30a844377b8c18e60cf1b3fea"},
        {"069a79f4-44e9-4726-a5be-fca90e38aaf5", "069a79f4-44e9-4726-a5be-fca90e38aaf5"},
        {"../x", "..%2Fx"},
        {"a b?c#d%e\\f", "a%20b%3Fc%23d%25e%5Cf"},
        {"~._", "~._"},
    };
    for (const auto& [plain, encoded] : cases) EXPECT_EQ(percent_encode_segment(plain), encoded) << plain;
}
