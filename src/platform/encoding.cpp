/*
 * Converts between bytes and transport text: padded standard base64 both ways, form bodies and URL
 * path segments out, and percent escapes and form queries back in. The 64-character alphabet
 * drives the encoder directly, and it drives the strict decoder through a reverse table built at
 * compile time. Form encoding and segment encoding share one escaping routine. That routine always
 * keeps ASCII letters and digits, and the two uses differ only in the extra bytes kept and in how
 * a blank is written.
 */
#include "platform/encoding.hpp"

#include "models/text.hpp"

#include <array>
#include <cstdint>

namespace ostrel::platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each byte, or -1 outside the alphabet.
constexpr std::array<std::int8_t, 256> kDecode = [] {
    std::array<std::int8_t, 256> t{};
    // Every byte starts at -1, so '=' and anything else outside the alphabet is refused. The 64
    // alphabet bytes then get their index, so 'Q' maps to 16.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}();

std::string invalid_symbol(const char* what, unsigned char byte, std::size_t index) {
    return std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(index) + ".";
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes, so 5 bytes reserve (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
    }
    std::size_t rest = bytes.size() - i;
    // The missing bytes count as zero, and their characters become '='. For "A" (65), both v>>18
    // and v>>12 give 16, so the text is "QQ==".
    if (rest > 0) {
        std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // The data characters end where the trailing run of "=" begins.
    std::size_t data_len = text.size();
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
    for (std::size_t i = 0; i < data_len; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (kDecode[byte] < 0) return std::unexpected(invalid_symbol("Invalid symbol", byte, i));
    }
    std::size_t tail = data_len % 4;  // data characters in the last, partial group
    // One data character holds only 6 bits, which is less than a byte, so no output of the encoder
    // ends that way.
    if (tail == 1) return std::unexpected("Invalid input length: " + std::to_string(text.size()));
    std::size_t padding = text.size() - data_len;
    // The padding must fill the last group exactly: "QQ" and "QQ=" fail, while "QQ==" passes.
    if (padding != (tail == 0 ? 0 : 4 - tail)) return std::unexpected(std::string("Invalid padding"));

    std::string out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    // Six bits go in per character, and a byte comes out once eight are held. Only the low bits of
    // acc are ever read, so its unsigned overflow does no harm. For "QQ==", acc is 16<<6|16 =
    // 1040, 1040>>4 = 65 gives "A", and the 4 bits left over are zero.
    for (std::size_t i = 0; i < data_len; ++i) {
        acc = acc << 6 | static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Bits left over from the last character must be zero, so each byte string has one text.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::unexpected(
            invalid_symbol("Invalid last symbol", static_cast<unsigned char>(text[data_len - 1]), data_len - 1));
    return out;
}

namespace {

// Appends `text` with every byte that `keep` refuses written as %XX; a blank as "+" when
// `blank_as_plus`.
template <class Keep>
void append_escaped(std::string& out, std::string_view text, Keep keep, bool blank_as_plus) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || keep(c)) {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ' && blank_as_plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

void append_form_part(std::string& out, std::string_view text) {
    append_escaped(out, text, [](unsigned char c) { return c == '*' || c == '-' || c == '.' || c == '_'; }, true);
}

}  // namespace

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out.push_back('&');
        append_form_part(out, name);
        out.push_back('=');
        append_form_part(out, value);
    }
    return out;
}

std::string percent_encode_segment(std::string_view text) {
    std::string out;
    append_escaped(out, text, [](unsigned char c) { return c == '-' || c == '.' || c == '_' || c == '~'; }, false);
    return out;
}

}  // namespace ostrel::platform

namespace ostrel::platform {


std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hexadecimal; otherwise the '%' is copied as a plain byte.
        // Decoded bytes are not scanned again, so "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = models::hex_digit_value(static_cast<unsigned char>(text[i + 1]));
            int lo = models::hex_digit_value(static_cast<unsigned char>(text[i + 2]));
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    auto decode = [](std::string_view part) {
        // Plus signs turn into blanks before escapes are decoded, so "%2B" still yields a '+'.
        std::string plus(part);
        for (char& c : plus)
            if (c == '+') c = ' ';
        return percent_decode(plus);
    };
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // A leading, doubled or trailing '&' gives empty pieces, and these are skipped. For
        // example, "a=1&&b" gives (a, "1") and (b, "").
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            pairs.emplace_back(decode(piece), std::string());
        } else {
            pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
        }
    }
    return pairs;
}

}  // namespace ostrel::platform
