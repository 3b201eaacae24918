/*
 * Ties the voice listener to game sessions: an event tap starts it on "game-started" and stops it
 * on "game-stopped".
 */
#include "voice/event_taps.h"

#include <string_view>

#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/services.h"

namespace vantle::voice {

namespace {

void follow_game_session(std::string_view name, const json::Json&) {
    const bool started = name == "game-started", stopped = name == "game-stopped";
    if (!started && !stopped) return;
    const auto& input = services().input;
    // Starting also needs voice marked as running and a completely installed voice directory;
    // stopping checks neither.
    if (started && event_mirrors().voice_running.load()) {
        if (auto dir = input->voice_dir(); dir && input->voice_install_complete(*dir))
            input->voice_spawn_listener();
    }
    if (stopped) input->voice_listener_stop();
}

}  // namespace

void register_event_taps() { register_event_tap(&follow_game_session); }

}  // namespace vantle::voice
