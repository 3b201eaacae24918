// What detection knows about games before any heuristic runs: the built-in table of
// well-known games, the downloaded game catalog and the Steam app database.
//
// This build carries the downloaded catalog only: the built-in table and the Steam
// app database find nothing yet, so detection otherwise rests on the user's custom
// games and on the folder, name and engine rules. The functions are the seams through
// which that knowledge enters classification and naming.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::detection {

// The display name of a well-known game's executable (comparable name).
std::optional<std::string> builtin_game_name(std::string_view comparable_name);
// The executable is one of the well-known games'.
bool curated_exe_set_contains(std::string_view comparable_name);

// The downloaded catalog: its display name for an executable, and its list of programs
// that are never games.
std::optional<std::string> catalog_game_name(std::string_view comparable_name);
bool catalog_says_not_game(std::string_view comparable_name);

// The Steam app database's name for an executable, weighed against the store folder
// the executable lies in.
std::optional<std::string> steam_db_game_name(std::string_view exe_name,
                                              const std::optional<std::filesystem::path>& exe);

}  // namespace vantle::detection
