// When voice commands run, the listener thread that hears the wake phrases in the
// recording microphone's sound and asks for a clip, and the `voice_test` command.
//
// Voice commands are on when `voice_clip_enabled` and `microphone_enabled` both are; the
// listener runs while they are on, the engine and model are installed and a game is
// set. It opens no microphone of its own: the recording microphone's chain offers it a
// copy of each block through the voice sender slot while `voice_tap_on` is set.
//
// Threads: "voice-command" (one listener at a time, by the slot), "voice-install" (one
// at a time), `voice_test`'s command worker, and the callers of `voice_start`.
#pragma once

#include <functional>

#include "core/event_sink.h"
#include "core/state.h"
#include "json/writer.h"
#include "util/result.h"

namespace vantle::voice {

// The clip save, which lives above this folder; installed at start-up.
using VoiceSaveAction = std::function<void(const SinkHandle&, const StateHandle&)>;
void install_voice_save(VoiceSaveAction save);

// Applies the settings: at start-up and after every settings save.
void voice_start(const SinkHandle& sink, const StateHandle& state);
// Starts the listener unless one runs.
void voice_spawn_listener();
// Stops the listener (it ends within about a second).
void voice_listener_stop();

// `voice_test`: listens for up to ten seconds on the chosen microphone;
// {"heard": "Clip it, Vantle" | a user phrase | null, "skipped": [...]}.
Result<json::Json> handle_voice_test(const StateHandle& state);

}  // namespace vantle::voice
