#pragma once
// A small pull tokenizer over the bytes of one JSON document, for the record readers' text
// path. It builds nothing it is not asked for: strings are decoded only when a caller wants
// them, unknown values are skipped without being built, and only any-JSON-value fields become
// nlohmann::json values. Errors carry the serde_json texts and the reader's position.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ostrel::models::detail {

struct Number {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Negative
    double f = 0;         // Float
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // Skips whitespace and returns the next byte, or -1 at the end of the input.
    int peek() {
        while (p_ != end_) {
            char c = *p_;
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++p_;
        }
        return -1;
    }
    void eat() { ++p_; }

    // Opening one more array or object; fails with "recursion limit exceeded" past 127.
    bool enter() {
        if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
        return true;
    }
    void leave() { ++remaining_depth_; }

    // Each of these starts at the value's first byte (after peek()).
    bool parse_string(std::string& out);
    // A key as a view into the input (no escapes) or into a scratch buffer; valid until the
    // next key is read.
    bool parse_key(std::string_view& key);
    bool parse_number(Number& out);
    bool parse_literal(std::string_view word);  // "null", "true", "false"
    bool parse_any(nlohmann::json& out);        // counts depth
    bool skip_value();                          // does not count depth, never recurses

    // Reads ':' after a key.
    bool parse_colon();

    // Inside an array (after '[') or an object (after '{'): whether another element or member
    // follows (positioned at its first byte; for a member at the key's quote) or the container
    // ends (positioned at the closing bracket, not eaten). `first` is true for the first call.
    enum class Next { Item, End, Error };
    Next next_element(bool& first);
    Next next_member(bool& first);
    // The end of a record's array form: ']' (eaten), anything else is an error.
    bool end_array();

    // "invalid value" for an integer out of range, "invalid type" for a non-integer.
    bool number_error(const Number& n, std::string_view expected);

    // The type error for the value at the current position: "invalid type: {found}, expected
    // {expected}". Consumes a scalar to describe it; arrays and objects are not consumed.
    bool type_error(std::string_view expected);

    // After the top-level value: only whitespace may follow.
    bool finish();

    // Fails at the current position (the bytes consumed so far) or at the next byte.
    bool fail(std::string message);
    bool fail_peek(std::string message);
    // The error with its position suffix.
    std::string error_text() const;

private:
    bool string_body(std::string* out, std::string_view* view);
    bool escape(std::string& out);
    bool hex4(std::uint32_t& out);
    bool utf8_sequence();
    Next next_item(bool& first, char close, const char* eof_text, const char* separator_text);

    const char* begin_;
    const char* p_;
    const char* end_;
    int remaining_depth_ = 128;
    std::string scratch_;
    std::string skip_stack_;
    std::string error_;
    std::size_t error_at_ = 0;
};

}  // namespace ostrel::models::detail
