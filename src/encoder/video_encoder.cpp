/*
 * Builds the shared error text for a wrongly sized picture; a 16x16 encoder, for example, expects
 * 1024 bytes.
 */
#include "encoder/video_encoder.h"

#include <fmt/format.h>

namespace vantle {

std::string frame_size_mismatch(std::uint32_t width, std::uint32_t height, std::size_t got) {
    return fmt::format("frame size mismatch: encoder={}x{} (expected {} bytes), got {} bytes", width,
                       height, bgra_frame_bytes(width, height), got);
}

}  // namespace vantle
