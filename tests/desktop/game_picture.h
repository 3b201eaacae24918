// The test game's picture (tests/desktop/test_game.cpp): the simulated machine's
// `counter` picture, whose frame index any copy of it can read, with a patch of fresh
// noise in a corner. A picture that changes only by a colour and a thin bar is
// encoded so small that the capture's frozen-picture watchdog (the mean size of the
// frames between keyframes against a share of the bitrate) takes it for a still
// picture, and would restart the capture of a desktop test that runs for more than its
// 30 seconds, as one does on a loaded machine. The noise, new in every frame, cannot
// be predicted from the frame before, as a game's moving picture cannot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/sim/patterns.h"

namespace vantle::testing {

inline void draw_game_picture(std::uint64_t frame, std::size_t width, std::size_t height, std::size_t stride,
                              std::uint8_t* bgra) {
    platform::sim::render_frame(platform::sim::Pattern{}, frame, width, height, stride, false, bgra);
    // A patch in the lower left corner, a sixteenth of the picture (well below the
    // counter's band).
    std::uint64_t s = (frame + 1) * 0x9E3779B97F4A7C15ull;
    for (std::size_t y = height - height / 4; y < height; ++y) {
        std::uint8_t* row = bgra + y * stride;
        for (std::size_t x = 0; x < width / 4; ++x) {
            s ^= s << 13;
            s ^= s >> 7;
            s ^= s << 17;
            // Each channel within 64..191: never near 0 or 255, so no noise pixel passes
            // for the plain colours (red, blue, …) that the tests look for.
            row[x * 4] = static_cast<std::uint8_t>(64 + (s & 0x7F));
            row[x * 4 + 1] = static_cast<std::uint8_t>(64 + ((s >> 8) & 0x7F));
            row[x * 4 + 2] = static_cast<std::uint8_t>(64 + ((s >> 16) & 0x7F));
            row[x * 4 + 3] = 255;
        }
    }
}

}  // namespace vantle::testing
