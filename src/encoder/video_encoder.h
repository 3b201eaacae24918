// The H.264 encoder interface shared by the three encoders, and the record of one
// encoded access unit that the replay buffer stores.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle {

// A segment file of a spilled replay buffer (defined by the buffer's spill files).
struct SpillSegment;

// Where a frame's bytes lie once the replay buffer spilled them.
struct SpillRef {
    std::shared_ptr<SpillSegment> segment;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

// One H.264 access unit.
struct EncodedFrame {
    // The picture's time on the capture clock; encoders leave it empty, the capture
    // thread fills it.
    std::optional<std::int64_t> source_ms;
    // The slice NAL units (types 1 and 5) in order, each preceded by its length as 4
    // bytes big-endian; no start codes, parameter sets, SEI or delimiters.
    std::vector<std::uint8_t> data;
    std::int64_t pts_ms = 0;
    std::uint64_t duration_ms = 0;
    // Empty as it leaves the encoder.
    std::optional<SpillRef> spill;
    // An IDR (sync) access unit.
    bool keyframe = false;
};

// A finished frame, nothing yet (the picture was taken, no frame is finished), or an
// error text (contexts joined to their causes by ": ").
using EncodeResult = Result<std::optional<EncodedFrame>>;

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    // One picture: width * height * 4 bytes of packed BGRA at the encoder's own size.
    virtual EncodeResult encode(std::span<const std::uint8_t> bgra, std::int64_t pts_ms) = 0;
    // A picture that repeats the previous one to hold the frame rate.
    virtual EncodeResult encode_repeat(std::span<const std::uint8_t> bgra,
                                       std::int64_t pts_ms) = 0;
    // Whether the encoder takes pictures already converted to NV12 (the encoder
    // program's input), so that capture can convert a picture straight from its own
    // buffer instead of copying it first.
    virtual bool takes_nv12() const { return false; }
    // One picture as NV12 at the encoder's own size (width * height * 3 / 2 bytes), for
    // an encoder that takes NV12; a repeat is the same call with the same bytes.
    virtual EncodeResult encode_nv12(std::span<const std::uint8_t> nv12, std::int64_t pts_ms) {
        (void)nv12;
        (void)pts_ms;
        return Err(std::string(name()) + " takes BGRA pictures only");
    }
    // Whether a smaller picture may be filled out with black instead of a new encoder.
    virtual bool accepts_padded_frames() const = 0;
    // A frame the encoder finished since it last handed one back, without a new picture
    // (an encoder that works beside the caller, as the encoder program does, finishes
    // pictures between submissions); nothing when none is ready. Frames come in the
    // same order as from the submissions.
    virtual EncodeResult take_ready() { return std::optional<EncodedFrame>(); }
    // The frames still held inside the encoder, in output order.
    virtual std::vector<EncodedFrame> flush() = 0;
    virtual std::uint64_t frame_duration_ms() const = 0;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    // Raw NAL units (header byte first), none before the encoder produced them.
    virtual std::optional<std::vector<std::uint8_t>> sps() const = 0;
    virtual std::optional<std::vector<std::uint8_t>> pps() const = 0;
    // "videotoolbox/h264", "ffmpeg/<codec>" or "openh264/software".
    virtual std::string_view name() const = 0;
    virtual std::optional<std::string> diagnostics() const = 0;
};

// 1000 / max(fps, 1).
inline std::uint64_t frame_duration_for_fps(std::uint32_t fps) {
    return 1000u / (fps > 1 ? fps : 1u);
}

// The requested size with its lowest bit cleared.
inline std::uint32_t even_size(std::uint32_t v) { return v & ~1u; }

// "frame size mismatch: encoder={}x{} (expected {} bytes), got {} bytes"
std::string frame_size_mismatch(std::uint32_t width, std::uint32_t height, std::size_t got);

// width * height * 4 for an encoder size (at most 2^32 - 1 a side, so it never overflows
// 64 bits).
inline std::uint64_t bgra_frame_bytes(std::uint32_t width, std::uint32_t height) {
    return std::uint64_t(width) * height * 4;
}

}  // namespace vantle
