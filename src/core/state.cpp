/*
 * Maps a capture status to its word and locks the shared state, handing back a guard that unlocks
 * when destroyed.
 */
#include "core/state.h"

namespace vantle {

const char* status_name_text(StatusName s) {
    switch (s) {
        case StatusName::Capturing: return "capturing";
        case StatusName::Saving: return "saving";
        case StatusName::Idle: break;
    }
    return "idle";
}

SharedState::Guard lock_or_recover(SharedState& s) {
    return SharedState::Guard(std::unique_lock<std::mutex>(s.mu_), &s.state_);
}

}  // namespace vantle
