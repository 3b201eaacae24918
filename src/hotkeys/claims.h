// Which running programs are known to take a shortcut themselves (game overlays and
// other recorders), from a built-in table. Shortcuts are compared in a normalised form
// of their own ("cmd" counts as Control here, "opt" is no modifier, nothing is
// refused), so Alt + Z, option+z and alt+z are the same shortcut.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantle::hotkeys {

// [ctrl+][meta+][alt+][shift+]key, lower case.
std::string normalise_shortcut(std::string_view shortcut);

// The display names, in table order, of the running programs that claim the shortcut.
// `running` are the names of the running processes.
std::vector<std::string> hotkey_claims_for(std::string_view shortcut, const std::vector<std::string>& running);
// The same with the machine's process list.
std::vector<std::string> hotkey_claims_report(std::string_view shortcut);

}  // namespace vantle::hotkeys
