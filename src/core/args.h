// Readers for the arguments of a command request.
//
// A request is one JSON object; besides `id` and `cmd` its top-level keys are the
// command's arguments. Two families of readers:
//  * lenient readers never fail: a missing key, null, or a value of another JSON type
//    counts as absent and the reader gives its fallback;
//  * strict readers read a structured value through the JSON reader's typed reading
//    and fail with the reader's message, which the command puts into its error reply.
//
// Numbers: the JSON reader keeps three kinds apart (non-negative integers, negative
// integers, floats). A number written 5.0 or 5e0 is a float, so it is not a count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// The value under `key` in the request object (exact, case-sensitive match), or a
// null value when the key is missing or the request is not an object. Handy for the
// list readers: `arg_text_list(arg_value(req, "screenshots"))`.
const json::Json& arg_value(const json::Json& request, std::string_view key);

// ---- Lenient readers ------------------------------------------------------------

// The string (copied), else the empty text.
std::string arg_text(const json::Json& request, std::string_view key);
// The string (an empty string is given, not absent), else absent.
std::optional<std::string> arg_opt_text(const json::Json& request, std::string_view key);
// The boolean, else `fallback` (the string "true" and the number 1 are not booleans).
bool arg_flag(const json::Json& request, std::string_view key, bool fallback);
// A non-negative integer, else `fallback` (floats, negatives and strings).
std::uint64_t arg_count(const json::Json& request, std::string_view key,
                        std::uint64_t fallback);
// A non-negative integer below 2^32, else absent.
std::optional<std::uint32_t> arg_opt_u32(const json::Json& request, std::string_view key);
// Any JSON number, taken to the nearest double and then to the nearest float; else
// absent.
std::optional<float> arg_opt_f32(const json::Json& request, std::string_view key);

// ---- List readers (given the value found under a key) ---------------------------

// The array's string items in order, other items skipped; not an array: empty.
std::vector<std::string> arg_text_list(const json::Json& value);
// The array's number items as doubles in order, other items skipped; not an array:
// empty.
std::vector<double> arg_number_list(const json::Json& value);

// ---- Strict readers -------------------------------------------------------------

// A list of two-number lists. Messages, e.g.:
//   invalid type: map, expected a sequence
//   invalid length 1, expected a tuple of size 2
//   invalid type: string "x", expected f64
//   invalid length 3, expected fewer elements in array
Result<std::vector<std::pair<double, double>>> read_pairs(json::JsonIn& in);
Result<std::vector<std::pair<double, double>>> arg_pairs(const json::Json& value);

// Where clips are imported from. The order is the values' order.
enum class ImportSource {
    Medal,
    Nvidia,
    Obs,
    Gamebar,
    Outplayed,
    Steam,
    Discord,
    Gsr,
    Folder,
};

// "medal", "nvidia", ... "folder".
std::string_view import_source_name(ImportSource source);

// Reads the name as a string, or as an object with that name as its only key and
// null as its value. Messages:
//   unknown variant `x`, expected one of `medal`, `nvidia`, ...
//   invalid type: <found>, expected string or map
//   invalid value: map, expected map with a single key
Result<ImportSource> read_import_source(json::JsonIn& in);
Result<ImportSource> parse_import_source(const json::Json& value);

// One folder picked for import: the recorder it belongs to and the folder.
struct Pick {
    ImportSource app = ImportSource::Folder;
    std::string dir;
};

// A pick as the object {"app", "dir"} (other keys skipped, each of the two once) or the
// array [app, dir]. Messages are the record reader's ("missing field `dir`",
// "invalid length 1, expected struct Pick with 2 elements") or the source's.
Result<Pick> read_pick(json::JsonIn& in);
// A list of picks; anything but a sequence fails as the reader says.
Result<std::vector<Pick>> read_picks(const json::Json& value);

}  // namespace vantle
