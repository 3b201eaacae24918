/*
 * Places a block of sound on the recording clock, never later than its delivery and never before
 * the recording's start.
 */
#include "audio/chunk_times.h"

#include <fmt/format.h>

#include <chrono>

#include "core/log.h"

namespace vantle::audio {

std::int64_t ChunkTimes::chunk_ms(platform::Clock::MonoTime start, const platform::AudioTimeStamp& captured,
                                  platform::Clock::MonoTime delivered) {
    platform::Clock::MonoTime at = delivered;
    if (captured.host_time) {
        at = std::min(*captured.host_time, delivered);
    } else if (!told_) {
        told_ = true;
        write_log_line(fmt::format("audio: {} gives no capture times; its sound is placed by when it arrives", source_));
    }
    // The cast truncates: 1.9 ms after the start gives 1, and a block captured before the start
    // gives 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace vantle::audio
