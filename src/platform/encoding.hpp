#pragma once
// Base64 (standard alphabet, padded), form bodies and URL path segments. Pure functions.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::platform {

// Standard alphabet (A-Z a-z 0-9 + /), padded with "=" to a multiple of four, no line breaks.
std::string base64_encode(std::string_view bytes);

// Strict decoding of what base64_encode makes: every character in the alphabet (no white
// space), canonical padding present, and the unused low bits of the last character zero.
// Errors: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {n}",
// "Invalid padding", "Invalid last symbol {byte}, offset {index}.".
std::expected<std::string, std::string> base64_decode(std::string_view text);

// An application/x-www-form-urlencoded body as the WHATWG URL standard serialises it: fields
// in the given order as name=value joined by "&"; ASCII letters, digits and "*-._" stay, a
// blank becomes "+", every other byte is written %XX (upper-case hex).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// `text` as one URL path segment: ASCII letters, digits and "-._~" stay, every other byte is
// written %XX (upper-case hex), so "/", "?", "#" and "%" lose their meaning.
std::string percent_encode_segment(std::string_view text);


}  // namespace ostrel::platform
