// One encoded frame as the replay buffer keeps it.
//
// The encoder hands over an `EncodedFrame` whose bytes live in a vector it owns. The
// buffer moves those bytes into a shared, immutable buffer once, on push; from then on a
// frame record is copied by sharing the bytes, so a save that copies frames out of the
// buffer, and a writer that reads them after the state lock is released, copy no picture
// data and never race with the buffer's trimming.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "encoder/video_encoder.h"
#include "util/bytes.h"

namespace vantle {


struct BufferedFrame {
    // The picture's time on the capture clock.
    std::optional<std::int64_t> source_ms;
    // The access unit (length-prefixed NAL units); null once the bytes were spilled.
    SharedBytes data;
    std::int64_t pts_ms = 0;
    std::uint64_t duration_ms = 0;
    // Where the bytes lie when they were spilled to a segment file.
    std::optional<SpillRef> spill;
    bool keyframe = false;

    // The bytes held in memory (empty when spilled or when the frame has none).
    std::span<const std::uint8_t> bytes() const {
        return data ? std::span<const std::uint8_t>(*data) : std::span<const std::uint8_t>();
    }
    bool spilled() const { return spill.has_value(); }
};

// Takes over the encoder's frame; its bytes move into a shared buffer (no copy).
inline BufferedFrame buffered_frame(EncodedFrame&& f) {
    BufferedFrame b;
    b.source_ms = f.source_ms;
    if (!f.data.empty()) b.data = std::make_shared<const Bytes>(std::move(f.data));
    b.pts_ms = f.pts_ms;
    b.duration_ms = f.duration_ms;
    b.spill = std::move(f.spill);
    b.keyframe = f.keyframe;
    return b;
}

}  // namespace vantle
