// Which game and program names are usable, and the key by which two names a person
// would call the same are matched. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle::game_fixes {

// A display name fit to show and store: trimmed, 1 to 80 characters, no control
// character; letter case kept. None otherwise.
std::optional<std::string> clean_game_name(std::string_view name);

// A Windows executable file name fit to be a key: trimmed, ASCII lower-cased, 5 to 120
// bytes ending in ".exe", none of \ / : * ? " < > | and no control character.
std::optional<std::string> clean_exe_name(std::string_view name);

// The matching key of a name: lower-cased, trade marks and punctuation turned into
// spaces, "&" into "and", Roman numerals II to X after the first word into digits,
// words joined by single spaces. May be empty.
std::string normalize_game_name(std::string_view name);

}  // namespace vantle::game_fixes
