// The game picker's commands: `list_running_processes`, `list_detected_games`,
// `no_game_summary`, `suggest_game_names` (quick) and `search_games` (the web
// service's catalog, on a command thread), the ten compatibility-wrapper commands
// and the icon and art commands (quick).
#pragma once

#include "core/command_table.h"

namespace vantle::games {

void register_commands(CommandTable& table);

}  // namespace vantle::games
