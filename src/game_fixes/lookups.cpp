#include "game_fixes/lookups.h"

#include "game_fixes/rollout_seed.h"
#include "library/unicode_lower.h"
#include "util/text.h"

namespace vantle::game_fixes {

bool flag_on_for(std::uint8_t percent, std::uint64_t seed, std::string_view flag) {
    if (percent == 0) return false;
    if (percent >= 100) return true;
    return seeded_fnv1a(seed, flag) % 100 < percent;
}

bool game_fix_lookup(std::string_view flag) {
    const auto percent = with_game_fixes([&](const GameFixes& f) -> std::optional<std::uint8_t> {
        auto it = f.flags.find(flag);
        if (it == f.flags.end()) return std::nullopt;
        return it->second;
    });
    if (!percent) return true;
    if (*percent == 0 || *percent >= 100) return *percent != 0;
    // The seed is read outside the catalog's lock.
    return flag_on_for(*percent, rollout_seed(), flag);
}

std::optional<std::string> game_fix_rename_for(std::string_view name) {
    const std::string valid = text::is_valid_utf8(name) ? std::string(name) : text::lossy_utf8(name);
    const std::string key = unicode_lower(text::trim(valid));
    return with_game_fixes([&](const GameFixes& f) -> std::optional<std::string> {
        auto it = f.renames.find(key);
        if (it == f.renames.end()) return std::nullopt;
        return it->second;
    });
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
