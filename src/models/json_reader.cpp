/*
 * Reads JSON text from the byte range [begin_, end_) with the cursor p_, validating as it goes:
 * strings get strict UTF-8 and escape checks, numbers are sorted into unsigned, negative or
 * floating kinds, and containers are either built as nlohmann::json or skipped without recursion.
 * Every reading method returns false after storing a message and a byte offset through fail or
 * fail_peek, so each caller must stop at the first false. error_text later turns that offset into
 * a line and column. Member buffers (scratch_, skip_stack_) are reused between calls.
 */
#include "models/json_reader.hpp"

#include "models/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "models/json_value.hpp"

namespace ostrel::models::detail {

namespace {

// Bytes that end the fast scan of a string: the quote, the backslash, controls and non-ASCII.
constexpr std::array<bool, 256> kStringStop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    // Non-ASCII bytes stop the fast scan so that utf8_sequence can validate each multi-byte
    // sequence.
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// The bound is tested before the dereference, so the end of input is never read.
bool is_digit(const char* p, const char* end) { return p != end && *p >= '0' && *p <= '9'; }


// Whether a number that the double range cannot hold is too large (rather than too small).
// Looks at the position of the first significant digit and the exponent.
bool overflows(const char* p, const char* end) {
    // Called only after from_chars reported out of range, so the sign of the leading digit's
    // decimal exponent decides which way. For "123e306", sig_exp=2 and exp=306, giving 308, which
    // counts as overflow. For "0.001e-400", sig_exp=-3 and exp=-400, giving -403, which counts as
    // underflow.
    if (*p == '-') ++p;
    long sig_exp = 0;  // decimal exponent of the first significant digit, before the exponent part
    bool found = false;
    const char* q = p;
    while (q != end && *q >= '0' && *q <= '9') ++q;
    for (const char* d = p; d != q; ++d) {
        if (*d != '0') {
            sig_exp = (q - d) - 1;
            found = true;
            break;
        }
    }
    if (q != end && *q == '.') {
        ++q;
        long pos = 0;
        while (q != end && *q >= '0' && *q <= '9') {
            ++pos;
            if (!found && *q != '0') {
                sig_exp = -pos;
                found = true;
            }
            ++q;
        }
    }
    long exp = 0;
    if (q != end && (*q == 'e' || *q == 'E')) {
        ++q;
        bool neg = false;
        if (*q == '+' || *q == '-') neg = *q++ == '-';
        while (q != end && *q >= '0' && *q <= '9') {
            // The exponent is capped near a million so that a long run of exponent digits cannot
            // overflow `long`; only the sign of the sum matters.
            if (exp < 1000000) exp = exp * 10 + (*q - '0');
            ++q;
        }
        if (neg) exp = -exp;
    }
    // found is false only when every digit is zero, and such a value cannot overflow.
    return found && sig_exp + exp > 0;
}

// The found-value text used in type and value errors, for example "integer `42`" or "integer
// `-7`".
std::string number_found(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Negative: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float: break;
    }
    return "floating point `" + format_float(n.f) + "`";
}

}  // namespace

// Records the error at the cursor and always returns false, so callers can write `return
// fail(...)`.
bool JsonReader::fail(std::string message) {
    error_ = std::move(message);
    error_at_ = static_cast<std::size_t>(p_ - begin_);
    return false;
}

// The offset is one past the cursor, clamped to end_, so a byte that was peeked but not consumed
// is reported at a 1-based column: for the input "x", the result is column 1.
bool JsonReader::fail_peek(std::string message) {
    error_ = std::move(message);
    error_at_ = static_cast<std::size_t>(std::min(p_ + 1, end_) - begin_);
    return false;
}

std::string JsonReader::error_text() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_at_; ++i) {
        if (begin_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return error_ + " at line " + std::to_string(line) + " column " + std::to_string(error_at_ - line_start);
}

// Called with p_ on a byte of 0x80 or above. The lead byte sets how many continuation bytes follow
// and the range allowed for the first of them. E0 needs A0..BF (no overlong forms), ED allows only
// 80..9F (no surrogates), F0 needs 90..BF, and F4 allows only 80..8F (nothing above U+10FFFF).
// Bytes C0, C1, F5 and above, and stray continuation bytes, are rejected.
bool JsonReader::utf8_sequence() {
    auto c = static_cast<unsigned char>(*p_);
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
    } else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
    } else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        // The cursor moves past the bad lead byte first, so the error points just after it.
        ++p_;
        return fail("invalid unicode code point");
    }
    ++p_;
    for (int k = 0; k < need; ++k) {
        if (p_ == end_) return fail("EOF while parsing a string");
        auto b = static_cast<unsigned char>(*p_);
        if (b < lo || b > hi) return fail("invalid unicode code point");
        // Only the first continuation byte has a narrowed range; the later ones use 80..BF.
        lo = 0x80;
        hi = 0xBF;
        ++p_;
    }
    return true;
}

// Reads exactly four hex digits in either case, most significant first: "00e9" gives 0xE9. A bad
// digit is consumed before the failure.
bool JsonReader::hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (p_ == end_) return fail("EOF while parsing a string");
        char c = *p_++;
        std::uint32_t v;
        if (c >= '0' && c <= '9') v = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v = static_cast<std::uint32_t>(c - 'A' + 10);
        else return fail("invalid escape");
        out = out * 16 + v;
    }
    return true;
}

// Called with p_ just after the backslash; the decoded bytes are appended to out.
bool JsonReader::escape(std::string& out) {
    if (p_ == end_) return fail("EOF while parsing a string");
    char c = *p_++;
    switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return fail("invalid escape");
    }
    std::uint32_t cp;
    if (!hex4(cp)) return false;
    // A low surrogate with no high surrogate before it is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p_ == end_) return fail("EOF while parsing a string");
        if (*p_ != '\\') return fail("unexpected end of hex escape");
        ++p_;
        if (p_ == end_) return fail("EOF while parsing a string");
        if (*p_ != 'u') return fail("unexpected end of hex escape");
        ++p_;
        std::uint32_t low;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    models::append_utf8(out, cp);
    return true;
}

// Called with p_ on the opening quote. Exactly one of out and view is used. A view of a string
// without escapes points straight into the input. Once an escape is met, the bytes are gathered in
// buf, which is scratch_ when out is null, so such a view stays valid only until the next key is
// read.
bool JsonReader::string_body(std::string* out, std::string_view* view) {
    ++p_;  // the opening quote
    std::string& buf = out ? *out : scratch_;
    const char* start = p_;
    bool copied = false;
    for (;;) {
        while (p_ != end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
        if (p_ == end_) return fail("EOF while parsing a string");
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            // Without escapes, the text is taken in one piece: a view costs no copy, and an owned
            // string costs a single assign.
            if (!copied) {
                if (view) *view = std::string_view(start, static_cast<std::size_t>(p_ - start));
                else buf.assign(start, p_);
            } else {
                buf.append(start, p_);
                if (view) *view = buf;
            }
            ++p_;
            return true;
        }
        if (c == '\\') {
            // The first escape switches to copying. The text before it goes into buf, and from
            // then on each plain run is appended before the next escape or the closing quote.
            if (!copied) {
                buf.clear();
                copied = true;
            }
            buf.append(start, p_);
            ++p_;
            if (!escape(buf)) return false;
            start = p_;
        } else if (c < 0x20) {
            ++p_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        } else if (!utf8_sequence()) {
            return false;
        }
    }
}

bool JsonReader::parse_string(std::string& out) { return string_body(&out, nullptr); }

// The key may point into the input or into scratch_, so the caller must use it before the next key
// is read.
bool JsonReader::parse_key(std::string_view& key) { return string_body(nullptr, &key); }

// The caller has already peeked the first letter. Bytes are compared one by one: "nul" at the end
// of input reports EOF, and "nulx" reports "expected ident" just after the 'x'.
bool JsonReader::parse_literal(std::string_view word) {
    for (char expected : word) {
        if (p_ == end_) return fail("EOF while parsing a value");
        if (*p_++ != expected) return fail("expected ident");
    }
    return true;
}

// A number with no fraction and no exponent becomes Unsigned if it fits 64 bits, or Negative down
// to INT64_MIN. Anything else, including integers beyond those ranges, is parsed again from its
// full text as a double.
bool JsonReader::parse_number(Number& out) {
    const char* start = p_;
    bool neg = false;
    if (*p_ == '-') {
        neg = true;
        ++p_;
    }
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(p_, end_)) {
        ++p_;
        return fail("invalid number");
    }
    std::uint64_t m = 0;
    bool is_float = false;
    // A leading zero cannot be followed by a digit: "01" fails, pointing at the '1'.
    if (*p_ == '0') {
        ++p_;
        if (is_digit(p_, end_)) return fail_peek("invalid number");
    } else {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        while (is_digit(p_, end_)) {
            auto d = static_cast<std::uint64_t>(*p_ - '0');
            // The test keeps m*10+d from wrapping. "18446744073709551616" is one past the maximum,
            // so it becomes Float; digits after that point are consumed but not accumulated, since
            // from_chars reads the text again anyway.
            if (m > (kMax - d) / 10) is_float = true;  // beyond 64 bits: read as a double
            else m = m * 10 + d;
            ++p_;
        }
    }
    if (p_ != end_ && *p_ == '.') {
        ++p_;
        if (p_ == end_) return fail("EOF while parsing a value");
        if (!is_digit(p_, end_)) {
            ++p_;
            return fail("invalid number");
        }
        while (is_digit(p_, end_)) ++p_;
        is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ == end_) return fail("EOF while parsing a value");
        if (!is_digit(p_, end_)) {
            ++p_;
            return fail("invalid number");
        }
        while (is_digit(p_, end_)) ++p_;
        is_float = true;
    }
    if (!is_float) {
        // 2^63 is the magnitude of INT64_MIN, which cannot be negated as a positive int64, so it
        // is set directly. "-9223372036854775809" is larger and falls through to Float.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (!neg) {
            out.kind = Number::Kind::Unsigned;
            out.u = m;
            return true;
        }
        if (m <= kMinMagnitude) {
            out.kind = Number::Kind::Negative;
            out.i = m == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(m);
            return true;
        }
    }
    out.kind = Number::Kind::Float;
    // The whole text from start, sign included, is converted; the grammar was checked above, so
    // ptr is expected to reach p_.
    auto [ptr, ec] = std::from_chars(start, p_, out.f);
    // from_chars leaves the value unset on a range error, so tiny values are set to a zero of the
    // right sign here ("-1e-400" gives -0.0). Only a too-large value is an error.
    if (ec == std::errc::result_out_of_range) {
        if (overflows(start, p_)) return fail("number out of range");
        out.f = neg ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != p_) {
        return fail("invalid number");
    }
    return true;
}

bool JsonReader::parse_colon() {
    int c = peek();
    if (c == ':') {
        eat();
        return true;
    }
    return fail_peek(c == -1 ? "EOF while parsing an object" : "expected `:`");
}

// Shared by arrays and objects. first is true before the first item. The result is End with the
// closer not yet consumed, Item with the cursor at a value, or Error. For example, "[1 2]" gives
// "expected `,` or `]`", "[1,]" gives "trailing comma" and "[" gives "EOF while parsing a list".
JsonReader::Next JsonReader::next_item(bool& first, char close, const char* eof_text, const char* separator_text) {
    int c = peek();
    if (c == close) return Next::End;
    if (!first) {
        // The comma expression records the error and then yields Next::Error.
        if (c != ',') return fail_peek(c == -1 ? eof_text : separator_text), Next::Error;
        eat();
        c = peek();
        if (c == close) return fail_peek("trailing comma"), Next::Error;
    } else if (c == -1) {
        return fail_peek(eof_text), Next::Error;
    }
    first = false;
    // Input that ends right after a comma, as in "[1,", reports a missing value.
    if (c == -1) return fail_peek("EOF while parsing a value"), Next::Error;
    return Next::Item;
}

JsonReader::Next JsonReader::next_element(bool& first) {
    return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

JsonReader::Next JsonReader::next_member(bool& first) {
    Next next = next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`");
    // "{1:2}" fails here with "key must be a string".
    if (next == Next::Item && peek() != '"') return fail_peek("key must be a string"), Next::Error;
    return next;
}

// Closes an array that is expected to end here. A comma means more content follows: "trailing
// comma" when ']' comes next, otherwise "trailing characters".
bool JsonReader::end_array() {
    int c = peek();
    if (c == ']') {
        eat();
        return true;
    }
    if (c == ',') {
        eat();
        return fail_peek(peek() == ']' ? "trailing comma" : "trailing characters");
    }
    return fail_peek(c == -1 ? "EOF while parsing a list" : "expected `,` or `]`");
}

// Checks everything it passes (literals, strings, numbers, separators) but builds nothing.
// skip_stack_ is a reused member, so its capacity carries over between calls.
bool JsonReader::skip_value() {
    // An explicit stack of the open containers ('[' or '{') so that any depth is skipped
    // without recursion and without counting against the nesting limit.
    std::string& stack = skip_stack_;
    stack.clear();
    std::string_view key;
    for (;;) {
        // A value starts here.
        int c = peek();
        switch (c) {
            case -1: return fail_peek("EOF while parsing a value");
            case 'n': if (!parse_literal("null")) return false; break;
            case 't': if (!parse_literal("true")) return false; break;
            case 'f': if (!parse_literal("false")) return false; break;
            case '"': if (!parse_key(key)) return false; break;
            case '[': eat(); stack += '['; break;
            case '{': eat(); stack += '{'; break;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    Number n;
                    if (!parse_number(n)) return false;
                    break;
                }
                return fail_peek("expected value");
        }
        // Close containers until one has another value, or the skipped value is complete.
        bool just_opened = c == '[' || c == '{';
        for (;;) {
            if (stack.empty()) return true;
            bool first = just_opened;
            just_opened = false;
            Next next = stack.back() == '[' ? next_element(first) : next_member(first);
            if (next == Next::Error) return false;
            if (next == Next::End) {
                // next_item leaves the closer unconsumed, so it is eaten here before popping.
                eat();
                stack.pop_back();
                continue;
            }
            // Inside an object, a member's key and colon are consumed before the outer loop reads
            // its value.
            if (stack.back() == '{' && (!parse_key(key) || !parse_colon())) return false;
            break;
        }
    }
}

// Builds the value in place in out. Each container passes through enter() before it is read and
// leave() after, and a refusal from enter() ends the parse.
bool JsonReader::parse_any(nlohmann::json& out) {
    int c = peek();
    switch (c) {
        case -1: return fail_peek("EOF while parsing a value");
        case 'n': out = nullptr; return parse_literal("null");
        case 't': out = true; return parse_literal("true");
        case 'f': out = false; return parse_literal("false");
        case '"': {
            // The string is assigned first so that parse_string writes straight into the json's
            // own string storage.
            out = nlohmann::json::string_t();
            return parse_string(out.get_ref<nlohmann::json::string_t&>());
        }
        case '[': {
            if (!enter()) return false;
            eat();
            out = nlohmann::json::array();
            auto& items = out.get_ref<nlohmann::json::array_t&>();
            bool first = true;
            for (;;) {
                Next next = next_element(first);
                if (next == Next::Error) return false;
                if (next == Next::End) break;
                items.emplace_back();
                if (!parse_any(items.back())) return false;
            }
            eat();
            leave();
            return true;
        }
        case '{': {
            if (!enter()) return false;
            eat();
            out = nlohmann::json::object();
            auto& members = out.get_ref<nlohmann::json::object_t&>();
            bool first = true;
            std::string key;
            for (;;) {
                Next next = next_member(first);
                if (next == Next::Error) return false;
                if (next == Next::End) break;
                if (!parse_string(key) || !parse_colon()) return false;
                // A repeated key keeps its last value.
                auto [it, inserted] = members.try_emplace(std::move(key));
                // With {"a":1,"a":[2]}, the slot is reset and then overwritten, so "a" ends up as
                // [2].
                if (!inserted) it->second = nullptr;
                if (!parse_any(it->second)) return false;
            }
            eat();
            leave();
            return true;
        }
        default: break;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
            // Unsigned values stay unsigned in the json, Negative values are stored as signed and
            // Float values as double.
            case Number::Kind::Unsigned: out = n.u; break;
            case Number::Kind::Negative: out = n.i; break;
            case Number::Kind::Float: out = n.f; break;
        }
        return true;
    }
    return fail_peek("expected value");
}

// Consumes a scalar value in order to describe it, then fails at the cursor just after it: reading
// 42 where a string was wanted names "integer `42`". Containers are not consumed and are described
// as "sequence" or "map".
bool JsonReader::type_error(std::string_view expected) {
    int c = peek();
    std::string found;
    switch (c) {
        case -1: return fail_peek("EOF while parsing a value");
        case 'n': if (!parse_literal("null")) return false; found = "null"; break;
        case 't': if (!parse_literal("true")) return false; found = "boolean `true`"; break;
        case 'f': if (!parse_literal("false")) return false; found = "boolean `false`"; break;
        case '"': {
            std::string s;
            if (!parse_string(s)) return false;
            found = "string " + json_string(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (c != '-' && (c < '0' || c > '9')) return fail_peek("expected value");
            Number n;
            if (!parse_number(n)) return false;
            found = number_found(n);
        }
    }
    return fail(invalid_type(found, expected));
}

// A float is reported as the wrong type, while an integer of the wrong kind or range is reported
// as a wrong value.
bool JsonReader::number_error(const Number& n, std::string_view expected) {
    if (n.kind == Number::Kind::Float) return fail(invalid_type(number_found(n), expected));
    return fail(invalid_value(number_found(n), expected));
}

// After the top-level value only the end of input may remain: "1 2" fails with "trailing
// characters".
bool JsonReader::finish() {
    if (peek() != -1) return fail_peek("trailing characters");
    return true;
}

}  // namespace ostrel::models::detail
