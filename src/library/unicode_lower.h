// Full Unicode lower case, for comparing paths and names without regard to letter case
// (a spare folder against the clip folder, game names against the catalog's renames).
#pragma once

#include <string>
#include <string_view>

namespace vantle {

// Every character mapped by the Unicode lower-case mapping (U+0130 becomes two
// characters). Capital sigma always becomes σ (no word-final ς): both sides of a
// comparison go through this function, so the results still compare alike.
// Bytes that are not UTF-8 are read lossily (U+FFFD).
std::string unicode_lower(std::string_view s);

}  // namespace vantle
