// The game-session chimes: a cue when a game starts and when it stops, while the
// setting asks for them.
#pragma once

namespace vantle::audio {

void register_event_taps();

}  // namespace vantle::audio
