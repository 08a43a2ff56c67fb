/*
 * Writes JSON text compactly and reads untyped JSON values into scalar field types. Every failure
 * uses the "invalid type/value: found, expected" pattern. found_part describes the offending value
 * through format_float and json_string, and each read_* builds its error from it.
 * append_json_value recurses over arrays and objects and sends doubles through append_json_number,
 * so a value that is not finite becomes null. parse_json runs the detail JsonReader over one
 * document and then calls finish(), so bytes after the top-level value are an error.
 */
#include "models/json_value.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "models/json_reader.hpp"

namespace ostrel::models {

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest digits that read back to the same double, then laid out as serde_json's
    // number writer does: plain decimals for decimal exponents from -5 to 16, else d.ddde±x.
    char buf[64];
    // With no precision given, scientific to_chars yields the shortest digits that round-trip,
    // e.g. 1234.5 gives "1.2345e+03".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    // The sign is moved to the output first, so digits below holds only the digit characters.
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars does not accept a leading '+', so it is stripped before the exponent is parsed.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    const int length = static_cast<int>(digits.size());
    // For 1234.5: digits "12345", exp 3, length 5, so k = -1 and kk = 4.
    const int k = exp - (length - 1);  // value = digits * 10^k
    const int kk = length + k;         // position of the decimal point
    // A whole number gets its zeros and a ".0": 2 gives "2e+00", k = 0, kk = 1, so "2.0". For
    // 1e16, kk is 17, so it falls through to the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        // The exponent is written as kk - 1, which equals the scientific exponent, with no '+' and
        // no padding: 1e300 gives "1e300", 1.5e-7 gives "1.5e-7".
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string json_string(std::string_view text) {
    std::string out;
    // The reserve covers the two quotes; escapes may still grow the string.
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

void append_json_value(std::string& out, const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
        // Signed and unsigned integers are separate nlohmann types and are printed through their
        // own widths.
        case T::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case T::number_float: append_json_number(out, value.get<double>()); return;
        case T::string: append_json_string(out, value.get_ref<const std::string&>()); return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json_value(out, item);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            // object_t iterates in ascending key order, so the output order does not depend on the
            // order in which members were inserted.
            for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                append_json_string(out, key);
                out += ':';
                append_json_value(out, item);
            }
            out += '}';
            return;
        }
        // Null, and any other value type not listed, is written as null.
        default: out += "null"; return;
    }
}

void append_json_number(std::string& out, double value) {
    if (std::isfinite(value)) out += format_float(value);
    else out += "null";
}

std::string found_part(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null: return "null";
        case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case T::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case T::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
        case T::string: return "string " + json_string(value.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        // Any type not handled above is reported as "unit".
        default: return "unit";
    }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::expected<std::string, std::string> read_text(const nlohmann::json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(found_part(value), "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(found_part(value), "a boolean"));
    return value.get<bool>();
}

namespace {

// The value is accepted only when it is an integer that fits Int. A float such as 1.0 is an
// invalid type ("floating point `1.0`, expected u32"), and 3000000000 read as i32 is an invalid
// value.
template <typename Int>
std::expected<Int, std::string> read_integer(const nlohmann::json& value, std::string_view expected) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return std::unexpected(invalid_value(found_part(value), expected));
        return static_cast<Int>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            // v < 0 is checked first, so the cast to uint64 only ever sees a non-negative value;
            // -1 read as u32 is an invalid value.
            if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<Int>::max())
                return std::unexpected(invalid_value(found_part(value), expected));
        } else {
            if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max())
                return std::unexpected(invalid_value(found_part(value), expected));
        }
        return static_cast<Int>(v);
    }
    return std::unexpected(invalid_type(found_part(value), expected));
}

}  // namespace

std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& value) {
    return read_integer<std::uint32_t>(value, "u32");
}
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& value) {
    return read_integer<std::uint64_t>(value, "u64");
}
std::expected<std::int32_t, std::string> read_i32(const nlohmann::json& value) {
    return read_integer<std::int32_t>(value, "i32");
}
std::expected<std::int64_t, std::string> read_i64(const nlohmann::json& value) {
    return read_integer<std::int64_t>(value, "i64");
}

// Any number kind is accepted; integers are converted to double, so u64 values above 2^53 may lose
// precision.
std::expected<double, std::string> read_f64(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    return std::unexpected(invalid_type(found_part(value), "f64"));
}

// The returned pointer points into value and stays valid only while value is alive and unchanged.
// A non-object or a missing key both give nullptr.
const nlohmann::json* json_member(const nlohmann::json& value, const std::string& key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

const std::string* json_text_member(const nlohmann::json& value, const std::string& key) {
    const nlohmann::json* m = json_member(value, key);
    // A member that is present but not a string gives nullptr, the same as a missing one.
    return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
    detail::JsonReader reader(text);
    nlohmann::json value;
    // Either failure leaves its message in the reader, and error_text adds the position suffix.
    if (!reader.parse_any(value) || !reader.finish()) return std::unexpected(reader.error_text());
    return value;
}

}  // namespace ostrel::models
