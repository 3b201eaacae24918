// The hardware H.264 encoder over a compression session of the platform layer. Each
// picture is copied into a pixel buffer of the session's pool, submitted, and finished
// at once; the output callback queues the result that the same encode call takes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "encoder/video_encoder.h"
#include "platform/video_encoder_session.h"

namespace vantle {

// What the output callback hands to the encoder: an error text, or a sample.
struct VtSampleEntry {
    std::vector<std::uint8_t> data;  // EncodedFrame data format
    std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> param_sets;
    bool keyframe = false;
};
struct VtQueue {
    std::mutex mu;
    std::deque<std::variant<std::string, VtSampleEntry>> entries;
};

// The output callback's work for one sample: queues an error or a sample entry (or
// nothing for a dropped frame).
void vt_output_callback(VtQueue& queue, platform::OSStatus status, std::uint32_t info_flags,
                        const platform::EncodedSample* sample);

// Opens the encoder: W, H = width, height with the lowest bit cleared (at least 16),
// F = max(fps, 1), K = max(bitrate_kbps, 100).
Result<std::unique_ptr<VideoEncoder>> open_videotoolbox_encoder(
    platform::VideoEncoderSessions& sessions, std::uint32_t fps, std::uint32_t width,
    std::uint32_t height, std::uint32_t bitrate_kbps);

}  // namespace vantle
