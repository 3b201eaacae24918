// The commands of capture and recording (level 2, answered inline): `start_capture`,
// `stop_capture`, `screen_toggle`, `session_toggle`, `set_active_game`,
// `set_window_corners` and `screen_targets`.
#pragma once

#include "core/command_table.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// `start_capture`: clears the user's stop and starts capture of the game or the screen
// target: {"started": true}, or the start's error (the stop stays cleared).
Result<json::Json> cmd_start_capture(const json::Json& request, CommandContext& ctx);

// `stop_capture`: ends a running screen recording ("user"), else stops the game's
// capture and notes that the user stopped it: {"stopped": true}, or the stop's error.
Result<json::Json> cmd_stop_capture(const json::Json& request, CommandContext& ctx);

// `screen_toggle`: `target` (a capture-target choice; missing or null: none) and
// `mode` ("record", any other string: replay; otherwise as set). True when a screen
// recording now runs, false when the toggle stopped one.
Result<json::Json> cmd_screen_toggle(const json::Json& request, CommandContext& ctx);

// `session_toggle`: true when a session recording now runs, false when one ended.
Result<json::Json> cmd_session_toggle(const json::Json& request, CommandContext& ctx);

// `set_active_game`: pins the game process `pid` (a count, low 32 bits; 0 when missing
// or not a count): {"pinned": pid}, or {"pinned": null} without a count.
Result<json::Json> cmd_set_active_game(const json::Json& request, CommandContext& ctx);

// `set_window_corners`: window corner preferences exist only on Windows; the
// arguments are checked and nothing else happens (null).
Result<json::Json> cmd_set_window_corners(const json::Json& request, CommandContext& ctx);

namespace capture {

// `screen_targets`: the displays and windows the user can record (no arguments).
Result<json::Json> cmd_screen_targets(const json::Json& request, CommandContext& ctx);

void register_commands(CommandTable& table);

}  // namespace capture

}  // namespace vantle
