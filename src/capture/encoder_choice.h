// The capture run's default encoder: `select_video_encoder` on the run's clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "encoder/video_encoder.h"
#include "platform/clock.h"
#include "util/result.h"

namespace vantle::capture {

// The caller owns the encoder it gets, or receives the error of the selection instead. The clock
// is shared, so it stays alive for as long as the selection or its result holds it.
Result<std::unique_ptr<VideoEncoder>> select_capture_encoder(std::uint32_t fps, std::uint32_t width,
                                                             std::uint32_t height, std::uint32_t bitrate_kbps,
                                                             const std::string& encoder_path,
                                                             std::shared_ptr<platform::Clock> clock);

}  // namespace vantle::capture
