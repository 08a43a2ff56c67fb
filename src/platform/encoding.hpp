#pragma once
// Base64 (standard alphabet, padded) and UTF-8 validation. Pure functions.

#include <expected>
#include <string>
#include <string_view>

namespace ostrel::platform {

// Standard alphabet (A-Z a-z 0-9 + /), padded with "=" to a multiple of four, no line breaks.
std::string base64_encode(std::string_view bytes);

// Strict decoding of what base64_encode makes: every character in the alphabet (no white
// space), canonical padding present, and the unused low bits of the last character zero.
// Errors: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {n}",
// "Invalid padding", "Invalid last symbol {byte}, offset {index}.".
std::expected<std::string, std::string> base64_decode(std::string_view text);


}  // namespace ostrel::platform
