/*
 * Builds every reader and writer of a record from its field table. Schema<T>::fields is a tuple of
 * Field values, each carrying a member pointer, a key and a Presence, and compile-time folds walk
 * that tuple in order or dispatch into it by a runtime index. The text path pulls tokens from a
 * JsonReader and handles the object and array forms itself, while the value path walks an already
 * parsed nlohmann::json. Both choose a branch from the member type and recurse into optionals,
 * vectors and nested records. write_to gives the compact form and write_pretty the indented one,
 * both in table order.
 */
#pragma once
// The field tables of the records and the generic readers and writers made from them.
// Internal to models/: each record's table is declared once in records.cpp as
//
//   template <> struct Schema<Settings> {
//       static constexpr std::string_view name = "Settings";
//       static constexpr auto fields = std::tuple{
//           field<&Settings::api_base_url>("api_base_url"),                   // required
//           field<&Settings::r2_public_url>("r2_public_url", Defaulted),      // ...
//       };
//   };
//
// and every reading rule, error text and writer follows from it. A defaulted field's default is
// the struct member's initial value.

#include <charconv>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/json_reader.hpp"
#include "models/json_value.hpp"

namespace ostrel::models::detail {

// What happens when a field is not given (object form: key absent; array form: no element left).
enum class Presence {
    Required,           // object: "missing field"; array: "invalid length"
    Defaulted,          // the member's initial value in both forms
    Optional,           // object: none; array: "invalid length"
    OptionalOmittable,  // none in both forms
};
// Short aliases, so that a field table can write Defaulted instead of Presence::Defaulted.
inline constexpr Presence Required = Presence::Required;
inline constexpr Presence Defaulted = Presence::Defaulted;
inline constexpr Presence Optional = Presence::Optional;
inline constexpr Presence OptionalOmittable = Presence::OptionalOmittable;

// The member pointer is a template argument, so each field has its own type and the folds can
// reach out.*member with the right member type; only the key and the presence are runtime data.
template <auto Member>
struct Field {
    static constexpr auto member = Member;
    std::string_view key;
    Presence presence;
};

template <auto Member>
constexpr Field<Member> field(std::string_view key, Presence presence = Required) {
    return {key, presence};
}

template <class T>
struct Schema;

// Only types with a Schema specialisation satisfy Record; every other type goes to the scalar or
// container branches, and the static_asserts reject what neither covers.
template <class T>
concept Record = requires { Schema<T>::fields; };

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// This is the number of entries in the table, which is the element count the array form expects
// and the width of the seen-fields mask.
template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(Schema<T>::fields)>>;

template <class T>
std::string struct_text() {
    return "struct " + std::string(Schema<T>::name);
}
template <class T>
std::string array_text() {
    // For Settings this gives "struct Settings with 6 elements", the expectation used in
    // array-form length errors.
    return struct_text<T>() + " with " + std::to_string(field_count<T>) + " elements";
}

// For example, invalid_length(2, array_text<Settings>()) gives "invalid length 2, expected struct
// Settings with 6 elements".
inline std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// Calls f(field, index) for each field in order until one returns false.
template <class T, class F, std::size_t... I>
bool for_each_field_impl(F& f, std::index_sequence<I...>) {
    // The && fold stops at the first call that returns false, so a callback can end the walk
    // early, and the result says whether every call returned true.
    return (f(std::get<I>(Schema<T>::fields), I) && ...);
}
template <class T, class F>
bool for_each_field(F&& f) {
    return for_each_field_impl<T>(f, std::make_index_sequence<field_count<T>>{});
}

// Calls f(field) for the field at runtime index i.
template <class T, class F, std::size_t... I>
bool visit_field_impl(std::size_t i, F& f, std::index_sequence<I...>) {
    // The || fold calls f only for the element whose compile-time index equals i and stops there;
    // an i at or beyond field_count calls nothing and the result is false.
    bool ok = false;
    ((I == i ? (ok = f(std::get<I>(Schema<T>::fields)), true) : false) || ...);
    return ok;
}
template <class T, class F>
bool visit_field(std::size_t i, F&& f) {
    return visit_field_impl<T>(i, f, std::make_index_sequence<field_count<T>>{});
}

template <class T>
int field_index(std::string_view key) {
    // Linear scan in table order that keeps the first match; -1 means the key is not in the table,
    // which both readers treat as an unknown member to skip.
    int found = -1;
    for_each_field<T>([&](const auto& f, std::size_t i) {
        if (f.key != key) return true;
        found = static_cast<int>(i);
        return false;
    });
    return found;
}

template <class Int>
constexpr std::string_view int_text() {
    // These are the type names used in integer errors; std::uint32_t falls to the final else, so
    // it must stay the only is_int type not tested above.
    if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<Int, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
    else return "u32";
}

template <class T>
inline constexpr bool is_int = std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t> ||
                               std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>;

template <class>
inline constexpr bool always_false = false;

// ---------------------------------------------------------------------------------------------
// Text path

template <class T>
bool read_from(JsonReader& r, T& out);

template <class T>
bool read_object(JsonReader& r, T& out) {
    // Each field index owns one bit of seen, so a table with more than 32 fields would shift past
    // the mask; the assert stops that at compile time.
    static_assert(field_count<T> <= 32, "the seen-fields mask holds 32 fields");
    // Each nested value is read in the same order here, in the array form and in the vector
    // branch: enter, eat the opening bracket, read the members, eat the closing bracket, then
    // leave.
    if (!r.enter()) return false;
    r.eat();
    std::uint32_t seen = 0;
    bool first = true;
    std::string_view key;
    for (;;) {
        // Error ends the read with the reader's own message; End leaves the closing brace for the
        // eat after the loop.
        auto next = r.next_member(first);
        if (next == JsonReader::Next::Error) return false;
        if (next == JsonReader::Next::End) break;
        if (!r.parse_key(key)) return false;
        int index = field_index<T>(key);
        // Unknown keys are accepted, and their colon and value are parsed and dropped, so extra
        // members in the input never fail a read.
        if (index < 0) {
            if (!r.parse_colon() || !r.skip_value()) return false;
            continue;
        }
        const std::uint32_t bit = std::uint32_t{1} << index;
        // A repeated known key fails, for example {"id":1,"id":2}; a repeated unknown key never
        // gets a bit and is skipped each time.
        if (seen & bit) return r.fail("duplicate field `" + std::string(key) + "`");
        seen |= bit;
        if (!r.parse_colon()) return false;
        // The runtime index picks the field, so read_from gets called with that member's own type;
        // for example, a std::optional<std::string> member goes through the optional branch.
        if (!visit_field<T>(static_cast<std::size_t>(index), [&](const auto& f) {
                return read_from(r, out.*(std::remove_cvref_t<decltype(f)>::member));
            }))
            return false;
    }
    r.eat();
    r.leave();
    std::string_view missing;
    // After the object closes only Required fields are checked, and the first unseen one in table
    // order is reported; the other presences keep what T{} gave them.
    for_each_field<T>([&](const auto& f, std::size_t i) {
        if ((seen >> i) & 1u || f.presence != Required) return true;
        missing = f.key;
        return false;
    });
    if (!missing.empty()) return r.fail("missing field `" + std::string(missing) + "`");
    return true;
}

template <class T>
bool read_array_form(JsonReader& r, T& out) {
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    // Each field takes the next element in order; once the array runs out, the remaining fields
    // are checked against their Presence instead of being read.
    bool ran_out = false;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t short_at = kNone;
    bool ok = for_each_field<T>([&](const auto& f, std::size_t i) {
        if (!ran_out) {
            auto next = r.next_element(first);
            if (next == JsonReader::Next::Error) return false;
            if (next == JsonReader::Next::Item)
                return read_from(r, out.*(std::remove_cvref_t<decltype(f)>::member));
            ran_out = true;
        }
        // Only Defaulted and OptionalOmittable fields may be left out at the end. For Settings,
        // ["u","p",true,false] fills the four required fields, while ["u","p"] stops at
        // auto_update with invalid length 2.
        if (f.presence == Defaulted || f.presence == OptionalOmittable) return true;
        short_at = i;
        return false;
    });
    // The length error is checked before ok because a short array also makes the walk return
    // false.
    if (short_at != kNone) {
        r.eat();  // the closing bracket
        return r.fail(invalid_length(short_at, array_text<T>()));
    }
    if (!ok) return false;
    // If the elements ran out, next_element has already met the closing bracket and only eat is
    // left; otherwise end_array has to find the bracket after the last field's element.
    if (ran_out) r.eat();
    else if (!r.end_array()) return false;
    r.leave();
    return true;
}

template <class T>
bool read_from(JsonReader& r, T& out) {
    if constexpr (std::is_same_v<T, std::string>) {
        // A string is recognised by its opening quote; null or a number given for a string member
        // is a type error naming "a string".
        if (r.peek() != '"') return r.type_error("a string");
        return r.parse_string(out);
    } else if constexpr (std::is_same_v<T, bool>) {
        int c = r.peek();
        // The comma operator stores the value before parse_literal checks the rest of the word; if
        // that check fails, the whole read fails.
        if (c == 't') return out = true, r.parse_literal("true");
        if (c == 'f') return out = false, r.parse_literal("false");
        return r.type_error("a boolean");
    } else if constexpr (is_int<T>) {
        int c = r.peek();
        // Only a sign or a digit can start a number, so strings, booleans and null give a type
        // error naming the width, such as "i32".
        if (c != '-' && (c < '0' || c > '9')) return r.type_error(int_text<T>());
        Number n;
        if (!r.parse_number(n)) return false;
        // A non-negative number is accepted when it fits T; for std::uint32_t, 4294967295 passes
        // and 4294967296 falls through to number_error.
        if (n.kind == Number::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
            out = static_cast<T>(n.u);
            return true;
        }
        // Negative numbers are tried only for signed T, so -1 for a u64 field goes straight to
        // number_error, and so does any Kind other than Unsigned or Negative.
        if constexpr (std::is_signed_v<T>) {
            if (n.kind == Number::Kind::Negative && n.i >= std::numeric_limits<T>::min()) {
                out = static_cast<T>(n.i);
                return true;
            }
        }
        return r.number_error(n, int_text<T>());
    } else if constexpr (std::is_same_v<T, double>) {
        int c = r.peek();
        if (c != '-' && (c < '0' || c > '9')) return r.type_error("f64");
        Number n;
        if (!r.parse_number(n)) return false;
        // A double accepts every number Kind; integer kinds are converted, and values above 2^53
        // may round.
        out = n.kind == Number::Kind::Unsigned   ? static_cast<double>(n.u)
              : n.kind == Number::Kind::Negative ? static_cast<double>(n.i)
                                                 : n.f;
        return true;
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        return r.parse_any(out);
    } else if constexpr (is_optional<T>::value) {
        // A leading n can only start null, which clears the optional; anything else is read as the
        // inner type.
        if (r.peek() == 'n') {
            out.reset();
            return r.parse_literal("null");
        }
        // emplace comes first so that the nested read_from writes straight into the contained
        // value.
        out.emplace();
        return read_from(r, *out);
    } else if constexpr (is_vector<T>::value) {
        // Elements are appended one at a time; when an element fails, out keeps the earlier
        // elements plus the failed one, and read_json then drops the whole result with the error.
        if (r.peek() != '[') return r.type_error("a sequence");
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        for (;;) {
            auto next = r.next_element(first);
            if (next == JsonReader::Next::Error) return false;
            if (next == JsonReader::Next::End) break;
            out.emplace_back();
            if (!read_from(r, out.back())) return false;
        }
        r.eat();
        r.leave();
        return true;
    } else {
        static_assert(Record<T>, "no reader for this field type");
        int c = r.peek();
        // A nested record accepts either its object form or its array form, chosen by its first
        // character.
        if (c == '{') return read_object(r, out);
        if (c == '[') return read_array_form(r, out);
        return r.type_error(struct_text<T>());
    }
}

// ---------------------------------------------------------------------------------------------
// Value path

template <class T, class E>
bool take(std::expected<T, std::string> read, E& out, std::string& error) {
    // This moves either the value into out or the message into error, so the scalar branches below
    // stay one line each.
    if (!read) {
        error = std::move(read.error());
        return false;
    }
    out = std::move(*read);
    return true;
}

// Mirrors the text path over an already parsed value; the failing step fills error, and its
// messages carry no line or column.
template <class T>
bool read_from(const nlohmann::json& v, T& out, std::string& error) {
    if constexpr (std::is_same_v<T, std::string>) {
        return take(read_text(v), out, error);
    } else if constexpr (std::is_same_v<T, bool>) {
        return take(read_bool(v), out, error);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return take(read_i32(v), out, error);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return take(read_i64(v), out, error);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return take(read_u32(v), out, error);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return take(read_u64(v), out, error);
    } else if constexpr (std::is_same_v<T, double>) {
        return take(read_f64(v), out, error);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = v;
        return true;
    } else if constexpr (is_optional<T>::value) {
        // null clears the optional; any other value must read as the inner type.
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return read_from(v, *out, error);
    } else if constexpr (is_vector<T>::value) {
        if (!v.is_array()) {
            error = invalid_type(found_part(v), "a sequence");
            return false;
        }
        // The size is known up front here, unlike the text path, so the vector is reserved once.
        out.reserve(v.size());
        for (const auto& item : v) {
            out.emplace_back();
            if (!read_from(item, out.back(), error)) return false;
        }
        return true;
    } else {
        static_assert(Record<T>, "no reader for this field type");
        if (v.is_object()) {
            // std::map: members come in ascending byte order of their keys.
            std::uint32_t seen = 0;
            // Unknown keys are skipped. An object holds each key once, so no duplicate check or
            // duplicate error exists on this path.
            for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
                int index = field_index<T>(key);
                if (index < 0) continue;
                seen |= std::uint32_t{1} << index;
                // Because members arrive in key order, when two members would fail, the one whose
                // key sorts first is reported, not the one that comes first in the source.
                if (!visit_field<T>(static_cast<std::size_t>(index), [&](const auto& f) {
                        return read_from(item, out.*(std::remove_cvref_t<decltype(f)>::member), error);
                    }))
                    return false;
            }
            // As in the text path, only Required fields can be missing, and the first one in table
            // order is named.
            return for_each_field<T>([&](const auto& f, std::size_t i) {
                if ((seen >> i) & 1u || f.presence != Required) return true;
                error = "missing field `" + std::string(f.key) + "`";
                return false;
            });
        }
        if (v.is_array()) {
            const auto& items = v.get_ref<const nlohmann::json::array_t&>();
            bool ok = for_each_field<T>([&](const auto& f, std::size_t i) {
                // Element i goes to field i; past the end only Defaulted and OptionalOmittable
                // fields may remain, the same rule as the text path.
                if (i < items.size()) return read_from(items[i], out.*(std::remove_cvref_t<decltype(f)>::member), error);
                if (f.presence == Defaulted || f.presence == OptionalOmittable) return true;
                error = invalid_length(i, array_text<T>());
                return false;
            });
            if (!ok) return false;
            // Extra elements are checked after all fields are read; for example, 7 elements for
            // Settings give "invalid length 7, expected fewer elements in array".
            if (items.size() > field_count<T>) {
                error = invalid_length(items.size(), "fewer elements in array");
                return false;
            }
            return true;
        }
        error = invalid_type(found_part(v), struct_text<T>());
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Writers

template <class T>
void write_to(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
        append_json_string(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (is_int<T>) {
        // 24 bytes hold the longest 64-bit text, which is 20 characters for the int64 minimum or
        // the uint64 maximum, so to_chars always has room.
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, end);
    } else if constexpr (std::is_same_v<T, double>) {
        append_json_number(out, v);
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        append_json_value(out, v);
    } else if constexpr (is_optional<T>::value) {
        // A none is written as null, so optional fields are never left out of the compact form.
        if (v) write_to(out, *v);
        else out += "null";
    } else if constexpr (is_vector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            write_to(out, v[i]);
        }
        out += ']';
    } else {
        static_assert(Record<T>, "no writer for this field type");
        out += '{';
        // Every field is written in table order whatever its Presence, so the key order of the
        // output is the order of the Schema tuple.
        for_each_field<T>([&](const auto& f, std::size_t i) {
            if (i) out += ',';
            out += '"';
            out += f.key;  // keys are plain identifiers: nothing to escape
            out += "\":";
            write_to(out, v.*(std::remove_cvref_t<decltype(f)>::member));
            return true;
        });
        out += '}';
    }
}

// The indented form: two spaces a level, "key": value, empty lists as [].
template <class T>
void write_pretty(std::string& out, const T& v, std::size_t indent) {
    // A none is written as null, just as in the compact form.
    if constexpr (is_optional<T>::value) {
        if (v) write_pretty(out, *v, indent);
        else out += "null";
    } else if constexpr (is_vector<T>::value) {
        // An empty list stays on one line as []; otherwise each element gets its own line,
        // indented two spaces past the bracket.
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < v.size(); ++i) {
            out.append(indent + 2, ' ');
            write_pretty(out, v[i], indent + 2);
            out += i + 1 < v.size() ? ",\n" : "\n";
        }
        out.append(indent, ' ');
        out += ']';
    } else if constexpr (Record<T>) {
        out += "{\n";
        for_each_field<T>([&](const auto& f, std::size_t i) {
            out.append(indent + 2, ' ');
            out += '"';
            out += f.key;
            out += "\": ";
            write_pretty(out, v.*(std::remove_cvref_t<decltype(f)>::member), indent + 2);
            // There is no comma after the last field, and the closing brace goes back to the
            // caller's indent, so nested records line up under their key.
            out += i + 1 < field_count<T> ? ",\n" : "\n";
            return true;
        });
        out.append(indent, ' ');
        out += '}';
    } else {
        // Scalars fall back to the compact writer; a free nlohmann::json member would not get the
        // indentation, so it is rejected at compile time.
        static_assert(!std::is_same_v<T, nlohmann::json>, "the indented form holds no free JSON values");
        write_to(out, v);
    }
}

}  // namespace ostrel::models::detail
