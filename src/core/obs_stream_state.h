// What OBS last told us about its stream: written by the OBS client, read by the moment
// save of streamer mode to place a moment in the stream's recording. One process-wide
// record behind its own mutex; all false or absent until the client hears from OBS.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace vantle {

struct ObsStreamState {
    // Wall-clock milliseconds since the Unix epoch at which the current stream began;
    // present only while OBS reports an active stream with its duration.
    std::optional<std::uint64_t> stream_started_at_ms;
    bool connected = false;
    bool live = false;
};

// A copy taken under the record's lock.
ObsStreamState obs_stream_state();
// Replaces the record under its lock.
void set_obs_stream_state(const ObsStreamState& s);
// Applies `change` to the record under its lock and returns what it returns; the lock is
// held only for the call, so `change` must not block.
template <class F>
auto update_obs_stream_state(F&& change) -> decltype(change(std::declval<ObsStreamState&>()));

// The stream offset of a moment at `at_ms` (wall clock): known only while OBS is live, gave
// its start, and the moment is not before it.
std::optional<std::uint64_t> obs_vod_offset_ms(const ObsStreamState& s, std::uint64_t at_ms);

}  // namespace vantle

#include <mutex>

namespace vantle {
std::mutex& obs_stream_state_mutex();
ObsStreamState& obs_stream_state_record();

template <class F>
auto update_obs_stream_state(F&& change) -> decltype(change(std::declval<ObsStreamState&>())) {
    std::lock_guard lock(obs_stream_state_mutex());
    return change(obs_stream_state_record());
}
}  // namespace vantle
