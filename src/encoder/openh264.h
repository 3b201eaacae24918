// The OpenH264 software encoder, linked into the daemon: the last resort of selection.
#pragma once

#include <cstdint>
#include <memory>

#include "encoder/video_encoder.h"

struct TagEncParamExt;

namespace vantle {

// Creates the library instance; the library is initialised on the first encode, where
// sizes beyond 3840x2160 (or 2160x3840) are refused.
Result<std::unique_ptr<VideoEncoder>> create_openh264_encoder(std::uint32_t fps, std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t bitrate_kbps);

// Overwrites the library defaults in `params` with the daemon's encoding settings.
void apply_openh264_settings(TagEncParamExt& params, std::uint32_t fps, std::uint32_t width,
                             std::uint32_t height, std::uint32_t bitrate_kbps);

}  // namespace vantle
