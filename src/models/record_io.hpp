#pragma once
// Reading and writing records as JSON. Every record type of models/ is read and written through
// these templates; each record has one field table (in records.cpp, built with
// models/record_schema.hpp) from which its object form, array form, error texts and compact
// writer all follow.
//
// Text path: one whole JSON document, members in document order, errors end with
// " at line {} column {}". Value path: an already parsed value, members in byte order of their
// keys, errors without a position.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::models {

// Text path: the whole of `text` is one JSON value that reads as T (whitespace around it allowed).
template <class T>
std::expected<T, std::string> read_json(std::string_view text);

// Text path: the whole of `text` is one JSON array whose elements each read as T.
template <class T>
std::expected<std::vector<T>, std::string> read_json_list(std::string_view text);

// Value path: `value` read as T.
template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value);

// Compact JSON (no whitespace), every field written, keys in field order.
template <class T>
std::string write_json(const T& record);

// Compact JSON array of records.
template <class T>
std::string write_json_list(const std::vector<T>& records);

}  // namespace ostrel::models
