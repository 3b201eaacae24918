// Pictures of the simulated machine: deterministic functions of the frame index and
// the frame size, in 8-bit BGRA or in half-float RGBA (extended linear sRGB).
//
// The `counter` picture carries the frame index in a band of 24 black or white cells
// across the top sixth of the picture (most significant bit first), above a
// background whose colour and moving bar change with every frame. The cells are wide
// enough to survive scaling and lossy encoding, so a test can read the index back from
// any copy of the picture (`decode_counter`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "json/reader.h"
#include "util/result.h"

namespace vantle::platform::sim {

inline constexpr int kCounterBits = 24;

struct Pattern {
    enum class Kind { Counter, Solid, Black, NearBlack, Frozen, Noise, Hdr };
    Kind kind = Kind::Counter;
    std::array<std::uint8_t, 3> bgr{0, 0, 0};  // Solid
    std::uint64_t frozen_at = 0;               // Frozen: the counter picture of this index
};

// "counter", "black", "near-black", "frozen", "noise", "hdr", {"solid":[b,g,r]},
// {"frozen": index}.
Result<Pattern> pattern_from_json(const json::Json& value);
json::Json pattern_to_json(const Pattern& p);

// Writes frame `index` into `out`: `height` rows of `stride` bytes, 4 bytes per pixel
// (BGRA) or 8 (half-float RGBA, `half_float` true). Padding bytes are left alone.
void render_frame(const Pattern& pattern, std::uint64_t index, std::size_t width,
                  std::size_t height, std::size_t stride, bool half_float, std::uint8_t* out);

// The index a BGRA picture of the counter pattern carries, or none when the cells do
// not read clearly as black or white.
std::optional<std::uint64_t> decode_counter(const std::uint8_t* bgra, std::size_t width,
                                            std::size_t height, std::size_t stride);

// IEEE half-precision bits of a float (round to nearest even).
std::uint16_t float_to_half(float f);

}  // namespace vantle::platform::sim
