#include "game_fixes/lookups.h"

#include <cstring>

#include "game_fixes/rollout_seed.h"
#include "library/unicode_lower.h"
#include "util/text.h"

namespace vantle::game_fixes {

bool flag_on_for(std::uint8_t percent, std::uint64_t seed, std::string_view flag) {
    if (percent == 0) return false;
    if (percent >= 100) return true;
    return seeded_fnv1a(seed, flag) % 100 < percent;
}

bool game_fix_lookup(std::string_view flag) { return catalog_detail::flag_on(flag); }

namespace {

// A short ASCII name trimmed and lower-cased into `buf` (`cap` + 16 bytes), as
// `unicode_lower(trim(name))` would give it (for ASCII the two agree); none for any
// other name. The letters are lowered 16 at a time.
std::optional<std::string_view> ascii_rename_key(std::string_view name, char* buf, std::size_t cap) {
    const auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
    std::size_t b = 0, e = name.size();
    while (b < e && space(static_cast<unsigned char>(name[b]))) ++b;
    while (e > b && space(static_cast<unsigned char>(name[e - 1]))) --e;
    const std::size_t n = e - b;
    if (n > cap) return std::nullopt;
    using Bytes16 = unsigned char __attribute__((vector_size(16)));
    if (n > 0) std::memcpy(buf, name.data() + b, n);
    std::memset(buf + n, 0, 16);  // the last block's bytes past the name
    Bytes16 seen{};
    for (std::size_t i = 0; i < n; i += 16) {
        Bytes16 v;
        std::memcpy(&v, buf + i, 16);
        seen |= v;
        const Bytes16 upper = (Bytes16)(v - 'A' < 26);  // 0xFF for A to Z
        v += upper & 0x20;
        std::memcpy(buf + i, &v, 16);
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &seen, 16);
    if (((halves[0] | halves[1]) & 0x8080808080808080ULL) != 0) return std::nullopt;
    return std::string_view(buf, n);
}

}  // namespace

std::optional<std::string> game_fix_rename_for(std::string_view name) {
    const auto probe = [](std::string_view key) {
        return with_game_fixes([&](const GameFixes& f) -> std::optional<std::string> {
            auto it = f.renames.find(key);
            if (it == f.renames.end()) return std::nullopt;
            return it->second;
        });
    };
    // Most names are short and ASCII: their key is made on the stack.
    alignas(16) char buf[128 + 16];
    if (auto key = ascii_rename_key(name, buf, 128)) return probe(*key);
    const std::string valid = text::is_valid_utf8(name) ? std::string(name) : text::lossy_utf8(name);
    return probe(unicode_lower(text::trim(valid)));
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
