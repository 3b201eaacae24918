// Decoding a picture the user chose, by its file name's extension (letter case not
// minding): png, jpg or jpeg, gif (its first frame), webp. A file whose extension
// names none of them cannot be read.
#pragma once

#include <filesystem>
#include <string_view>

#include "image/image.h"
#include "util/result.h"

namespace vantle::image {

// Decoding by the data's own signature, whatever the file is called: PNG, JPEG, GIF
// (first frame), WebP (first frame), BMP, ICO and TIFF. Other data cannot be read.
Result<Image> decode_by_content(std::string_view bytes, const DecodeLimits& limits = {});

Result<Image> decode_by_extension(const std::filesystem::path& name, std::string_view bytes,
                                  const DecodeLimits& limits = {});

}  // namespace vantle::image
