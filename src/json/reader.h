// The one JSON reader of the daemon.
//
// Two layers:
//  * `parse_json`: strict JSON text (RFC 8259) to a `Json` value, with duplicate
//    keys refused and a nesting limit. The command loop and every file reader that
//    wants a plain value uses it.
//  * typed reading (`JsonIn` and the `read_*` helpers): records, lists and scalars
//    read straight from text (streaming, errors carry " at line L column C") or from an
//    already parsed `Json` value (no position), with one set of record readers and the
//    message shapes the daemon shows:
//      missing field `title`
//      unknown field `x`, expected `a` or `b`
//      duplicate field `x`
//      unknown variant `x`, expected one of `a`, `b`, `c`
//      invalid type: string "60", expected u32
//      invalid value: integer `-1`, expected u32
//      invalid length 1, expected struct CustomGame with 2 elements
//
// Positions follow one rule: line counted from 1, column = the 1-based byte column of
// the last byte the reader consumed (0 when nothing on the line was consumed yet).
// Syntax errors found while looking ahead ("expected value", "trailing characters",
// "EOF while parsing ...") point at the byte looked at instead (capped at the end).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "util/result.h"

namespace vantle::json {

inline constexpr int kDefaultMaxDepth = 128;

// Strict parse of a whole text holding one value (white space around it allowed).
// Arrays and objects may nest `max_depth` levels (the outermost counts as 1).
// A key repeated within one object is an error ("duplicate field `k`").
// Strings must be UTF-8 ("invalid unicode code point"). Errors: serde_json-style messages with " at line L column C", e.g.
// "EOF while parsing a value at line 1 column 0", "trailing characters at line 1 column 5".
Result<Json> parse_json(std::string_view text, int max_depth = kDefaultMaxDepth);

// ---------------------------------------------------------------------------------
// Typed reading.

// What a numeric token held. Non-negative integers that fit are Unsigned, negative
// ones that fit are Signed, everything else (fraction, exponent, overflow, and -0,
// which keeps its sign) is Float. A float beyond the double range is an error
// ("number out of range"); one below it reads as zero.
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    double as_double() const;
};

// A pull reader over one JSON document: either text (positions known) or a parsed
// value (no positions). Record readers are written once against this interface.
// After any error the reader is spent: return the error, do not read on.
class JsonIn {
public:
    enum class Peek { Null, Bool, Number, String, Array, Object };

    virtual ~JsonIn() = default;

    // Looks at the next value without consuming it. Fails with "EOF while parsing a
    // value" or "expected value" (text only).
    virtual Result<Peek> peek() = 0;

    // Each consumer reads one whole value of its kind. Called on another kind, it
    // returns invalid_type(expected) (see below).
    virtual Status read_null(std::string_view expected) = 0;
    virtual Result<bool> read_bool(std::string_view expected) = 0;
    virtual Result<Number> read_number(std::string_view expected) = 0;
    virtual Result<std::string> read_string(std::string_view expected) = 0;

    // Arrays: begin, then next_element() until it answers false (it consumes the
    // separators and the closing bracket). The element itself is read with the value
    // readers. "trailing comma", "EOF while parsing a list", "expected `,` or `]`".
    // Opening an array or object beyond the nesting limit: "recursion limit exceeded".
    virtual Status begin_array(std::string_view expected) = 0;
    virtual Result<bool> next_element() = 0;
    // For a reader that takes a fixed number of elements: after the last one it wants,
    // the array must close. Text: "trailing characters" for a further element
    // ("trailing comma" for a comma before the bracket, "EOF while parsing a list");
    // value: "invalid length <n>, expected fewer elements in array".
    virtual Status end_array() = 0;
    // Objects: begin, then next_key() until it answers none (it consumes the closing
    // brace); after a key the member's value is read with the value readers. The
    // colon is consumed when the member's value is read (so a key refused by the
    // record reader is reported before a missing colon, positioned after the key).
    // "key must be a string", "expected `:`", "expected `,` or `}`", "EOF while
    // parsing an object", "trailing comma".
    virtual Status begin_object(std::string_view expected) = 0;
    virtual Result<std::optional<std::string>> next_key() = 0;
    // Ends the innermost open array/object early after an error was decided
    // (duplicate or unknown key, ...); used by readers that stop before the end.
    // Text: skips white space and consumes the closing bracket or brace when it comes
    // next, nothing else, so that error() then reports the position serde_json does.
    virtual Status skip_value() = 0;
    // Skips the next whole value (an unknown member's value). Text: it must be
    // well-formed JSON; its nesting is not limited and its keys are not checked.
    virtual Status ignore_value() = 0;

    // Enumerations (see read_enum below).
    virtual Result<std::size_t> read_variant(const std::vector<std::string_view>& words) = 0;

    // "invalid type: <found>, expected <expected>" for the next value, consuming it as
    // serde_json does (scalars are consumed, arrays and objects are not), with the
    // position after that.
    virtual Error invalid_type(std::string_view expected) = 0;
    // Attaches the current position (text) to a message.
    virtual Error error(std::string message) = 0;

    // Text only: after the top-level value, only white space may follow, else
    // "trailing characters". Value readers answer Ok.
    virtual Status finish() = 0;
};

// Readers over text and over a parsed value. The text must outlive the reader.
std::unique_ptr<JsonIn> text_reader(std::string_view text, int max_depth = kDefaultMaxDepth);
std::unique_ptr<JsonIn> value_reader(const Json& value);

// Scalar readers with the daemon's messages.
Result<std::string> read_string(JsonIn& in);                 // expected "a string"
Result<bool> read_bool(JsonIn& in);                          // expected "a boolean"
Result<std::uint32_t> read_u32(JsonIn& in);                  // "u32"
Result<std::uint64_t> read_u64(JsonIn& in);                  // "u64"
Result<std::int32_t> read_i32(JsonIn& in);                   // "i32"
Result<std::int64_t> read_i64(JsonIn& in);                   // "i64"
Result<float> read_f32(JsonIn& in);                          // "f32"; beyond the
                                                             // float range: "number out of range"
Result<double> read_f64(JsonIn& in);                         // "f64"
// null gives none, anything else the inner reader.
template <class T>
Result<std::optional<T>> read_optional(JsonIn& in, Result<T> (*inner)(JsonIn&));
Result<std::vector<std::string>> read_string_list(JsonIn& in);  // "a sequence"
// Any JSON value, unchanged (duplicate keys still refused).
Result<Json> read_any(JsonIn& in);

// Enumerations: a string holding one of `words`, or an object with exactly one
// member whose key is a word and whose value is null. Answers the word's index.
// Text: another string "unknown variant `s`, expected ..." (see one_of); neither
// string nor object, an object with a further member: "expected value"; a non-null
// member value "invalid type: <found>, expected unit". Value: neither string nor
// object "invalid type: <found>, expected string or map"; an object without exactly
// one member "invalid value: map, expected map with a single key".
Result<std::size_t> read_enum(JsonIn& in, const std::vector<std::string_view>& words);

// The list of names in "unknown field/variant" messages: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

// Records, in object form or array-of-values form.
struct FieldSpec {
    std::string_view key;
    bool required = false;
};
struct RecordSpec {
    std::string_view name;          // "Settings" -> "struct Settings"
    std::vector<FieldSpec> fields;  // declaration order = array order
    bool deny_unknown = false;      // unknown keys: "unknown field `x`, expected ..."
                                    // otherwise skipped with their value
};
// Reads field `index` of the record at the reader's position (the value of one
// member, or one element of the array form).
using FieldReader = std::function<Status(std::size_t index, JsonIn& in)>;
// Calls `on_missing(index)` (may be empty) for every unseen optional field, in
// field order, once the whole record has read (to set its default);
// fails with "missing field `k`" (object form, first unseen required field in
// declaration order) or "invalid length <n>, expected struct <Name> with <N>
// elements" (array form ending before a required field); "duplicate field `k`".
// An array form with more elements than fields fails as end_array() says.
Status read_record(JsonIn& in, const RecordSpec& spec, const FieldReader& read_field,
                   const std::function<void(std::size_t index)>& on_missing);

// Convenience: read a whole document from text / from a value, checking what follows.
template <class T>
Result<T> from_text(std::string_view text, Result<T> (*reader)(JsonIn&),
                    int max_depth = kDefaultMaxDepth) {
    auto in = text_reader(text, max_depth);
    auto r = reader(*in);
    if (!r.ok()) return r;
    if (auto f = in->finish(); !f.ok()) return std::move(f).take_error();
    return r;
}
template <class T>
Result<T> from_value(const Json& value, Result<T> (*reader)(JsonIn&)) {
    auto in = value_reader(value);
    return reader(*in);
}

// Describes a value as the messages do: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map. Floats are written as JSON
// writes them (shortest round-trip digits: `60.0`, `1e20`, `0.001`).
std::string describe(const Json& v);

template <class T>
Result<std::optional<T>> read_optional(JsonIn& in, Result<T> (*inner)(JsonIn&)) {
    auto p = in.peek();
    if (!p.ok()) return std::move(p).take_error();
    if (*p == JsonIn::Peek::Null) {
        auto n = in.read_null("null");
        if (!n.ok()) return std::move(n).take_error();
        return std::optional<T>();
    }
    auto v = inner(in);
    if (!v.ok()) return std::move(v).take_error();
    return std::optional<T>(std::move(v).value());
}

}  // namespace vantle::json
