// Fuzz target for the sticker file readers: the APNG chunk reader with its frame
// composition, the GIF frame decoder and the three loop-count readers. Any bytes must
// give frames or an error, never a crash, a hang or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/apng.h"
#include "image/gif.h"
#include "image/webp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantle::image;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Small limits keep each run quick; the readers' checks are the same.
    const DecodeLimits limits{256, 256, 1u << 20};
    std::size_t frames = 0;
    const FrameSink sink = [&](const Image& canvas, std::uint32_t) -> vantle::Status {
        if (canvas.pixels.size() != std::size_t(canvas.width) * canvas.height * 4) __builtin_trap();
        return ++frames < 64 ? vantle::Ok() : vantle::Err("enough");
    };
    (void)decode_apng_frames(bytes, limits, sink);
    (void)decode_gif_frames(bytes, limits, sink);
    (void)apng_play_count(bytes);
    (void)is_animated_png(bytes);
    (void)gif_loop_count(bytes);
    (void)webp_loop_count(bytes);
    return 0;
}
