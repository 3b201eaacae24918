/*
 * Watches events by name and plays a cue when a game session starts or stops.
 */
#include "audio/event_taps.h"

#include <string_view>

#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/services.h"

namespace vantle::audio {

namespace {

void chime_game_session(std::string_view name, const json::Json&) {
    const bool started = name == "game-started", stopped = name == "game-stopped";
    if (!started && !stopped) return;
    // The setting is read at each event, so a change applies from the next one; 2 and 3 are
    // SoundCue's GameStart and GameStop.
    if (event_mirrors().sound_game_session.load()) services().audio->play_cue(started ? 2 : 3);
}

}  // namespace

void register_event_taps() { register_event_tap(&chime_game_session); }

}  // namespace vantle::audio
