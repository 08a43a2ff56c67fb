#pragma once
// Helpers for the record reader tests: the error of a read on either path, or none.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "models/record_io.hpp"

namespace ostrel::test {

// The error text without its " at line {} column {}" suffix.
inline std::string strip_position(const std::string& error) { return error.substr(0, error.find(" at line ")); }

// nullopt when the text reads as T; otherwise the text path's error without its position.
template <class T>
std::optional<std::string> text_error(const std::string& text) {
    auto r = models::read_json<T>(text);
    if (r) return std::nullopt;
    return strip_position(r.error());
}

// nullopt when the parsed text reads as T on the value path; otherwise its error.
template <class T>
std::optional<std::string> value_error(const std::string& text) {
    auto r = models::read_value<T>(nlohmann::json::parse(text));
    if (r) return std::nullopt;
    return r.error();
}

}  // namespace ostrel::test
