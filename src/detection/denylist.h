// Programs that are never games (capture tools, browsers, launchers, crash reporters,
// installers ...). Only a custom game entry overrides it.
#pragma once

#include <string_view>

namespace vantle::detection {

// The comparable name belongs to a program that is never a game: the built-in lists of
// Windows, Mac and Linux programs, the downloaded catalog's list, and the names of
// anti-cheat, crash-report, installer and web-helper processes.
bool is_denylisted_exe(std::string_view comparable_name);

}  // namespace vantle::detection
