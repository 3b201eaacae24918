// Pictures of screenshots: a tightly packed BGRA frame encoded as PNG or JPEG, and the
// small JPEG thumbnail shown in the gallery. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/settings_enums.h"
#include "util/result.h"

namespace vantle {

// A frame as the capture hands it over: width * height * 4 bytes of BGRA, rows packed.
struct BgraFrame {
    const std::uint8_t* pixels = nullptr;
    std::size_t size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

inline constexpr int kScreenshotJpegQuality = 90;
inline constexpr int kThumbnailJpegQuality = 85;
inline constexpr std::uint32_t kThumbnailMaxWidth = 320;

// PNG of the RGBA pixels, or JPEG (quality 90) of the RGB pixels, through the picture
// writers of src/image. Errors: "BGRA size
// mismatch: expected ...", "PNG encode failed: ...", "JPEG encode failed: ...".
Result<std::string> encode_screenshot(const BgraFrame& frame, ScreenshotFormat format);

// The thumbnail's size for a frame: at most 320 wide, the height kept in proportion
// (rounded to nearest, at least 1).
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height);

// JPEG (quality 85) of the frame scaled down with the triangle resampler.
Result<std::string> encode_screenshot_thumbnail(const BgraFrame& frame);

}  // namespace vantle
