#pragma once
// Base64 (standard alphabet, padded), form bodies and queries, URL path segments and percent
// decoding. Pure functions.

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

// Decodes every "%XY" escape (two hexadecimal digits); anything else, a lone "%" included, is
// kept as it is. "+" stays "+".
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded as the WHATWG URL standard parses it: pairs split at "&"
// (empty ones skipped), name and value split at the first "=", "+" read as a blank, then
// percent escapes decoded.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// An application/x-www-form-urlencoded body as the WHATWG URL standard serialises it: fields
// in the given order as name=value joined by "&"; ASCII letters, digits and "*-._" stay, a
// blank becomes "+", every other byte is written %XX (upper-case hex).
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields);

// `text` as one URL path segment: ASCII letters, digits and "-._~" stay, every other byte is
// written %XX (upper-case hex), so "/", "?", "#" and "%" lose their meaning.
std::string percent_encode_segment(std::string_view text);


}  // namespace ostrel::platform
