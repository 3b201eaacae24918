// The game-fix switches capture asks about (`mmcss_capture`, `hdr_tonemap`). The
// catalog lives with the game fixes; start-up installs its lookup here. Until then,
// and for a name the catalog does not list, a switch is on.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace vantle::capture {

void set_game_fix_lookup(std::function<bool(std::string_view)> lookup);
bool game_fix_on(std::string_view flag);

// Numeric tunables of the catalog (`frozen_after_secs`); none until a lookup is
// installed, when the catalog cannot be read, or for a name it does not list.
void set_game_fix_tunable_lookup(std::function<std::optional<double>(std::string_view)> lookup);
std::optional<double> game_fix_tunable(std::string_view name);

}  // namespace vantle::capture
