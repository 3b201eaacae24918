// The user's pin: `set_active_game` fixes the game to one process until that process
// exits, and asks the capture supervisor to detect again at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "json/reader.h"

namespace vantle::detection {

// 0: automatic detection. Written by `set_active_game` and by the detector once the
// pinned process has gone; read once per detection.
inline std::atomic<std::uint32_t> pinned_game_pid{0};
// Raised by `set_active_game`; the capture supervisor takes it on its next pass.
inline std::atomic<bool> redetect_requested{false};

// `set_active_game` with its "pid" argument (null when missing): a non-negative JSON
// integer pins its low 32 bits, anything else (negative, fractional, not a number)
// returns to automatic detection; either way the re-detect flag is raised. The reply
// data: {"pinned": the stored pid} for an integer argument, else {"pinned": null}.
json::Json set_active_game(const json::Json* pid_argument);

// Takes the re-detect flag (true when it was raised since the last call).
bool take_redetect_request();

}  // namespace vantle::detection
