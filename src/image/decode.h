// Decoding a picture the user chose, by its file name's extension (letter case not
// minding): png, jpg or jpeg, gif (its first frame), webp. A file whose extension
// names none of them cannot be read.
#pragma once

#include <filesystem>
#include <string_view>

#include "image/image.h"
#include "util/result.h"

namespace vantle::image {

Result<Image> decode_by_extension(const std::filesystem::path& name, std::string_view bytes,
                                  const DecodeLimits& limits = {});

}  // namespace vantle::image
