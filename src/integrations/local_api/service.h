// The streaming service as this build has it: the local API is real; the streamer
// engine and the OBS client are not built yet.
#pragma once

#include "core/service_stand_ins.h"

namespace vantle::local_api {

struct LocalApiStreamingService : not_built::Streaming {
    void start_local_api(const SinkHandle& sink, const StateHandle& state) override;
};

}  // namespace vantle::local_api
