// JPEG through libjpeg-turbo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "image/image.h"
#include "util/result.h"

namespace vantle::image {

bool is_jpeg(std::string_view bytes);

// 8-bit RGB, or 8-bit gray for a gray JPEG (CMYK is converted to RGB).
Result<Image> decode_jpeg(std::string_view bytes, const DecodeLimits& limits = {});

// A baseline JFIF file of an 8-bit RGB picture: the standard tables scaled for
// `quality`, standard Huffman tables, every component sampled 1x1 (no chroma
// subsampling).
Result<std::string> encode_jpeg_rgb(const Image& rgb8, int quality);

// Width and height from a JPEG file's header only; none when it cannot be read.
std::optional<std::pair<std::uint32_t, std::uint32_t>> read_jpeg_size(const std::filesystem::path& path);

}  // namespace vantle::image
