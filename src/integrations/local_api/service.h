// The streaming service as this build has it: the local API and the OBS client are
// real; the streamer engine is not built yet.
#pragma once

#include "core/service_stand_ins.h"

namespace vantle::local_api {

struct LocalApiStreamingService : not_built::Streaming {
    void start_local_api(const SinkHandle& sink, const StateHandle& state) override;
    void start_obs_client(const SinkHandle& sink, const StateHandle& state) override;
};

}  // namespace vantle::local_api
