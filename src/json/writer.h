// The one JSON writer of the daemon.
//
// Every text it writes replaces invalid UTF-8 in strings (file names and child output
// are bytes), so a dump never fails. `Json` objects keep their keys sorted, which is
// what the command channel must write; `OrderedJson` keeps the order members were set
// in, for files whose member order is fixed.
//
// For large replies built straight from records, `append_string` and `append_key`
// write the same bytes `dump` would for those pieces, without a value tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantle::json {

// Objects keep their keys sorted (std::map): every object written on the command
// channel must be, so this is the default value type.
using Json = nlohmann::json;
// For files whose member order is fixed (settings, sidecars).
using OrderedJson = nlohmann::ordered_json;

// The whole number `v` holds, if it is one that fits a signed 64-bit integer (a number
// read from a file, where a large unsigned one or a fraction is no such number).
std::optional<std::int64_t> whole_number(const Json& v);

// Compact text of a value, invalid UTF-8 in strings replaced.
std::string dump(const Json& v);
std::string dump(const OrderedJson& v);
// Pretty text (2-space indent, no final newline), member order kept.
std::string dump_pretty(const OrderedJson& v);

// The shortest text that reads back as the same value, laid out as JSON writers lay
// it out (`60.0`, `1e20`, `0.001`); NaN and infinities as "NaN", "inf", "-inf".
std::string float_text(double v);
// The same for a single-precision value (its own shortest digits: 0.9f gives "0.9").
std::string float_text(float v);

// Appends `s` as a JSON string the way `dump` spells it: UTF-8 kept; quote, backslash
// and control characters escaped; invalid UTF-8 replaced by U+FFFD.
void append_string(std::string& out, std::string_view s);
// Appends `"key":`; the key is written as given (plain ASCII names only).
void append_key(std::string& out, std::string_view key);

}  // namespace vantle::json
