// The webcam recorder: while a game capture runs with `webcam_enabled` on, the thread
// `vantle-webcam` opens the camera, encodes its pictures with the game's encoder chain
// and keeps them in the camera ring of the recorder record in the daemon state, from
// which a save cuts the clip's camera recording.
//
// Threads and locks: the record lives in `DaemonState::webcam` behind the state lock.
// The worker takes the lock only for short updates (its start, each stored frame, a
// loss) and never while it talks to the camera or the encoder. Stopping a recorder
// waits for its worker (up to 6 s) and must happen without the state lock: dropping
// the record stops it. The reopen history has its own lock, taken before the state lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "buffer/replay_buffer.h"
#include "core/event_sink.h"
#include "core/state.h"
#include "encoder/video_encoder.h"
#include "json/reader.h"
#include "platform/clock.h"
#include "settings/record.h"
#include "util/threads.h"

namespace vantle::webcam {

inline constexpr const char* kWebcamCouldNotStart =
    "The webcam recorder could not start. The game is still being recorded.";
inline constexpr const char* kWebcamSizeChanged = "The webcam changed its picture size and was stopped.";
inline constexpr const char* kWebcamStoppedWorking =
    "The webcam recorder stopped working. The game is still being recorded.";
inline constexpr const char* kWebcamStoppedUnexpectedly = "The webcam stopped unexpectedly.";

enum class WebcamEndReason : std::uint8_t { Stopped, OpenFailed, Lost, EncoderDied };
const char* end_reason_name(WebcamEndReason r);

// A one-time signal with a wait bounded in real time.
struct WebcamSignal {
    void raise();
    bool raised() const;
    // True when it was raised within `limit`.
    bool wait_for(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool raised_ = false;
};

struct WebcamRecorder {
    WebcamRecorder(std::uint64_t generation, std::uint64_t ring_limit_ms);
    // Stops the worker (stop_webcam).
    ~WebcamRecorder();
    WebcamRecorder(const WebcamRecorder&) = delete;
    WebcamRecorder& operator=(const WebcamRecorder&) = delete;

    std::shared_ptr<WebcamSignal> done = std::make_shared<WebcamSignal>();
    std::shared_ptr<WebcamSignal> stop = std::make_shared<WebcamSignal>();
    ReplayBuffer ring;
    std::string device_name;
    bool measured_rate_valid = false;
    float measured_fps = 0.0f;
    platform::Clock::MonoTime time_origin{};
    std::uint64_t generation = 0;
    std::uint64_t frames_stored = 0;
    Thread worker;
    std::uint32_t width = 0, height = 0, fps = 0;
    bool running = false;
    bool lost = false;
    bool stopped = false;
};

// ---- Rules the worker follows -----------------------------------------------------

// 480, 720 or 1080 for `webcam_quality`.
std::uint32_t webcam_target_height(WebcamQuality q);
// (`buffer_seconds` + 2) * 1000, saturating.
std::uint64_t webcam_ring_limit_ms(std::uint32_t buffer_seconds);

struct WebcamEncoderParams {
    std::uint32_t width = 0, height = 0, fps = 0, bitrate_kbps = 0;
};
// From the first picture's size and the session's frame rate.
WebcamEncoderParams webcam_encoder_params(std::uint32_t picture_width, std::uint32_t picture_height, float session_fps);
// 1000 / rate in whole milliseconds, at least 1.
std::uint64_t webcam_frame_interval_ms(std::uint32_t fps);
// The duration a held frame is stored with, once the next frame's time is known.
std::uint64_t held_frame_duration_ms(std::int64_t held_ms, std::int64_t next_ms, std::uint64_t interval_ms);

// The measured rate window the worker keeps.
struct RateWindow {
    bool started = false;
    std::int64_t window_start = 0;
    std::uint64_t count = 0;
};

// Stores a frame in the record of `generation` (state lock held by the caller); false
// when the record is another's (the frame is dropped).
bool push_camera_frame(DaemonState& st, std::uint64_t generation, const VideoEncoder& encoder, EncodedFrame&& frame,
                       RateWindow& rate);
// Marks the record of `generation` lost (state lock held by the caller).
void mark_webcam_lost(DaemonState& st, std::uint64_t generation);

// ---- Start, stop, restart ---------------------------------------------------------

// Starts a recorder and returns its record for the caller to store in `webcam` (the
// caller holds the state lock).
std::shared_ptr<WebcamRecorder> start_webcam(const StateHandle& state, const SinkHandle& sink,
                                             platform::Clock::MonoTime time_origin, const Settings& settings,
                                             const std::string& encoder_path);
// Ends the worker (waiting up to 6 s) and releases the record's contents. Without the
// state lock.
void stop_webcam(WebcamRecorder& rec);
// Stops the running recorder and starts a new one when capture runs with the webcam
// on. `ready`: start-up made the webcam available.
void restart_webcam(const StateHandle& state, const SinkHandle& sink, bool ready);

// The reopen rule after a loss, run on every supervisor tick at `now`. `restart` is
// `restart_webcam` (tests count it instead).
void webcam_reopen_tick(const StateHandle& state, platform::Clock::MonoTime now, bool ready,
                        const std::function<void()>& restart);
// Forgets the reopen history (tests).
void clear_webcam_reopen_history();

// ---- What others read (state lock held) -------------------------------------------------

bool webcam_running(const DaemonState& st);
// The status reply's `cam`: {device, fps, width, height, frames} while a recorder is
// running, else null.
json::Json webcam_status_json(const DaemonState& st);
// The record's ring limit follows the settings.
void set_webcam_ring_limit(DaemonState& st, std::uint64_t limit_ms);

// Tests: how the worker opens its encoder (default `select_video_encoder` on the
// platform's clock). An empty function restores the default.
using WebcamEncoderFactory = std::function<Result<std::unique_ptr<VideoEncoder>>(
    const WebcamEncoderParams& params, const std::string& encoder_path)>;
void set_webcam_encoder_factory_for_testing(WebcamEncoderFactory factory);

}  // namespace vantle::webcam
