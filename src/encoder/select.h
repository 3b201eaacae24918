// Encoder selection: the first encoder that opens, in a fixed order (VideoToolbox, the
// encoder program with h264_videotoolbox then libx264, OpenH264), passing over encoders
// that failed while recording and those the encoder program does not list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "encoder/video_encoder.h"
#include "platform/clock.h"
#include "platform/video_encoder_session.h"

namespace vantle {

// What selection runs on; tests replace the session layer and the clock.
struct EncoderSelectionContext {
    std::shared_ptr<platform::VideoEncoderSessions> sessions = platform::system_video_encoder_sessions();
    std::shared_ptr<platform::Clock> clock = platform::system_clock();
};

// Blocks its caller: an encoder-program candidate takes at least 200 ms, a first probe
// up to about 5 s. Fails only when OpenH264 cannot be created.
Result<std::unique_ptr<VideoEncoder>> select_video_encoder(std::uint32_t fps, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t bitrate_kbps,
                                                           const std::filesystem::path& encoder_program,
                                                           const EncoderSelectionContext& ctx = {});

}  // namespace vantle
