// GIF through giflib, with the frames composed on the logical screen here (disposal
// and transparency), and the loop count of the NETSCAPE2.0 block.
#pragma once

#include <cstdint>
#include <string_view>

#include "image/image.h"
#include "util/result.h"

namespace vantle::image {

bool is_gif(std::string_view bytes);

// Every frame as the whole logical screen (transparent where nothing was drawn yet).
// The screen's size is checked against `limits` before any frame is read.
Status decode_gif_frames(std::string_view bytes, const DecodeLimits& limits, const FrameSink& sink);

// The first frame as 8-bit RGBA.
Result<Image> decode_gif(std::string_view bytes, const DecodeLimits& limits = {});

// How many times the animation plays (0 = without end): no NETSCAPE2.0 block (or a
// file of at most 10 bytes) plays once; a repeat count n gives n + 1, 0 stays 0; a
// block of another shape counts as without end.
std::uint32_t gif_loop_count(std::string_view bytes);

}  // namespace vantle::image
