// URL parsing and serialisation after the WHATWG URL standard (absolute URLs only): what the
// HTTP client hands to libcurl and what its error texts show.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/text.hpp"
#include "platform/encoding.hpp"
#include "platform/url.hpp"

namespace ostrel::http {
namespace {

// One parsed absolute URL. A set host, even an empty one, makes serialize write "//"; an opaque
// URL keeps its text after the scheme in opaque_path and leaves path empty. port stays empty when
// it equals the scheme's default.
struct Url {
    std::string scheme;
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<unsigned> port;
    bool opaque = false;
    std::string opaque_path;
    std::vector<std::string> path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return models::hex_digit_value(c) >= 0; }
int hex_value(unsigned char c) { return models::hex_digit_value(c); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<unsigned> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// The percent-encode sets, each a superset of the one before it.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    // Bytes outside 0x20..0x7E, including every byte of multibyte UTF-8, are in every set; the
    // switch adds each set's printable characters.
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return contains(" \"<>`", static_cast<char>(c));
        case EncodeSet::Query: return contains(" \"#<>", static_cast<char>(c));
        case EncodeSet::SpecialQuery: return contains(" \"#<>'", static_cast<char>(c));
        case EncodeSet::Path: return contains(" \"#<>?`{}", static_cast<char>(c));
        case EncodeSet::Userinfo: return contains(" \"#<>?`{}/:;=@[\\]^|", static_cast<char>(c));
    }
    return false;
}

// A byte in the set becomes '%' and two upper-case hex digits, e.g. a space gives "%20"; '%'
// itself is in no set, so an existing "%41" passes through as written.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
}

std::string encoded(std::string_view text, EncodeSet set) {
    std::string out;
    append_encoded(out, text, set);
    return out;
}

// ---- IPv4 ----

std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // One dotted part: "0x" or "0X" means hex, a leading '0' with more digits octal, else decimal,
    // so "0x7f" is 127 and "010" is 8. Empty text or a digit outside the radix gives nothing; a
    // bare "0x" reads as 0.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        unsigned digit;
        if (radix == 16 && is_hex(c)) digit = static_cast<unsigned>(hex_value(c));
        else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) digit = static_cast<unsigned>(c - '0');
        else return std::nullopt;
        value = value * radix + digit;
        // The cap keeps value*radix+digit far below 2^64 however long the text is.
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // far out of range either way
    }
    return value;
}

// A host is read as IPv4 when its last label, after dropping one empty label left by a trailing
// dot, is all decimal digits or an IPv4 number: "a.0x10" and "1.2.3." qualify, "a.b" does not.
bool ends_in_number(std::string_view host) {
    auto parts = models::split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = models::split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (shift != 24) out += '.';
        out += std::to_string((address >> shift) & 0xFF);
    }
    return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // compress records where the pieces written after "::" begin; they are moved to the end once
    // all text is read. A trailing dotted IPv4 part fills two pieces.
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        // Each "::" reserves at least one zero piece, so "1:2:3:4:5:6:7::8" reaches piece 8 here
        // and fails.
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits per piece; in "12345" the fifth is then neither ':' nor the end,
        // and the address fails.
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        // A dot means the digits just read start an embedded IPv4 address: step back and reread
        // them as exactly four decimal bytes, 0 to 255 with no leading zero ("0" passes, "01"
        // fails), filling two pieces, so at most six pieces may come before.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            std::size_t numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    // The pieces from compress on are swapped to the top of the array, leaving zeros below: "1::2"
    // writes 1 at 0 and 2 at 2 with compress 2, ending as 1,0,0,0,0,0,0,2. Without "::" exactly
    // eight pieces are needed.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written "::".
    std::size_t best_start = 8, best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        // Strictly greater keeps the first of equal runs; starting best_length at 1 means a lone
        // zero piece prints "0", never "::".
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The run writes one colon, two at the start, and the colon after the preceding piece
            // completes it: 1,0,0,0,0,0,0,2 prints "1::2" and all zeros print "::".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece;
        for (unsigned v = address[i]; v != 0 || piece.empty(); v >>= 4) piece.insert(piece.begin(), kHex[v & 15]);
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

// ---- Domains ----


// The lower-case mapping of the common alphabets (Latin-1, Greek, Cyrillic).
char32_t fold_case(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    // Each range moves to its lower-case block by a fixed offset, e.g. 0x410 to 0x430 and 0x400 to
    // 0x450; 0xD7, 0x3A2 and all code points outside the ranges come back unchanged.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

// RFC 3492 Punycode of one label.
std::optional<std::string> punycode(std::u32string_view input) {
    constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint32_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out += static_cast<char>(c);
    // ASCII code points are copied first, in order, with '-' after them only if there were any; h
    // counts the code points written so far.
    std::uint32_t b = static_cast<std::uint32_t>(out.size()), h = b;
    if (b > 0) out += '-';
    std::uint64_t n = 128, delta = 0;
    std::uint32_t bias = 72;
    // Each pass takes the smallest unwritten code point m, adds (m-n)*(h+1) to delta for the
    // skipped values, then walks the label: smaller code points add one each, and each m is
    // written as a base-36 number with thresholds t. Code point 0xFC alone: delta 124, digits
    // "tda", label "xn--tda". A delta above 2^32-1 fails the label.
    while (h < input.size()) {
        std::uint64_t m = 0x110000;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        delta += (m - n) * (h + 1);
        if (delta > 0xFFFFFFFFull) return std::nullopt;
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta > 0xFFFFFFFFull) return std::nullopt;
            if (c != n) continue;
            auto q = static_cast<std::uint32_t>(delta);
            for (std::uint32_t k = base;; k += base) {
                std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
                if (q < t) break;
                out += digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out += digit(q);
            bias = adapt(static_cast<std::uint32_t>(delta), h + 1, h == b);
            delta = 0;
            ++h;
        }
        ++delta;
        ++n;
    }
    return out;
}

// An all-ASCII label is only lower-cased; any other is UTF-8 decoded, case-folded and written as
// "xn--" plus its Punycode, so "ü.DE" gives "xn--tda.de". Invalid UTF-8 or a Punycode overflow
// fails the whole domain.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    std::string out;
    bool first = true;
    for (auto label : models::split(domain, '.')) {
        if (!first) out += '.';
        first = false;
        bool ascii = true;
        for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        if (ascii) {
            for (char c : label) out += lower(c);
            continue;
        }
        auto points = models::decode_utf8(label);
        if (!points) return std::nullopt;
        for (auto& c : *points) c = fold_case(c);
        auto encoded_label = punycode(*points);
        if (!encoded_label) return std::nullopt;
        out += "xn--" + *encoded_label;
    }
    return out;
}

// The length 17 keeps the leading NUL in the set; read as a C string the set would be empty.
bool forbidden_host_char(char c) { return contains(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17), c); }

// Checked after percent-decoding and Punycode, so a "%2F" that decodes to '/' still fails.
bool forbidden_domain_char(char c) {
    auto u = static_cast<unsigned char>(c);
    return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::nullopt;
        return "[" + serialize_ipv6(*address) + "]";
    }
    if (!special) {
        for (char c : input)
            if (forbidden_host_char(c)) return std::nullopt;
        return encoded(input, EncodeSet::C0Control);
    }
    auto ascii = domain_to_ascii(platform::percent_decode(input));
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii)
        if (forbidden_domain_char(c)) return std::nullopt;
    if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

// ---- Paths ----

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// Either dot may be written "%2e" or "%2E", in any mix, e.g. ".%2E" or "%2e%2e".
bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    auto dot = [](std::string_view p) { return p == "." || p == "%2e" || p == "%2E"; };
    if (s.size() == 4) return (dot(s.substr(0, 1)) && dot(s.substr(1))) || (dot(s.substr(0, 3)) && dot(s.substr(3)));
    if (s.size() == 6) return dot(s.substr(0, 3)) && dot(s.substr(3));
    return false;
}

// `input` is the path part only (no query, no fragment), as it follows the host.
void parse_path(std::string_view input, bool special, std::vector<std::string>& path) {
    std::size_t i = 0;
    if (special) {
        if (!input.empty() && (input[0] == '/' || input[0] == '\\')) i = 1;
    } else {
        if (input.empty()) return;
        if (input[0] == '/') i = 1;
    }
    std::string buffer;
    for (;; ++i) {
        bool end = i >= input.size();
        char c = end ? '\0' : input[i];
        if (end || c == '/' || (special && c == '\\')) {
            // ".." removes the last segment but never goes above the root, "." adds nothing, and
            // at the end either adds an empty segment, so "/a/b/.." and "/a/." both give "/a/".
            if (is_double_dot(buffer)) {
                if (!path.empty()) path.pop_back();
                if (end) path.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (end) path.emplace_back();
            } else {
                path.push_back(buffer);
            }
            buffer.clear();
            if (end) return;
        } else {
            append_encoded(buffer, std::string_view(&c, 1), EncodeSet::Path);
        }
    }
}

// The fragment is cut first, then the query, so '?' after '#' stays in the fragment. Only absolute
// URLs pass: a letter, then letters, digits, '+', '-' or '.', then ':'.
std::optional<Url> parse(std::string_view text) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    Url url;
    if (input.empty() || !is_alpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
    std::size_t colon = 0;
    while (colon < input.size() && (is_alpha(static_cast<unsigned char>(input[colon])) ||
                                    is_digit(static_cast<unsigned char>(input[colon])) ||
                                    contains("+-.", input[colon])))
        ++colon;
    if (colon == input.size() || input[colon] != ':') return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(input[i]);
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(input).substr(colon + 1);

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = encoded(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        // Special schemes also encode the apostrophe: "?a'b" becomes "?a%27b" for http only.
        url.query = encoded(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest = rest.substr(0, question);
    }

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::string_view authority;
    bool has_authority = false;
    if (url.scheme == "file") {
        if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
            rest.remove_prefix(2);
            std::size_t end = 0;
            while (end < rest.size() && !is_slash(rest[end])) ++end;
            auto host_text = rest.substr(0, end);
            rest.remove_prefix(end);
            if (host_text.empty()) {
                url.host = "";
            } else {
                auto host = parse_host(host_text, true);
                if (!host) return std::nullopt;
                url.host = *host == "localhost" ? "" : *host;
            }
        } else {
            url.host = "";
        }
        parse_path(rest, true, url.path);
    } else if (special) {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    } else if (rest.starts_with("/")) {
        parse_path(rest, false, url.path);
    } else {
        // An opaque path is C0-control-encoded only and never split, so "mailto:A@b" serializes
        // unchanged.
        url.opaque = true;
        url.opaque_path = encoded(rest, EncodeSet::C0Control);
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        authority = rest.substr(0, end);
        rest.remove_prefix(end);

        auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto sep = userinfo.find(':');
            url.username = encoded(userinfo.substr(0, sep), EncodeSet::Userinfo);
            if (sep != std::string_view::npos) url.password = encoded(userinfo.substr(sep + 1), EncodeSet::Userinfo);
            if (authority.empty()) return std::nullopt;
        }
        // The port starts at the first colon outside brackets.
        std::size_t port_sep = std::string_view::npos;
        bool in_brackets = false;
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            else if (authority[i] == ']') in_brackets = false;
            else if (authority[i] == ':' && !in_brackets) {
                port_sep = i;
                break;
            }
        }
        auto host_text = authority.substr(0, port_sep);
        if (host_text.empty()) {
            if (special || port_sep != std::string_view::npos || at != std::string_view::npos) return std::nullopt;
            url.host = "";
        } else {
            auto host = parse_host(host_text, special);
            if (!host) return std::nullopt;
            url.host = *host;
        }
        if (port_sep != std::string_view::npos) {
            auto port_text = authority.substr(port_sep + 1);
            // Checked against 65535 digit by digit, so long text cannot overflow; an empty port
            // after ':' is ignored.
            if (!port_text.empty()) {
                unsigned long value = 0;
                for (char c : port_text) {
                    if (!is_digit(static_cast<unsigned char>(c))) return std::nullopt;
                    value = value * 10 + static_cast<unsigned long>(c - '0');
                    if (value > 65535) return std::nullopt;
                }
                if (default_port(url.scheme) != static_cast<unsigned>(value)) url.port = static_cast<unsigned>(value);
            }
        }
        parse_path(rest, special, url.path);
    }
    return url;
}

std::string serialize(const Url& url) {
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += '@';
        }
        out += *url.host;
        if (url.port) out += ":" + std::to_string(*url.port);
    }
    if (url.opaque) {
        out += url.opaque_path;
    } else {
        // Without a host, a first empty segment would start the text with "//" and be reread as an
        // authority; "/." prevents that, so "foo:/.//x" serializes back unchanged.
        if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
        for (const auto& segment : url.path) out += "/" + segment;
    }
    if (url.query) out += "?" + *url.query;
    if (url.fragment) out += "#" + *url.fragment;
    return out;
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view url) {
    auto parsed = parse(url);
    if (!parsed) return std::nullopt;
    return serialize(*parsed);
}

}  // namespace ostrel::http
