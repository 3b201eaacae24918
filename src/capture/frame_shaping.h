// Picture operations between capture and encoder, on tightly packed 8-bit BGRA
// pictures: the resolution cap (nearest-neighbour downscale to a maximum height), the
// letterbox (a smaller picture drawn into the canvas of an encoder that is already
// open) and the even crop (encoders need even sizes). A shaped picture is a new buffer
// from the caller's pool; nothing else allocates once sizes are steady.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/frame.h"

namespace vantle::capture {

struct Picture {
    FrameRef pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // `pixels` hold the encoder's NV12 input already, not BGRA.
    bool nv12 = false;
    // The fourth byte of each BGRA pixel is padding, not alpha (see `CapturedFrame`).
    bool alpha_is_padding = false;
};

// None when nothing is to be done: no cap, a cap of 0 or 1, a cap at or above the
// height, or a picture smaller than its size says.
std::optional<Picture> downscale_to_cap(const FrameRef& picture, std::optional<std::uint32_t> max_height,
                                        std::uint32_t width, std::uint32_t height, FramePool& pool);

// A canvas of canvas_width × canvas_height, opaque black, with the picture drawn fitted
// and centred (offsets even). A picture smaller than its size says leaves it black.
FrameRef letterbox_into(const FrameRef& picture, std::uint32_t width, std::uint32_t height,
                        std::uint32_t canvas_width, std::uint32_t canvas_height, FramePool& pool);

// The picture itself when both sizes are even; else a copy without the last column
// and row. A picture smaller than its size says is handed back unchanged.
Picture even_crop_frame(const FrameRef& pixels, std::uint32_t width, std::uint32_t height, FramePool& pool);

}  // namespace vantle::capture
