// One capture run: the thread that takes frames from the stream, keeps them at a
// constant frame rate, encodes them and hands them to the replay buffer.
//
// The run is a `CaptureRun` driven step by step: `start` opens the stream, `step` is one
// turn of the loop (stop, session lock, restart request, then one frame or an idle
// tick), `finish` flushes the encoder and puts the shared state back. The thread body
// only strings them together, so tests drive a run on their own thread with a manual
// clock and a scripted encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture_job.h"
#include "capture/frame.h"
#include "capture/watchdogs.h"
#include "encoder/video_encoder.h"
#include "platform/platform.h"
#include "util/result.h"

namespace vantle::capture {

// The thread body; everything it reports goes through the shared state, the event
// sink and the log. Runs on the installed platform.
void run_capture_thread(CaptureJob job);

// Starts `run_capture_thread` on a detached thread (2 MiB stack). The error says why
// no thread could be started.
Status spawn_capture_thread(CaptureJob job);

// The process-wide capture-active flag; a change tells the hotkey supervisor.
void set_capture_active_flag(bool active);
bool capture_active_flag();

// How a change of the capture-active flag reaches the hotkey supervisor: whether its
// registration overrides the listener mode, and where the new mode goes (true: listen
// as when nothing records). Until installed, nobody is told.
struct HotkeyModeHooks {
    std::function<bool()> override_set;
    std::function<void(bool listen_idle)> apply;
};
void set_hotkey_mode_hooks(HotkeyModeHooks hooks);

// Where a run gets its encoder: (fps, even width, even height, bitrate in kbps,
// encoder program). The default is `select_video_encoder` on the platform's clock;
// tests install a scripted encoder (an empty function puts the default back).
using EncoderFactory = std::function<Result<std::unique_ptr<VideoEncoder>>(
    std::uint32_t fps, std::uint32_t width, std::uint32_t height, std::uint32_t bitrate_kbps,
    const std::string& encoder_path)>;
void set_encoder_factory_for_testing(EncoderFactory factory);

// Why a run ended.
enum class RunEnd : std::uint8_t {
    StartFailed,         // the stream did not open (reported at once, nothing to finish)
    Stopped,             // the stop channel
    SessionLocked,       // wakes the supervisor
    RestartRequested,    // wakes the supervisor
    SessionEnded,        // the system ended a capture whose target is still there; wakes
    TargetGone,          // the supervisor was woken at once
    EncoderStartFailed,  // reported as a capture error
    EncoderGaveUp,       // reported as a capture error; the encoder is passed over
    DeviceLost,          // wakes the supervisor (never on this platform)
};
// Whether the end of a run of this kind wakes the supervisor.
bool run_end_wakes(RunEnd end);

// What a test can see of a running run.
struct RunProbe {
    bool has_base = false;
    std::uint64_t next_slot = 0;
    std::uint64_t pts_offset_ms = 0;
    bool encoder_open = false;
    std::uint32_t encoder_width = 0;
    std::uint32_t encoder_height = 0;
    bool has_pending = false;
    // The held picture (duplicates and screenshots repeat it).
    FrameRef held;
    std::uint32_t held_width = 0;
    std::uint32_t held_height = 0;
    bool black_tripped = false;
    // The size the stream converts straight into NV12 (0 × 0: none).
    std::uint32_t direct_nv12_width = 0;
    std::uint32_t direct_nv12_height = 0;
    std::uint32_t frozen_secs = 0;
    std::uint32_t consecutive_errors = 0;
    WatchdogSettings watchdogs;
};

class CaptureRun {
public:
    CaptureRun(CaptureJob job, std::shared_ptr<const platform::Platform> platform);
    ~CaptureRun();
    CaptureRun(const CaptureRun&) = delete;
    CaptureRun& operator=(const CaptureRun&) = delete;

    // Opens the stream and sets the run up. False when the stream did not open: the
    // failure has been handled and the run is over (no `finish`).
    bool start();
    // One turn of the loop; false once the run has ended (then call `finish`).
    bool step();
    // One frame as `next_frame` hands it over.
    void handle_frame(CapturedFrame frame);
    // A turn without a frame.
    void idle_step();
    // End of run: flushes the encoder into the buffer, stops the stream and, when the
    // run is still the current one, puts the capture status back and wakes the
    // supervisor when the end asks for it. Runs once.
    void finish();

    std::optional<RunEnd> end() const;
    RunProbe probe() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantle::capture
