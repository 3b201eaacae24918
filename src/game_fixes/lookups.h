// The reads of the game-fix catalog the rest of the daemon makes, one per table, each a
// short read of the catalog (no lock while it stays the same) that copies what it
// returns (renames excepted: see there). An empty
// catalog (before any load) answers "nothing", and every remote switch is on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game_fixes/catalog.h"

namespace vantle::game_fixes {

// Whether a remote switch is on for this install: on when the catalog does not name
// it, off at 0 %, on at 100 %, else on for a stable share of installs by the rollout
// seed.
bool game_fix_lookup(std::string_view flag);
// The same rule for a given percentage and seed.
bool flag_on_for(std::uint8_t percent, std::uint64_t seed, std::string_view flag);

// The renamed display name of a game (trimmed and lower-cased before the probe): a
// view of text kept for the life of the process, so a hit copies nothing.
std::optional<std::string_view> game_fix_rename_for(std::string_view name);
// The catalog renames some game names (callers that map many names skip the lookups
// when it does not).
bool game_fix_has_renames();
// The catalog's display name for a lower-case executable name.
std::optional<std::string> game_fix_game_name_for(std::string_view exe);
bool game_fix_is_not_game(std::string_view exe);
std::optional<double> game_fix_tunable(std::string_view name);
std::optional<CaptureOverride> game_fix_capture_override(std::string_view exe);
std::vector<SiteGame> game_fix_site_games();

}  // namespace vantle::game_fixes
