#include "models/json_value.hpp"

#include <charconv>
#include <limits>

namespace ostrel::models {

std::string format_float(double value) {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out = ec == std::errc{} ? std::string(buf, end) : std::to_string(value);
    if (out.find_first_of(".ni") == std::string::npos) out += ".0";  // keep "inf"/"nan" as they are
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
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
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
std::expected<std::int32_t, std::string> read_i32(const nlohmann::json& value) {
    return read_integer<std::int32_t>(value, "i32");
}
std::expected<std::int64_t, std::string> read_i64(const nlohmann::json& value) {
    return read_integer<std::int64_t>(value, "i64");
}

std::expected<double, std::string> read_f64(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    return std::unexpected(invalid_type(found_part(value), "f64"));
}

}  // namespace ostrel::models
