// Encoder selection: the first encoder that opens, in a fixed order (VideoToolbox, the
// encoder program with h264_videotoolbox then libx264, OpenH264), passing over encoders
// that failed while recording and those the encoder program does not list.
//
// What an encoder-program candidate costs the first time (the program's list of
// encoders, a probe child fed three pictures) is paid once a run, by the run's probe:
// the daemon starts it on a low-priority thread as soon as it is ready, so the first
// recording usually finds it done and starts its encoder with one program start. A
// candidate passes only on evidence: its probe child brought an access unit out. A
// selection never waits for the low-priority thread: when it comes while the probe runs,
// it drops the step in hand (killing its child) and makes what is left of the probe
// itself, at its own priority; one that comes before the probe started makes it. What an
// earlier run learnt of the same program file (its list, the passes) is used without
// starting it (encoder/kept_verdicts.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "encoder/program_encoders.h"
#include "encoder/video_encoder.h"
#include "platform/clock.h"
#include "platform/video_encoder_session.h"

namespace vantle {

// What selection runs on; tests replace the session layer and the clock.
struct EncoderSelectionContext {
    std::shared_ptr<platform::VideoEncoderSessions> sessions = platform::system_video_encoder_sessions();
    std::shared_ptr<platform::Clock> clock = platform::system_clock();
    // How long a selection's own reading of the encoder program's list may take (its
    // child's output is waited for on the system's clock; tests make it short).
    std::chrono::milliseconds listing_limit = kListingLimit;
};

// Blocks its caller: an encoder-program candidate takes at least 200 ms, one the run's
// probe has not answered for up to about 40 s more (its list of encoders up to 30 s, its
// trial up to 10 s for a first access unit). A candidate the probe refused, or whose
// recording child did not survive its start, is passed over with its reason; one whose
// trial gave no answer in time, or whose program's list was not read to its end, is
// passed over this time only. Fails only when OpenH264
// cannot be created.
Result<std::unique_ptr<VideoEncoder>> select_video_encoder(std::uint32_t fps, std::uint32_t width,
                                                           std::uint32_t height, std::uint32_t bitrate_kbps,
                                                           const std::filesystem::path& encoder_program,
                                                           const EncoderSelectionContext& ctx = {});

// The run's probe, on the calling thread, ahead of any recording: VideoToolbox, then the
// candidates in order until one passes (a small picture at 30 fps). Does nothing when
// the probe has started already. Stops as soon as a selection takes the probe over, and
// when a step takes longer than a minute (left to the first recording). While
// `hold_off` says so (a clip save runs), no step begins: the probe waits for it.
void probe_video_encoders_ahead(const std::filesystem::path& encoder_program,
                                const EncoderSelectionContext& ctx = {},
                                std::function<bool()> hold_off = {});

namespace encoder_probe_testing {
// Forgets the run's probe (encoder_lists_testing::reset calls it).
void forget();
}  // namespace encoder_probe_testing

}  // namespace vantle
