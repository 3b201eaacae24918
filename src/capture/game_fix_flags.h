// The game-fix switches capture asks about (`mmcss_capture`, `hdr_tonemap`). The
// catalog lives with the game fixes; start-up installs its lookup here. Until then,
// and for a name the catalog does not list, a switch is on.
#pragma once

#include <functional>
#include <string_view>

namespace vantle::capture {

void set_game_fix_lookup(std::function<bool(std::string_view)> lookup);
bool game_fix_on(std::string_view flag);

}  // namespace vantle::capture
