// What detection knows about games before any heuristic runs: the built-in table of
// well-known games, the downloaded game catalog and the Steam app table. The functions
// are the seams through which that knowledge enters classification and naming.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantle::detection {

// One row of the built-in table: a display name and the lower-case executable names of
// that game (empty names end the list). The first row that lists an executable wins.
struct BuiltinGame {
    std::string_view name;
    std::string_view exes[4];
};
std::span<const BuiltinGame> builtin_game_table();

// The display name of a well-known game's executable (comparable name).
std::optional<std::string> builtin_game_name(std::string_view comparable_name);
// The executable is one of the well-known games'.
bool curated_exe_set_contains(std::string_view comparable_name);
// How many executables the well-known games have between them.
std::size_t curated_exe_count();

// The downloaded catalog: its display name for an executable, and its list of programs
// that are never games.
std::optional<std::string> catalog_game_name(std::string_view comparable_name);
bool catalog_says_not_game(std::string_view comparable_name);

// Executable names too generic to trust a Steam table hit on their own ("game64.exe",
// "launcher64.exe", ...).
bool is_generic_exe_name(std::string_view exe_name);

// The Steam app table's name for an executable, weighed against the store folder the
// executable lies in: a name that agrees with the folder is kept, one that does not
// gives way to the folder; outside a store folder a generic executable name gives none.
std::optional<std::string> steam_db_game_name(std::string_view exe_name,
                                              const std::optional<std::filesystem::path>& exe);
// The same against a given table text (one member per line, as the built-in one).
std::optional<std::string> steam_db_game_name_in(std::string_view table, std::string_view exe_name,
                                                 const std::optional<std::filesystem::path>& exe);

}  // namespace vantle::detection
