// The game-fix switches capture asks about (`mmcss_capture`, `hdr_tonemap`): the
// catalog's lookups (game_fixes/lookups.h), unless a test installs its own here. For a
// name the catalog does not list, a switch is on.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace vantle::capture {

void set_game_fix_lookup(std::function<bool(std::string_view)> lookup);
bool game_fix_on(std::string_view flag);

// Numeric tunables of the catalog (`frozen_after_secs`); none for a name it does not
// list.
void set_game_fix_tunable_lookup(std::function<std::optional<double>(std::string_view)> lookup);
std::optional<double> game_fix_tunable(std::string_view name);

}  // namespace vantle::capture
