// The level-2 commands of capture, recording and the recording status: `save`,
// `start_capture`, `stop_capture`, `screen_toggle`, `session_toggle`,
// `set_active_game`, `set_window_corners` and `get_status`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/command_context.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// `save`: asks for a manual clip (`seconds`, a count, low 32 bits taken; absent, not a
// count or 0: the default length) and answers {"queued": true} whatever the entry
// decided (a refusal arrives as `clip-save-failed`).
Result<json::Json> cmd_save(const json::Json& request, CommandContext& ctx);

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

// `get_status`: the live recording status object.
Result<json::Json> cmd_get_status(const json::Json& request, CommandContext& ctx);

// The status object, built while the caller holds the state lock.
json::Json build_status_object(const DaemonState& st, std::chrono::steady_clock::time_point now);

// The share of time the frame-rate gate discarded over the last minute, in percent
// (capped at 100), from samples of the running total. `total` none (capture idle)
// empties the window. None until the oldest sample is 10 s old.
std::optional<float> discard_percentage(std::optional<std::uint64_t> total,
                                        std::chrono::steady_clock::time_point now);

namespace capture_commands_testing {
void reset_discard_window();
}

}  // namespace vantle
