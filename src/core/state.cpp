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

DaemonState::DaemonState(Settings s)
    : settings(std::move(s)),
      buffer(std::make_unique<ReplayBuffer>(buffer_capacity_ms(settings.buffer_seconds),
                                            next_buffer_id())) {}

SharedState::Guard lock_or_recover(SharedState& s) {
    return SharedState::Guard(std::unique_lock<std::mutex>(s.mu_), &s.state_);
}

}  // namespace vantle
