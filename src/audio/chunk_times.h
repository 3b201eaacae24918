// Where a source's sound goes on the recording clock: at the time its first frame was
// captured, from the source's own stamp, not when the block reached the daemon. A
// delivery thread that waited for a core then hands over a burst of blocks, and each
// still lands in its own place; a device that stopped stamps its next block past the
// time it missed, and the gap stays a gap.
#pragma once

#include <cstdint>

#include "platform/audio.h"
#include "platform/clock.h"

namespace vantle::audio {

// The chunk times of one opened source, used only by that source's callback.
class ChunkTimes {
public:
    // `source` names the source in the log ("The microphone", "The game tap").
    explicit ChunkTimes(const char* source) : source_(source) {}

    // The time of a block's first frame in whole milliseconds since `start` (the
    // recording's stream start), 0 at the least: its capture stamp, converted here once
    // from the platform clock's time; its delivery time when the source gave no stamp
    // (the log says so, once for the source), or when the stamp lies after the delivery.
    std::int64_t chunk_ms(platform::Clock::MonoTime start, const platform::AudioTimeStamp& captured,
                          platform::Clock::MonoTime delivered);

    // Whether the log was told that the source gives no capture times.
    bool placed_by_delivery() const { return told_; }

private:
    const char* source_;
    bool told_ = false;
};

}  // namespace vantle::audio
