// Reading the loosely typed values of system dictionaries (window lists, screen
// descriptions): a value counts only when it has the expected kind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/reader.h"

namespace vantle::platform {

// The member `key` of a dictionary value, or null (no dictionary, or no such key).
const json::Json* cf_member(const json::Json& dict, const char* key);
// A number read as a signed 64-bit integer: none for another kind, a number out of
// range, or a fraction (a lossy conversion).
std::optional<std::int64_t> cf_i64(const json::Json* v);
// A number read as a 64-bit float: none for another kind.
std::optional<double> cf_f64(const json::Json* v);
// A boolean: none for another kind.
std::optional<bool> cf_bool(const json::Json* v);
// A text: none for another kind, or when its largest UTF-8 size (three bytes per UTF-16
// unit) is 1 MiB or more. The bytes up to the first NUL, invalid UTF-8 replaced.
std::optional<std::string> cfstring_to_string(const json::Json* v);

}  // namespace vantle::platform
