/*
 * Connects the streaming service's two start calls to the code that runs them.
 */
#include "integrations/local_api/service.h"

#include "integrations/local_api/server.h"
#include "integrations/obs/client.h"

namespace vantle::local_api {

void LocalApiStreamingService::start_local_api(const SinkHandle& sink, const StateHandle& state) {
    // Unqualified, this name would find the method itself.
    local_api::start_local_api(sink, state);
}

void LocalApiStreamingService::start_obs_client(const SinkHandle& sink, const StateHandle& state) {
    obs::start_obs_client(sink, state);
}

}  // namespace vantle::local_api
