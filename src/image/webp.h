// WebP through libwebp: still pictures, animations composed by `WebPAnimDecoder`, and
// the loop count of the ANIM chunk.
#pragma once

#include <cstdint>
#include <string_view>

#include "image/image.h"
#include "util/result.h"

namespace vantle::image {

bool is_webp(std::string_view bytes);

// Every frame of an animated WebP (a still one gives one frame) as the whole canvas.
Status decode_webp_frames(std::string_view bytes, const DecodeLimits& limits, const FrameSink& sink);

// A still WebP (an animation's first frame): RGBA with an alpha channel, else RGB.
Result<Image> decode_webp(std::string_view bytes, const DecodeLimits& limits = {});

// The ANIM chunk's loop count (0 = without end); 0 without one.
std::uint32_t webp_loop_count(std::string_view bytes);

}  // namespace vantle::image
