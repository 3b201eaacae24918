#include "detection/denylist.h"

#include "detection/known_games.h"

namespace vantle::detection {

bool is_denylisted_exe(std::string_view n) { return catalog_says_not_game(n); }

}  // namespace vantle::detection
