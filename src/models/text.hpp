#pragma once
// Small text helpers every layer shares: UTF-8 checks and repairs, ASCII case, hexadecimal.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::models {

// Each maximal ill-formed part becomes one U+FFFD; valid sequences are kept as they are.
std::string utf8_lossy(std::string_view bytes);

// Fails with the reader's text ("invalid utf-8 sequence of 1 bytes from index 0",
// "incomplete utf-8 byte sequence from index 4") when `bytes` is not UTF-8.
std::expected<void, std::string> check_utf8(std::string_view bytes);

// The code points of `bytes`, or nothing when it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` with each NUL written as JSON writes it, \u0000: an error text can then show a name as it
// came without holding a NUL itself.
std::string nul_escaped(std::string_view text);

// The parts of `text` between the separators, empty parts kept ("a::b" -> "a", "", "b"; "" -> "").
std::vector<std::string_view> split(std::string_view text, char separator);

// Lower-case hexadecimal of `bytes`.
std::string to_hex(const unsigned char* bytes, std::size_t n);
// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace ostrel::models
