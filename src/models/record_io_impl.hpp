/*
 * Defines the five record_io functions on top of the detail readers and writers. read_json runs
 * the text path through a JsonReader and then requires the reader to finish. read_value runs the
 * value path, which collects its error in a string. Both writers append to one string. Every read
 * starts from a value-initialised record, so fields that are not read keep their member
 * initialisers, and OSTREL_RECORD_IO turns the templates into explicit instantiations for one
 * record.
 */
#pragma once
// The definitions behind models/record_io.hpp, for the files that hold field tables: each such
// file includes this after its Schema specialisations and instantiates its records with
// OSTREL_RECORD_IO(T).

#include "models/record_io.hpp"
#include "models/record_schema.hpp"

namespace ostrel::models {

template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
    detail::JsonReader reader(text);
    // Starting from T{} is what leaves Defaulted fields at their member initial values and
    // OptionalOmittable fields as none when the input does not give them.
    T out{};
    // A failure inside read_from and a failed finish both report through error_text, so the caller
    // gets a single message either way.
    if (!detail::read_from(reader, out) || !reader.finish()) return std::unexpected(reader.error_text());
    return out;
}

template <class T>
std::expected<std::vector<T>, std::string> read_json_list(std::string_view text) {
    // A list is just a vector record, so the top level must be an array; anything else gives the
    // vector branch's "a sequence" type error.
    return read_json<std::vector<T>>(text);
}

template <class T>
std::expected<T, std::string> read_value(const nlohmann::json& value) {
    T out{};
    std::string error;
    if (!detail::read_from(value, out, error)) return std::unexpected(std::move(error));
    return out;
}

template <class T>
std::string write_json(const T& record) {
    std::string out;
    detail::write_to(out, record);
    return out;
}

template <class T>
std::string write_json_list(const std::vector<T>& records) {
    // The vector branch of write_to writes the brackets and the commas, so a list needs no writer
    // of its own.
    return write_json(records);
}

}  // namespace ostrel::models

// These are explicit instantiation definitions with unqualified names, so the macro must be
// expanded inside namespace ostrel::models, and each T may be listed in only one file of the
// program.
#define OSTREL_RECORD_IO(T)                                                                   \
    template std::expected<T, std::string> read_json<T>(std::string_view);                   \
    template std::expected<std::vector<T>, std::string> read_json_list<T>(std::string_view); \
    template std::expected<T, std::string> read_value<T>(const nlohmann::json&);             \
    template std::string write_json<T>(const T&);                                             \
    template std::string write_json_list<T>(const std::vector<T>&);
