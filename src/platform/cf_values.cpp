/*
 * Turns JSON values into optional C++ values by checking the kind first, so that a null pointer
 * from the member lookup passes straight through the readers as an empty result.
 */
#include "platform/cf_values.h"

#include <cmath>
#include <limits>

#include "util/text.h"

namespace vantle::platform {

const json::Json* cf_member(const json::Json& dict, const char* key) {
    if (!dict.is_object()) return nullptr;
    auto it = dict.find(key);
    // Points into `dict`, so it must not outlive it.
    return it == dict.end() ? nullptr : &*it;
}

std::optional<std::int64_t> cf_i64(const json::Json* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // Checked before the cast, which would turn 2^63 into a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    const double d = v->get<double>();
    // The literal is 2^63 as a double: its negative still fits, but 2^63 itself does not, hence
    // `>=`. So 3.0 gives 3 and 3.5 gives none.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
        return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::optional<double> cf_f64(const json::Json* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

std::optional<bool> cf_bool(const json::Json* v) {
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> cfstring_to_string(const json::Json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const auto& raw = v->get_ref<const std::string&>();
    const std::string s = text::lossy_utf8(raw);
    std::size_t utf16 = 0;
    for (char32_t c : text::to_u32(s)) utf16 += c > 0xFFFF ? 2 : 1;
    // Counted before the cut at NUL, so text after it counts too: 349,525 units pass (1,048,575),
    // 349,526 do not.
    if (utf16 * 3 >= 1'048'576) return std::nullopt;
    const auto nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

}  // namespace vantle::platform
