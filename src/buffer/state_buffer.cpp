// The daemon state (core/state.h) holds its replay buffer knowing only the name, since
// core sits below buffer/; making the state's first buffer and dropping it with the state
// happen here, where the buffer's type is complete.
#include "buffer/replay_buffer.h"
#include "core/state.h"

namespace vantle {

DaemonState::DaemonState(Settings s)
    : settings(std::move(s)),
      buffer(std::make_unique<ReplayBuffer>(buffer_capacity_ms(settings.buffer_seconds), next_buffer_id())) {}

DaemonState::~DaemonState() = default;

}  // namespace vantle
