/*
 * Turns JSON request values into C++ values in two ways. The lenient readers look a key up through
 * one function that yields a shared null for whatever is absent, so a single type test covers both
 * a missing key and a wrong type. The strict readers pull elements one at a time from a JsonIn and
 * return at the first error, discarding what they had gathered. Import sources are translated by
 * position in one name table, which serves both directions.
 */
#include "core/args.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace vantle {

using json::Json;

namespace {

// Static because arg_value returns a reference, which has to stay valid after the call.
const Json& null_value() {
    static const Json kNull;
    return kNull;
}

// A JSON number that is a non-negative integer, whatever way the value was built
// (parsed text gives unsigned; a value built in code from an int gives signed).
std::optional<std::uint64_t> non_negative_integer(const Json& v) {
    // The unsigned test has to come first: is_number_integer also holds for unsigned values, and
    // 2^63 or more read as int64 would turn negative and count as absent.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// Any JSON number to the nearest double.
std::optional<double> number_as_double(const Json& v) {
    // Unsigned is tested first here too; through int64, 18446744073709551615 would come out as -1.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number_float()) return v.get<double>();
    return std::nullopt;
}

// Position is the link to ImportSource: "obs" at index 2 is ImportSource::Obs. A new source needs
// its name at the same position as its enumerator.
constexpr std::array<std::string_view, 9> kImportSourceNames = {
    "medal", "nvidia", "obs", "gamebar", "outplayed", "steam", "discord", "gsr", "folder",
};

}  // namespace

const Json& arg_value(const Json& request, std::string_view key) {
    if (!request.is_object()) return null_value();
    // The lookup never inserts a key. The result refers into `request`, so it must not outlive
    // that object.
    const auto& obj = request.get_ref<const Json::object_t&>();
    const auto it = obj.find(key);
    return it == obj.end() ? null_value() : it->second;
}

std::string arg_text(const Json& request, std::string_view key) {
    const Json& v = arg_value(request, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> arg_opt_text(const Json& request, std::string_view key) {
    const Json& v = arg_value(request, key);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

bool arg_flag(const Json& request, std::string_view key, bool fallback) {
    const Json& v = arg_value(request, key);
    return v.is_boolean() ? v.get<bool>() : fallback;
}

std::uint64_t arg_count(const Json& request, std::string_view key, std::uint64_t fallback) {
    // A given 0 is a count and is returned as 0; it does not bring in the fallback.
    return non_negative_integer(arg_value(request, key)).value_or(fallback);
}

std::optional<std::uint32_t> arg_opt_u32(const Json& request, std::string_view key) {
    const auto n = non_negative_integer(arg_value(request, key));
    // Checked before narrowing, since 4294967296 would otherwise wrap to 0.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<float> arg_opt_f32(const Json& request, std::string_view key) {
    const auto d = number_as_double(arg_value(request, key));
    if (!d) return std::nullopt;
    return static_cast<float>(*d);
}

// Skipped items leave no gap: ["a", 1, "b"] gives two entries, so positions may differ from the
// input's.
std::vector<std::string> arg_text_list(const Json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::vector<double> arg_number_list(const Json& value) {
    std::vector<double> out;
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (auto d = number_as_double(item)) out.push_back(*d);
    return out;
}

Result<std::vector<std::pair<double, double>>> read_pairs(json::JsonIn& in) {
    static constexpr std::string_view kPair = "a tuple of size 2";
    VANTLE_TRY(in.begin_array("a sequence"));
    std::vector<std::pair<double, double>> out;
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(const bool more, in.next_element());
        if (!more) break;
        VANTLE_TRY(in.begin_array(kPair));
        double xy[2] = {0.0, 0.0};
        // Counts the items read so far, so an item that ends early reports 0 or 1.
        std::size_t len = 0;
        for (; len < 2; ++len) {
            VANTLE_ASSIGN_OR_RETURN(const bool has, in.next_element());
            if (!has) return in.error(fmt::format("invalid length {}, expected {}", len, kPair));
            VANTLE_ASSIGN_OR_RETURN(xy[len], json::read_f64(in));
        }
        // A longer item is refused with its full length, so read the rest to count it.
        for (;;) {
            // Also moves the reader past the end of the inner list, which the outer loop needs
            // before asking for its next item. For [1,2,3,4] `len` goes from 2 to 4, and 4 is
            // reported.
            VANTLE_ASSIGN_OR_RETURN(const bool extra, in.next_element());
            if (!extra) break;
            VANTLE_TRY(json::read_any(in));
            ++len;
        }
        if (len > 2)
            return in.error(
                fmt::format("invalid length {}, expected fewer elements in array", len));
        out.emplace_back(xy[0], xy[1]);
    }
    return out;
}

Result<std::vector<std::pair<double, double>>> arg_pairs(const Json& value) {
    return json::from_value(value, &read_pairs);
}

std::string_view import_source_name(ImportSource source) {
    // `at` throws std::out_of_range for a value cast from outside the enumerators.
    return kImportSourceNames.at(static_cast<std::size_t>(source));
}

Result<ImportSource> read_import_source(json::JsonIn& in) {
    static const std::vector<std::string_view> kWords(kImportSourceNames.begin(),
                                                      kImportSourceNames.end());
    VANTLE_ASSIGN_OR_RETURN(const std::size_t index, json::read_enum(in, kWords));
    // The cast holds because `kWords` keeps the table's order, so the index equals the
    // enumerator's value.
    return static_cast<ImportSource>(index);
}

Result<ImportSource> parse_import_source(const Json& value) {
    return json::from_value(value, &read_import_source);
}

Result<Pick> read_pick(json::JsonIn& in) {
    static const json::RecordSpec spec{"Pick", {{"app", true}, {"dir", true}}, false};
    Pick pick;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t index, json::JsonIn& field) -> Status {
            // The index follows the field order in `spec`: 0 is app, and anything else is taken as
            // dir. A third field would need its own branch here.
            if (index == 0) {
                VANTLE_ASSIGN_OR_RETURN(pick.app, read_import_source(field));
            } else {
                VANTLE_ASSIGN_OR_RETURN(pick.dir, json::read_string(field));
            }
            return Ok();
        },
        nullptr));
    return pick;
}

Result<std::vector<Pick>> read_picks(const Json& value) {
    auto in = json::value_reader(value);
    std::vector<Pick> picks;
    VANTLE_TRY(in->begin_array("a sequence"));
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(const bool more, in->next_element());
        if (!more) break;
        // One bad pick fails the whole list, while an empty array gives an empty list.
        VANTLE_ASSIGN_OR_RETURN(Pick pick, read_pick(*in));
        picks.push_back(std::move(pick));
    }
    return picks;
}

}  // namespace vantle
