#include "streamer/service.h"

#include "streamer/lifecycle.h"

namespace vantle::streamer {

void StreamerStreamingService::start_streamer_engine(const SinkHandle& sink, const StateHandle& state,
                                                     bool retry_failed_chat) {
    start_streamer_detached(sink, state, retry_failed_chat);
}

Status StreamerStreamingService::streamer_request_marker(std::uint8_t source) {
    // Only markers are asked for from outside; anything else counts as the command's.
    const MomentSource s = source == static_cast<std::uint8_t>(MomentSource::Hotkey) ? MomentSource::Hotkey
                                                                                     : MomentSource::Manual;
    return streamer::streamer_request_marker(s);
}

}  // namespace vantle::streamer
