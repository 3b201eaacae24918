// Reading back the pictures screenshots write: a PNG decoded to BGRA, and a JPEG's
// size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantle::testing {

struct DecodedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> bgra;
};

std::optional<DecodedPicture> decode_png_bgra(const std::string& bytes);
// Width and height from the JPEG's header; none when it does not read as a JPEG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(const std::string& bytes);

// A BGRA frame whose pixel (x, y) is (x, y, x + y, 255) in its low bytes.
std::vector<std::uint8_t> gradient_bgra(std::uint32_t w, std::uint32_t h);

}  // namespace vantle::testing
