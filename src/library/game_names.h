// Game names of clips: the name rules of the game sidecar, the catalog's renames, the
// folder names that say nothing about a game, and the hooks through which game
// detection can resolve typed names and report corrections.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/record.h"

namespace vantle {

// Control characters dropped (not counted), the first 80 characters kept, then
// trimmed; none when nothing is left. Bytes that are not UTF-8 are read lossily.
std::optional<std::string> sanitize_game_name(std::string_view text);

// The game-fix catalog's rename of a name (`game_fix_rename_for`: trimmed, full
// Unicode lower case); otherwise the input unchanged (not trimmed).
std::string apply_game_rename(const std::string& name);

// Names that say nothing about a game ("clips", "recordings", "new folder", ...):
// trimmed and ASCII lower-cased, the empty text or one of 31 names.
bool is_generic_folder_name(std::string_view name);

// `set_clip_game`'s reading of a typed name: the web service's name for it when the
// site-game lookup knows it, else the text trimmed. The lookup is empty until game
// detection installs one.
using SiteGameLookup = std::function<std::optional<std::string>(std::string_view typed)>;
void set_site_game_lookup(SiteGameLookup lookup);
std::string resolve_game_name_input(std::string_view typed);

// Hands a user's game naming of clips to the game-fix reporter. Nothing is reported
// until game detection installs its reporter.
using GameReportStarter = std::function<void(const Settings& settings,
                                             const std::vector<std::string>& paths,
                                             const std::string& game)>;
void set_game_report_starter(GameReportStarter starter);
void start_game_report_thread(const Settings& settings, const std::vector<std::string>& paths,
                              const std::string& game);

}  // namespace vantle
