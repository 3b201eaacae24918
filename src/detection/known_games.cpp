#include "detection/known_games.h"

#include "game_fixes/lookups.h"

namespace vantle::detection {

std::optional<std::string> builtin_game_name(std::string_view) { return std::nullopt; }

bool curated_exe_set_contains(std::string_view) { return false; }

std::optional<std::string> catalog_game_name(std::string_view comparable_name) {
    return game_fixes::game_fix_game_name_for(comparable_name);
}

bool catalog_says_not_game(std::string_view comparable_name) {
    return game_fixes::game_fix_is_not_game(comparable_name);
}

std::optional<std::string> steam_db_game_name(std::string_view, const std::optional<std::filesystem::path>&) {
    return std::nullopt;
}

}  // namespace vantle::detection
