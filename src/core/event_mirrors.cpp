/*
 * Holds the one set of mirrors, built on first use, and a reset that clears its boolean flags.
 */
#include "core/event_mirrors.h"

namespace vantle {

EventMirrors& event_mirrors() {
    static EventMirrors m;
    return m;
}

void reset_event_mirrors_for_tests() {
    auto& m = event_mirrors();
    m.capture_health = m.release_health = m.share_health = m.first_steps_open = false;
    m.clip_name_context = m.sound_game_session = m.voice_running = false;
}

}  // namespace vantle
