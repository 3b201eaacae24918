/*
 * Passes the stream's size, rate and bitrate on to the general encoder selection, with a context
 * in which only the clock is set, so every other selection option keeps its default.
 */
#include "capture/encoder_choice.h"

#include "encoder/select.h"

namespace vantle::capture {

Result<std::unique_ptr<VideoEncoder>> select_capture_encoder(std::uint32_t fps, std::uint32_t width,
                                                             std::uint32_t height, std::uint32_t bitrate_kbps,
                                                             const std::string& encoder_path,
                                                             std::shared_ptr<platform::Clock> clock) {
    EncoderSelectionContext ctx;
    ctx.clock = std::move(clock);
    return select_video_encoder(fps, width, height, bitrate_kbps, encoder_path, ctx);
}

}  // namespace vantle::capture
