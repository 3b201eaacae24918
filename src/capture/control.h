// Capture control: starts and stops the recorder (the capture run, the audio thread
// and the replay buffer) for the active game or the screen target.
#pragma once

#include <memory>

#include "daemon/state.h"
#include "game.h"
#include "settings.h"
#include "util/result.h"

namespace vantle {
class EventSink;
}

namespace vantle::capture {

// Starts the recorder for the active game, else the screen target. `keep` is true
// only for a restart that keeps the replay buffer and the running audio.
Status start_game_capture(const StateHandle& state, const std::shared_ptr<EventSink>& sink, bool keep);
// Stops the recorder (a running session recording is ended and saved first).
Status stop_game_capture(const StateHandle& state);
// Stop, then a fresh start, keeping the microphone mute.
Status restart_capture(const StateHandle& state, const std::shared_ptr<EventSink>& sink);
// The settings a screen recording records with.
Settings recorder_config_from_settings(const Settings& settings);
// Emits `game-stopped` with the game's JSON form.
void emit_game_stopped(EventSink& sink, const DetectedGame& game);

}  // namespace vantle::capture
