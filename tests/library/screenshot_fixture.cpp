/*
 * Decodes encoded pictures through the image library and builds a known BGRA frame, so that a test
 * can encode the frame, read it back and compare; a failed decode gives an empty optional.
 */
#include "library/screenshot_fixture.h"

#include <utility>

#include "image/image.h"
#include "image/jpeg.h"
#include "image/png.h"

namespace vantle::testing {

std::optional<DecodedPicture> decode_png_bgra(const std::string& bytes) {
    auto picture = image::decode_png(bytes);
    if (!picture.ok()) return std::nullopt;
    const image::Image rgba = image::to_rgba8(*picture);
    DecodedPicture out;
    out.width = rgba.width;
    out.height = rgba.height;
    out.bgra = rgba.pixels;
    // Swapping bytes 0 and 2 turns RGBA into BGRA; the bound keeps whole pixels in range and skips
    // an empty buffer.
    for (std::size_t i = 0; i + 3 < out.bgra.size(); i += 4) std::swap(out.bgra[i], out.bgra[i + 2]);
    return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(const std::string& bytes) {
    auto picture = image::decode_jpeg(bytes);
    if (!picture.ok()) return std::nullopt;
    return std::make_pair(picture->width, picture->height);
}

std::vector<std::uint8_t> gradient_bgra(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            // The casts wrap at 256: x = 300, y = 10 gives 44, 10, 54, 255.
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = 255;
        }
    return px;
}

}  // namespace vantle::testing
