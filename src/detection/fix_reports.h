// The user's corrections of game detection that are new in a settings save (programs
// named a game in `custom_games`, or not a game in `excluded_processes`), and the
// background thread that reports them, or a clip's renamed game, to the web service.
//
// Reports are best effort: they never change a command's reply. No thread starts in
// test-recorder mode or while `share_game_fixes` is off.
#pragma once

#include <string>
#include <vector>

#include "game_fixes/reports.h"
#include "settings/record.h"

namespace vantle::detection {

// What the new lists add: "game" (executable, game name) for each valid executable of
// a new custom game not named in the old ones, then "not_game" for each valid new
// excluded executable. Old entries are compared trimmed and ASCII lower-cased; entries
// that are not Windows executable names are never reported.
std::vector<game_fixes::GameFixReport> classification_changes(const CustomGameList& old_custom_games,
                                                              const CustomGameList& new_custom_games,
                                                              const StringList& old_excluded,
                                                              const StringList& new_excluded);

// Starts a "vantle-game-report" thread that sends the reports, or drops them.
void report_game_classification(const Settings& settings, std::vector<game_fixes::GameFixReport> reports);
// Starts a "vantle-game-report" thread that reports the clips' renamed game, or drops it.
void start_game_report_thread(const Settings& settings, const std::vector<std::string>& paths,
                              const std::string& game);

// Hands `set_clip_game` this reporter and the site-game reading of typed names, and the
// screenshot list the known games' file-name map.
void install_clip_game_hooks();

namespace fix_reports_testing {
// Report threads started in this run.
std::size_t threads_started();
}  // namespace fix_reports_testing

}  // namespace vantle::detection
