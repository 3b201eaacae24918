// PNG through libpng: decoding with the picture's own colour type kept, encoding of
// any `Image`, and the three writers of the export's plain pictures (RGBA blanks and
// stickers, RGB gradients, gray masks).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "image/image.h"
#include "util/result.h"

namespace vantle::image {

// True when the bytes start with the PNG signature.
bool is_png(std::string_view bytes);

// The picture as stored: gray, gray+alpha, RGB or RGBA, 8 or 16 bits. A palette is
// expanded to RGB (RGBA with a transparency chunk), gray below 8 bits to 8 bits, a
// gray or RGB transparency chunk to an alpha channel. An animated PNG gives its
// default picture.
Result<Image> decode_png(std::string_view bytes, const DecodeLimits& limits = {});

// The PNG file of a picture (1 to 4 channels, 8 or 16 bits).
Result<std::string> encode_png(const Image& picture);

// Writes a PNG file, created or truncated (0666 before the umask).
Status write_png_file(const Image& picture, const std::filesystem::path& path);

// The writers of plain 8-bit pictures: `pixels` holds width x height x 4 (RGBA), 3
// (RGB) or 1 (gray) bytes.
Status write_rgba_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                      const std::filesystem::path& path);
Status write_rgb_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                     const std::filesystem::path& path);
Status write_gray_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                      const std::filesystem::path& path);

}  // namespace vantle::image
