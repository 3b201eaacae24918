// The recorder's part of start-up: the links between capture, session recording and
// game detection, the screen recording at launch and the capture supervisor.
#pragma once

#include <optional>

#include "core/state.h"
#include "core/detected_game.h"
#include "core/services.h"
#include "util/result.h"

namespace vantle {

// Connects session recording and the audio reopen record to capture control. Runs
// once, before anything can start a capture.
void connect_recorder();

// Starts the screen recording at launch (when no game was found at start-up) and the
// capture supervisor, handed the game found at start-up. Fails with
// "failed to spawn thread" when either thread cannot start.
Status start_recorder_workers(const StateHandle& state, const SinkHandle& sink,
                              const std::optional<DetectedGame>& game_at_start);

}  // namespace vantle
