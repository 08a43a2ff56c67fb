/*
 * UTF-8 handling plus small text utilities, with no state shared between functions. check_utf8
 * finds the first bad sequence and reports its start index. utf8_lossy repairs bad input instead
 * of rejecting it. decode_utf8 turns good input into code points, and append_utf8 does the reverse
 * for one code point. The ASCII-case, NUL-escaping, splitting and hex helpers are independent of
 * the UTF-8 ones.
 */
#include "models/text.hpp"

#include <algorithm>

namespace ostrel::models {

// Worked example: bytes E2 82 41. E2 asks for two continuations, 82 fits, and 41 breaks the loop
// with got = 1. The two bytes E2 82 become one U+FFFD, and i moves to 41, which is then copied as
// ASCII.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // How many continuation bytes the lead byte asks for, and the range of the first one.
        std::size_t need = 0;
        // These ranges keep the well-known UTF-8 limits: E0 and F0 reject overlong forms, ED
        // rejects surrogates, and F4 rejects values above U+10FFFF. Leads 80–C1 and F5–FF leave
        // need at 0, so each such byte becomes one U+FFFD on its own.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c == 0xE0) {
            need = 2, lo = 0xA0;
        } else if (c == 0xED) {
            need = 2, hi = 0x9F;
        } else if (c >= 0xE1 && c <= 0xEF) {
            need = 2;
        } else if (c == 0xF0) {
            need = 3, lo = 0x90;
        } else if (c == 0xF4) {
            need = 3, hi = 0x8F;
        } else if (c >= 0xF1 && c <= 0xF3) {
            need = 3;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        for (; got < need && j < bytes.size(); ++got, ++j) {
            auto b = static_cast<unsigned char>(bytes[j]);
            if (got == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        }
        if (need > 0 && got == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i = j;
    }
    return out;
}

// Stops at the first fault, and the index is always that of the sequence's lead byte.
std::expected<void, std::string> check_utf8(std::string_view bytes) {
    const auto n = bytes.size();
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < n) {
        unsigned char lead = at(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t width;
        unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
        if (lead >= 0xc2 && lead <= 0xdf) {
            width = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            width = 3;
            if (lead == 0xe0) lo = 0xa0;
            if (lead == 0xed) hi = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            width = 4;
            if (lead == 0xf0) lo = 0x90;
            if (lead == 0xf4) hi = 0x8f;
        } else {
            // A stray continuation byte, C0, C1 or F5–FF cannot start a sequence.
            return std::unexpected("invalid utf-8 sequence of 1 bytes from index " + std::to_string(i));
        }
        for (std::size_t k = 1; k < width; ++k) {
            // A sequence cut off by the end of input is reported as incomplete rather than
            // invalid.
            if (i + k >= n) return std::unexpected("incomplete utf-8 byte sequence from index " + std::to_string(i));
            unsigned char b = at(i + k);
            // For E2 28, k = 1 and 0x28 is out of range, so the text reads "of 1 bytes": k counts
            // the bytes that were accepted before the bad one.
            bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
            if (!ok)
                return std::unexpected("invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
                                       std::to_string(i));
        }
        i += width;
    }
    return {};
}


// Overlong forms are caught after decoding, through kMin indexed by width. For example, C0 80
// decodes to 0, which is below kMin[2] = 0x80, so the result is nothing.
std::optional<std::u32string> decode_utf8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (c < 0x80) { n = 1; cp = c; }
        else if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
        else return std::nullopt;
        // Checked before reading any continuation byte, so a truncated tail never reads past the
        // end.
        if (i + n > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

// No range check is made: a value above U+10FFFF or a surrogate is still written in the 4- or
// 3-byte form. For example, U+00E9 gives C0|3 = C3, then 80|29 = A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Each NUL grows by five bytes. All other bytes, including other control characters, pass through
// unchanged.
std::string nul_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\0') out += "\\u0000";
        else out += c;
    }
    return out;
}

// The parts are views into text, so text must outlive them. For example, "a," gives "a" and "".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Strings of different lengths are never equal. Bytes outside A–Z are compared exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Returns exactly 2·n characters, high nibble first; for example, byte AF gives "af", and n = 0
// gives an empty string.
std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace ostrel::models
