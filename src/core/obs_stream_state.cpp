#include "core/obs_stream_state.h"

namespace vantle {

std::mutex& obs_stream_state_mutex() {
    static std::mutex m;
    return m;
}

ObsStreamState& obs_stream_state_record() {
    static ObsStreamState s;
    return s;
}

ObsStreamState obs_stream_state() {
    std::lock_guard lock(obs_stream_state_mutex());
    return obs_stream_state_record();
}

void set_obs_stream_state(const ObsStreamState& s) {
    std::lock_guard lock(obs_stream_state_mutex());
    obs_stream_state_record() = s;
}

std::optional<std::uint64_t> obs_vod_offset_ms(const ObsStreamState& s, std::uint64_t at_ms) {
    // Unknown unless OBS is live with a start at or before the moment (a wall clock that
    // stepped back gives no offset rather than a wrapped one).
    if (!s.live || !s.stream_started_at_ms || at_ms < *s.stream_started_at_ms) return std::nullopt;
    return at_ms - *s.stream_started_at_ms;
}

}  // namespace vantle
