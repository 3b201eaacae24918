/*
 * Answers the daemon's questions about the current catalog. The plain table reads run a lambda
 * inside `with_game_fixes` and return a value of their own or an empty optional, so no iterator or
 * reference into the catalog leaves the call. Switches and renames go through `catalog_detail`
 * instead, and a rename's name is first prepared here. `flag_on_for` is the bare percentage rule
 * and reads no catalog.
 */
#include "game_fixes/lookups.h"

#include <cstring>

#include "game_fixes/rollout_seed.h"
#include "library/unicode_lower.h"
#include "util/text.h"

namespace vantle::game_fixes {

// Seed and name hash to a bucket from 0 to 99, and the switch is on when the bucket lies below the
// percentage: at 30, buckets 0 to 29 are on. Raising the percentage therefore keeps every install
// that was already on. Hashing the name as well lets one install fall into different buckets for
// different switches.
bool flag_on_for(std::uint8_t percent, std::uint64_t seed, std::string_view flag) {
    if (percent == 0) return false;
    if (percent >= 100) return true;
    return seeded_fnv1a(seed, flag) % 100 < percent;
}

bool game_fix_lookup(std::string_view flag) { return catalog_detail::flag_on(flag); }

namespace {

// Whether every byte is below 0x80, 8 at a time.
bool ascii_only(std::string_view s) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        // `memcpy` because the text need not be aligned for a 64-bit read.
        std::memcpy(&w, s.data() + i, 8);
        // ORing keeps a high bit set in any byte, so one mask test at the end covers the whole
        // text.
        seen |= w;
    }
    for (; i < s.size(); ++i) seen |= static_cast<unsigned char>(s[i]);
    return (seen & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::optional<std::string_view> game_fix_rename_for(std::string_view name) {
    // Most names are short and ASCII: trimmed here, they are lower-cased as the probe
    // reads them, so the key is never copied (for ASCII, `unicode_lower` and `trim`
    // agree with this).
    const auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    std::size_t b = 0, e = name.size();
    while (b < e && space(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && space(static_cast<unsigned char>(name[e - 1]))) --e;
    const std::string_view trimmed = name.substr(b, e - b);
    if (trimmed.size() <= 128 && ascii_only(trimmed)) return catalog_detail::rename_of_ascii(trimmed);
    // Invalid UTF-8 is repaired before trimming and lower-casing, since this path takes the
    // non-ASCII names as well as the long ones.
    const std::string valid = text::is_valid_utf8(name) ? std::string(name) : text::lossy_utf8(name);
    return catalog_detail::rename_of(unicode_lower(text::trim(valid)));
}

bool game_fix_has_renames() {
    return with_game_fixes([](const GameFixes& f) { return !f.renames.empty(); });
}

std::optional<std::string> game_fix_game_name_for(std::string_view exe) {
    return with_game_fixes([&](const GameFixes& f) -> std::optional<std::string> {
        auto it = f.games.find(exe);
        if (it == f.games.end()) return std::nullopt;
        return it->second;
    });
}

bool game_fix_is_not_game(std::string_view exe) {
    return with_game_fixes([&](const GameFixes& f) { return f.not_games.find(exe) != f.not_games.end(); });
}

std::optional<double> game_fix_tunable(std::string_view name) {
    return with_game_fixes([&](const GameFixes& f) -> std::optional<double> {
        auto it = f.tunables.find(name);
        if (it == f.tunables.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<CaptureOverride> game_fix_capture_override(std::string_view exe) {
    return with_game_fixes([&](const GameFixes& f) -> std::optional<CaptureOverride> {
        auto it = f.capture.find(exe);
        if (it == f.capture.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<SiteGame> game_fix_site_games() {
    return with_game_fixes([](const GameFixes& f) { return f.site_games; });
}

}  // namespace vantle::game_fixes
