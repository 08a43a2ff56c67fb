#pragma once
// Reading single JSON values with the reader's error texts, and writing JSON strings.
// Shared by the record readers (value path) and the command argument reader.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::models {

// What a type or value error says was found: "null", "boolean `true`", "integer `5`",
// "floating point `12.5`", "string \"x\"", "sequence", "map".
std::string found_part(const nlohmann::json& value);

// A double as the JSON writer and the "floating point" found part show it: the shortest
// digits that read back to the same double; a whole number keeps a ".0" (2 -> "2.0"); decimal
// exponents outside -5..16 are written with an "e" (1e300, 1.5e-7).
std::string format_float(double value);

std::string invalid_type(std::string_view found, std::string_view expected);   // "invalid type: {}, expected {}"
std::string invalid_value(std::string_view found, std::string_view expected);  // "invalid value: {}, expected {}"

// Appends `text` as a JSON string literal: \" \\ \b \t \n \f \r, other controls as
// \u00xx (lower-case hex), everything else (non-ASCII included) as it is.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);

// Appends a double as a JSON number (format_float); a value that is not finite as null.
void append_json_number(std::string& out, double value);

// Appends any JSON value compactly: object members in the value's (byte) key order, texts
// escaped as append_json_string does, doubles as append_json_number.
void append_json_value(std::string& out, const nlohmann::json& value);

// One whole JSON document (whitespace around it allowed) as an untyped value, with the
// reader's error texts and positions ("expected value at line 1 column 1"). A repeated key
// keeps its last value.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// Picking apart untyped JSON: the value under `key` when `value` is an object holding it, and
// the same when that value is a text; nothing otherwise.
const nlohmann::json* json_member(const nlohmann::json& value, const std::string& key);
const std::string* json_text_member(const nlohmann::json& value, const std::string& key);

// Value-path readers of the scalar field types.
std::expected<std::string, std::string> read_text(const nlohmann::json& value);
std::expected<bool, std::string> read_bool(const nlohmann::json& value);
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& value);
std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& value);
std::expected<std::int32_t, std::string> read_i32(const nlohmann::json& value);
std::expected<std::int64_t, std::string> read_i64(const nlohmann::json& value);
std::expected<double, std::string> read_f64(const nlohmann::json& value);

}  // namespace ostrel::models
