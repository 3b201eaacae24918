// Placing a compatibility wrapper into a game folder: the game's own files it replaces
// are kept as `<name>.vantle-backup`, every placed file is recorded with its SHA-256 in
// `vantle-wrapper.json`, a failed step undoes what was done, and the install is
// remembered in the settings (`installed_wrappers`) and announced (`wrapper-installed`).
//
// Threads: the command-reading thread. The state lock is held only to read the active
// game and to update and save the settings list; never during file work.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/state.h"
#include "games/wrapper_files.h"
#include "util/result.h"

namespace vantle::games {

// The undo list of an install: a game file moved to its backup (undone by moving it
// back), a file the install wrote (undone by deleting it).
struct RollbackStep {
    enum class Kind { RestoreBackup, DeleteDropped } kind;
    std::string filename;
};
// Runs the steps last to first, each whatever the others did; failures go to standard
// error only.
void rollback_wrapper_install(const std::filesystem::path& game_dir, const std::vector<RollbackStep>& steps);

// The file work of an install: backups, copies, hashes, sidecar, rollback.
Status install_wrapper_files(const std::filesystem::path& game_dir, const std::filesystem::path& bundle_dir,
                             WrapperKind kind);

// Checks the folder, places the kind, updates and saves the settings, logs, emits.
Status install_wrapper_kind(const std::filesystem::path& bundle_dir, SharedState& state, EventSink& sink,
                            std::string_view executable, const std::string& game_dir,
                            const std::string& display_name, WrapperKind kind);

// The kind the catalog gives for the executable, or the catalog's refusal.
Status install_catalogued_wrapper(const std::filesystem::path& bundle_dir, SharedState& state, EventSink& sink,
                                  std::string_view executable, const std::string& game_dir,
                                  const std::string& display_name);

Status handle_wrapper_install_at_path(const std::filesystem::path& bundle_dir, SharedState& state, EventSink& sink,
                                      std::string_view executable, const std::string& game_dir,
                                      const std::string& display_name);
Status handle_wrapper_install_for_active_game(const std::filesystem::path& bundle_dir, SharedState& state,
                                              EventSink& sink);
// The Godot override for a game outside the catalog (`kind` must be exactly
// "godot-override-cfg").
Status handle_wrapper_install_heuristic_at_path(const std::filesystem::path& bundle_dir, SharedState& state,
                                                EventSink& sink, std::string_view executable,
                                                const std::string& game_dir, const std::string& display_name,
                                                std::string_view kind);

// The current time as the sidecar and the settings record write it (RFC 3339, UTC).
std::string wrapper_time_text();

// The active game's executable, display name and folder, or the reason there is none:
// "no game currently detected", "can't resolve game's install folder", "game
// executable has no parent directory".
struct ActiveGameFolder {
    std::string executable;
    std::string name;
    std::string game_dir;
};
Result<ActiveGameFolder> active_game_folder(SharedState& state);

}  // namespace vantle::games
