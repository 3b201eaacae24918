// Which games may get a compatibility wrapper and of which kind, the wrapper state of
// a game folder, and the offer made when such a game starts (`wrapper-eligible`).
//
// The catalog is a fixed table of Windows executables. A game outside it may still get
// the Godot override when its folder looks like an exported Godot game; the Godot
// editor never does.
//
// Threads: no state. The status reads the folder afresh on every call; the start-up
// offer runs on the game-start worker with its own copies of the game and the list of
// dismissed games.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "core/state.h"
#include "games/wrapper_files.h"
#include "json/reader.h"

namespace vantle::games {

enum class Eligibility : std::uint8_t { Safe, AntiCheatBlocked, Unsupported };
// "safe", "anti-cheat-blocked", "unsupported".
std::string_view eligibility_text(Eligibility e);

struct WrapperCatalogEntry {
    std::string_view exe;
    std::optional<std::string_view> launch_flag_hint;
    std::optional<WrapperKind> kind;
    Eligibility eligibility = Eligibility::Safe;
    bool commonly_modded = false;
};

// The entry for an executable name (ASCII lower-cased first, then matched exactly).
std::optional<WrapperCatalogEntry> catalog_lookup(std::string_view executable);

// "godot.exe", "godot_console.exe" and versioned editor builds ("godot_v4.3-…").
bool is_godot_editor_exe(std::string_view lower_exe);
// The pack magic in the executable's last 64 KiB, a `<stem>.pck` beside it, or any
// `.pck` file in its folder.
bool looks_like_godot_game(const std::filesystem::path& exe_path);

struct WrapperStatus {
    std::string executable;
    std::optional<Eligibility> eligibility;
    bool installed = false;
    bool needs_reinstall = false;
    bool dismissed = false;
    std::optional<std::string> game_dir;
    std::optional<std::string> launch_flag_hint;
    bool wrapper_bundle_available = false;
    bool requires_admin = false;
    bool vulkan_available = false;
    bool commonly_modded = false;
    std::optional<WrapperKind> wrapper_kind;
    bool heuristic = false;
};

WrapperStatus compute_wrapper_status(const std::filesystem::path& bundle_dir, std::string_view executable,
                                     const std::optional<std::string>& game_dir, const StringList& dismissed);
// The 13 members.
json::Json wrapper_status_json(const WrapperStatus& status);

WrapperStatus handle_wrapper_status_for_path(const std::filesystem::path& bundle_dir, SharedState& state,
                                             std::string_view executable, const std::string& game_dir);
// "no game currently detected" without an active game.
Result<WrapperStatus> handle_wrapper_status_for_active_game(const std::filesystem::path& bundle_dir,
                                                            SharedState& state);

// The wrapper half of the game-start announcement, after `game-started`: emits
// `wrapper-eligible` when the starting game could use a wrapper it does not have.
void announce_wrapper_eligible(EventSink& sink, const std::string& executable,
                               const std::optional<std::string>& exe_path, const StringList& dismissed);

}  // namespace vantle::games
