// Windows bitmaps (BMP) and icon files (ICO), our own readers, and TIFF through
// libtiff. Each gives 8-bit RGBA (BMP without an alpha channel: opaque) and checks the
// size against the limits before it allocates the picture.
#pragma once

#include <string_view>

#include "image/image.h"
#include "util/result.h"

namespace vantle::image {

bool is_bmp(std::string_view bytes);
// Uncompressed 1, 4, 8, 16, 24 and 32 bits a pixel, bit fields included; bottom-up
// or top-down.
Result<Image> decode_bmp(std::string_view bytes, const DecodeLimits& limits = {});

bool is_ico(std::string_view bytes);
// The icon's largest picture (PNG or bitmap with its transparency mask).
Result<Image> decode_ico(std::string_view bytes, const DecodeLimits& limits = {});

bool is_tiff(std::string_view bytes);
// The first page.
Result<Image> decode_tiff(std::string_view bytes, const DecodeLimits& limits = {});

}  // namespace vantle::image
