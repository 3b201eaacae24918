// Encoder selection: the first encoder that opens, in a fixed order (VideoToolbox, the
// encoder program with h264_videotoolbox then libx264, OpenH264), passing over encoders
// that failed while recording and those the encoder program does not list.
//
// What an encoder-program candidate costs the first time (the program's list of
// encoders, a probe child fed three pictures) is paid once a run, by the run's probe:
// the daemon starts it on a low-priority thread as soon as it is ready, so the first
// recording usually finds it done and starts its encoder with one program start. A
// selection that comes while it runs waits for it, carrying on its remaining steps at
// its own priority; one that comes before it started runs it first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "encoder/video_encoder.h"
#include "platform/clock.h"
#include "platform/video_encoder_session.h"

namespace vantle {

// What selection runs on; tests replace the session layer and the clock.
struct EncoderSelectionContext {
    std::shared_ptr<platform::VideoEncoderSessions> sessions = platform::system_video_encoder_sessions();
    std::shared_ptr<platform::Clock> clock = platform::system_clock();
};

// Blocks its caller: an encoder-program candidate takes at least 200 ms, the run's probe
// (when it is not done yet) up to about 5 s a candidate. A candidate the probe refused is
// passed over with its reason. Fails only when OpenH264 cannot be created.
Result<std::unique_ptr<VideoEncoder>> select_video_encoder(std::uint32_t fps, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t bitrate_kbps,
                                                           const std::filesystem::path& encoder_program,
                                                           const EncoderSelectionContext& ctx = {});

// The run's probe, on the calling thread, ahead of any recording: VideoToolbox, then the
// candidates in order until one passes (a small picture at 30 fps). Does nothing when
// the probe has started already. Gives the rest of its steps to a selection that waits
// for it.
void probe_video_encoders_ahead(const std::filesystem::path& encoder_program,
                                const EncoderSelectionContext& ctx = {});

namespace encoder_probe_testing {
// Forgets the run's probe (encoder_lists_testing::reset calls it).
void forget();
}  // namespace encoder_probe_testing

}  // namespace vantle
