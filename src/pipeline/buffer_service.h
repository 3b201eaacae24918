// The replay buffer's service as the daemon wires it: at start-up it announces the
// unfinished sessions a recovery can turn into clips.
#pragma once

#include "core/services.h"

namespace vantle {

// Lists the unfinished sessions once; when there are any, logs their number and emits
// `unfinished-session` with the list.
void announce_unfinished_sessions(const StateHandle& state, const SinkHandle& sink);

class RealBufferService : public BufferService {
public:
    void scan_unfinished_sessions(const StateHandle& state, const SinkHandle& sink) override;
};

}  // namespace vantle
