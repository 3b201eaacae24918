// The two resamplers: a triangle filter (sticker frames) and Lanczos with radius 3
// (the backdrop). Both are separable, vertical pass first, then horizontal; each output
// sample weighs the source samples within the filter's radius of its centre (the
// radius and distances stretched by the reduction factor when shrinking), weights
// normalised to sum 1; the result is rounded and clamped to 0..255.
//
// 8-bit pictures of any channel count.
#pragma once

#include <cstdint>

#include "image/image.h"

namespace vantle::image {

Image resize_triangle(const Image& in, std::uint32_t width, std::uint32_t height);
Image resize_lanczos3(const Image& in, std::uint32_t width, std::uint32_t height);

}  // namespace vantle::image
