// HDR tone mapping: half-float RGBA frames in extended linear sRGB become tightly
// packed 8-bit BGRA. Extreme values are clipped, out-of-gamut colours pulled back to
// their luminance, highlights above the knee compressed (extended Reinhard, the peak
// maps to white) and the result sRGB-encoded through lookup tables. Frames of a
// million pixels or more are split into up to 4 bands converted in parallel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/frame.h"
#include "capture/hdr.h"
#include "platform/screen_capture.h"

namespace vantle::capture {

struct ToneMapped {
    FrameRef pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Converts one frame; locks and unlocks the buffer itself. None when it cannot be
// locked, or is degenerate or too small for its size.
std::optional<ToneMapped> tone_map_frame(platform::PixelBuffer& buffer, const ToneMapParams& params,
                                         FramePool& pool, std::optional<unsigned> processors);

// The band kernel: converts `dst_len / (ew × 4)` whole rows into `dst`, reading source
// rows from `first_row` on at `src_stride` bytes each.
void tone_map_rows(const std::uint8_t* src, std::size_t src_len, std::size_t src_stride,
                   std::uint32_t ew, std::size_t first_row, std::uint8_t* dst, std::size_t dst_len,
                   const ToneMapParams& params);

// One pixel from its red, green and blue halves: the bytes blue, green, red, alpha.
std::array<std::uint8_t, 4> tone_map_pixel(std::uint16_t r, std::uint16_t g, std::uint16_t b,
                                           const ToneMapParams& params);

// The tables.
float half_to_float(std::uint16_t h);
std::uint8_t srgb_encode_entry(std::size_t index);  // index 0 … 16383

}  // namespace vantle::capture
