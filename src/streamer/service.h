// The streaming service as this build has it: streamer mode and the local API are
// real; the OBS client is not built yet.
#pragma once

#include "integrations/local_api/service.h"

namespace vantle::streamer {

struct StreamerStreamingService : local_api::LocalApiStreamingService {
    void start_streamer_engine(const SinkHandle& sink, const StateHandle& state, bool retry_failed_chat) override;
    Status streamer_request_marker(std::uint8_t source) override;
};

}  // namespace vantle::streamer
