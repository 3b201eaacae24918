/*
 * Turns a packed BGRA frame into PNG or JPEG bytes, at full size or as a small thumbnail. Both
 * encoders first compare the frame's byte count with its dimensions, because the pixel conversion
 * indexes the buffer without further checks. The conversion then reorders the channels into a new
 * image, which goes to the picture writer, after resampling when a thumbnail must shrink.
 */
#include "library/screenshot_image.h"

#include <fmt/format.h>

#include <algorithm>

#include "encoder/video_encoder.h"
#include "image/image.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "image/resample.h"

namespace vantle {

namespace {

// The capture hands BGRA over; the picture writers take RGB(A) in that order.
image::Image screenshot_picture_of(const BgraFrame& f, std::uint8_t channels) {
    image::Image out;
    out.width = f.width;
    out.height = f.height;
    out.channels = channels;
    out.depth = 8;
    // Widened before multiplying: 70000 x 70000 pixels would wrap in 32 bits.
    const std::size_t n = static_cast<std::size_t>(f.width) * f.height;
    out.pixels.resize(n * channels);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* src = f.pixels + i * 4;
        std::uint8_t* dst = out.pixels.data() + i * channels;
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        if (channels == 4) dst[3] = src[3];
    }
    return out;
}

}  // namespace

Result<std::string> encode_screenshot(const BgraFrame& f, ScreenshotFormat format) {
    const std::uint64_t expected = bgra_frame_bytes(f.width, f.height);
    if (f.size != expected)
        return Err(fmt::format("BGRA size mismatch: expected {} bytes for {}x{}, got {}", expected, f.width, f.height,
                               f.size));
    if (format == ScreenshotFormat::Png) {
        auto png = image::encode_png(screenshot_picture_of(f, 4));
        if (!png.ok()) return Err("PNG encode failed: " + png.error());
        return png;
    }
    auto jpeg = image::encode_jpeg_rgb(screenshot_picture_of(f, 3), kScreenshotJpegQuality);
    if (!jpeg.ok()) return Err("JPEG encode failed: " + jpeg.error());
    return jpeg;
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t w = std::min(width, kThumbnailMaxWidth);
    // Adding half the width rounds to nearest: 1366x768 gives (768 * 320 + 683) / 1366 = 180,
    // where plain division gives 179. The width must not be 0, since it is the divisor.
    const std::uint64_t h = (static_cast<std::uint64_t>(height) * w + width / 2) / width;
    return {w, static_cast<std::uint32_t>(std::max<std::uint64_t>(1, h))};
}

Result<std::string> encode_screenshot_thumbnail(const BgraFrame& f) {
    if (f.size != bgra_frame_bytes(f.width, f.height)) return Err(std::string("BGRA size mismatch for thumbnail"));
    // Has to come before `thumbnail_size`, which divides by the width; an empty frame with size 0
    // could pass the size check above.
    if (f.width == 0 || f.height == 0) return Err(std::string("zero-dimension frame"));
    const auto [w, h] = thumbnail_size(f.width, f.height);
    image::Image rgb = screenshot_picture_of(f, 3);
    // Frames no wider than the limit keep their size and skip the resampler.
    if (w != f.width || h != f.height) rgb = image::resize_triangle(rgb, w, h);
    auto jpeg = image::encode_jpeg_rgb(rgb, kThumbnailJpegQuality);
    if (!jpeg.ok()) return Err("thumbnail JPEG encode failed: " + jpeg.error());
    return jpeg;
}

}  // namespace vantle
