// Taking a compatibility wrapper out of a game folder (the game's own files put back
// from their backups, the wrapper's caches and logs removed), the settings' list of
// installed wrappers kept honest, and the dismissal of the wrapper offer per game.
//
// Threads: the command-reading thread. The state lock is held to read the active game
// and to change the two settings lists; the uninstall's file work runs without it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/state.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle::games {

Status wrapper_uninstall_dir(SharedState& state, EventSink& sink, std::string_view executable,
                             const std::string& game_dir);
Status handle_wrapper_uninstall_for_active_game(SharedState& state, EventSink& sink);

// The remembered installs whose sidecar is still there (the others are dropped and
// the settings saved).
std::vector<InstalledWrapper> handle_wrapper_list_installed(SharedState& state);
json::Json installed_wrappers_json(const std::vector<InstalledWrapper>& list);

Status handle_wrapper_dismiss_for_active_game(SharedState& state);
Status handle_wrapper_undismiss(SharedState& state, std::string_view executable);

}  // namespace vantle::games
