// Pictures in memory and the small conversions every picture path needs.
//
// An `Image` is packed rows of samples: 1 (gray), 2 (gray and alpha), 3 (RGB) or 4
// (RGBA) channels of 8 or 16 bits. 16-bit samples are kept big-endian, as PNG stores
// them, so a decoded picture can be written back unchanged.
//
// Decoders take `DecodeLimits`; a picture over them fails with `kTooLargeError`, which
// callers tell apart from other decoding failures (a sticker names its size limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::image {

struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t channels = 4;  // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
    std::uint8_t depth = 8;     // bits per sample: 8 or 16
    std::vector<std::uint8_t> pixels;

    std::size_t row_bytes() const { return std::size_t(width) * channels * (depth / 8); }
    bool has_alpha() const { return channels == 2 || channels == 4; }
};

// An 8-bit picture of `channels`, all samples 0.
Image blank_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels);

struct DecodeLimits {
    std::uint32_t max_width = 65535;
    std::uint32_t max_height = 65535;
    // Bytes the decoded picture (or an animation's canvas) may take.
    std::uint64_t max_bytes = 512ull << 20;
};

inline constexpr std::string_view kTooLargeError = "picture too large";
// A picture (or an animation's canvas) of width or height 0.
inline constexpr std::string_view kNoPixelsError = "picture has no pixels";

// Animations hand their frames over one by one: the whole canvas as 8-bit RGBA after
// the frame was drawn, and how long it shows in whole milliseconds as the file says
// (no rounding up of short delays). An error the sink returns ends the decoding and
// is the decoder's result.
using FrameSink = std::function<Status(const Image& canvas, std::uint32_t delay_ms)>;

// The first frame an animation decoder hands over, without decoding the rest.
Result<Image> first_frame(const std::function<Status(const FrameSink&)>& decode);

// Whether a picture of that size fits the limits (4 bytes a pixel assumed when
// `bytes_per_pixel` is not given).
bool fits_limits(const DecodeLimits& limits, std::uint64_t width, std::uint64_t height,
                 std::uint64_t bytes_per_pixel = 4);

// Any picture as 8-bit RGBA: gray spreads to the three colours, a missing alpha is
// opaque, 16-bit samples are rounded to 8 bits.
Image to_rgba8(const Image& in);

// 8-bit RGBA to 8-bit RGB over black: each colour becomes (value x alpha + 127) / 255.
Image flatten_over_black(const Image& rgba8);

}  // namespace vantle::image
