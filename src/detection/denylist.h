// Programs that are never games (capture tools, browsers, launchers, crash reporters,
// installers ...). Only a custom game entry overrides it.
#pragma once

#include <string_view>

namespace vantle::detection {

// The comparable name belongs to a program that is never a game. This build carries
// only the downloaded catalog's list (empty until a catalog exists); the built-in
// lists and name rules join it here.
bool is_denylisted_exe(std::string_view comparable_name);

}  // namespace vantle::detection
