// Voice listening follows game sessions: the listener starts with a game (when voice
// commands run and their model is installed) and stops when it ends.
#pragma once

namespace vantle::voice {

void register_event_taps();

}  // namespace vantle::voice
