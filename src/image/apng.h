// Animated PNG. Debian's libpng reads no APNG chunks, so this reader walks the chunks
// itself (acTL, fcTL, fdAT), hands each frame to libpng as a small PNG of its own and
// composes the frames (dispose and blend operations) on the canvas.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "image/image.h"
#include "util/result.h"

namespace vantle::image {

// One chunk of a PNG file: its type ("IHDR") and its data.
struct PngChunk {
    std::string_view type;
    std::string_view data;
};

// Calls `on_chunk` for every whole chunk after the signature, in file order, until it
// answers false, IEND, or a chunk that does not fit the bytes. CRCs are not checked.
void for_each_png_chunk(std::string_view bytes, const std::function<bool(const PngChunk&)>& on_chunk);

// True for a PNG whose acTL chunk comes before its first IDAT.
bool is_animated_png(std::string_view bytes);

// The acTL play count (0 = without end) when acTL comes before IDAT; 0 otherwise.
std::uint32_t apng_play_count(std::string_view bytes);

// Every frame of an animated PNG as the whole canvas; a still PNG gives its one
// picture with delay 0. A frame's delay is its numerator over its denominator in
// whole milliseconds (0 when the denominator is 0).
Status decode_apng_frames(std::string_view bytes, const DecodeLimits& limits, const FrameSink& sink);

}  // namespace vantle::image
