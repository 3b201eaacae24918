// Game art: the larger store picture of a game card, kept as `<stem>.jpg` in the art
// folder of the configuration folder (the stem as for icons). This platform has no
// source of store artwork, so the store-art step only logs, once per game and run,
// that none was found; `game_art_for` serves the files that are there.
//
// Threads: the command-reading thread, and the capture supervisor's for the store-art
// step at a game's start. The set of games already logged has its own mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "games/game_icons.h"
#include "settings/record.h"

namespace vantle::games {

// `<configuration folder>/art`; none without a configuration folder.
std::optional<std::filesystem::path> art_dir();
// Stem (as written) → path of every file with that extension (".jpg", ".png", any
// letter case) in the folder itself.
std::map<std::string, std::string> picture_listing(const std::optional<std::filesystem::path>& dir,
                                                   std::string_view extension);

PathPairs handle_game_art_for(const std::vector<std::string>& names, const CustomGameList& custom_games);

// The store-art step for a game (name and, when known, its executable path).
void game_art_image(const std::string& name, const std::optional<std::string>& exe_path);

// Forgets which games were logged and deletes the art files; the number deleted.
std::uint64_t game_art_dir_helper();

}  // namespace vantle::games
