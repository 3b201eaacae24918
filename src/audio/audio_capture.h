// The running audio of one recording: the three sound tracks (game, desktop,
// microphone) and the audio thread that fills them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/tracks.h"
#include "platform/clock.h"
#include "util/threads.h"

namespace vantle {
class EventSink;
struct Settings;
}  // namespace vantle

namespace vantle::audio {

// Live mask bit: the thread started and opened what it could (bits 0..6 are the
// SOURCE_* bits of the sources that opened).
inline constexpr std::uint8_t LIVE_STARTED = 0x80;

class AudioControl;
class AudioCapture;
namespace detail {
// Records the calling thread as the audio thread of `control`.
void enter_audio_thread(AudioControl& control);
}  // namespace detail

// The audio thread's control channel. Its one message tells the thread to stop.
class AudioControl {
public:
    void send_stop();
    bool stop_received() const;
    // Blocks until the stop arrives.
    void wait_for_stop() const;
    // Waits at most `timeout`; true when the stop arrived.
    bool wait_for_stop(std::chrono::nanoseconds timeout) const;

private:
    friend class AudioCapture;
    friend void detail::enter_audio_thread(AudioControl& control);
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    std::thread::id thread_;  // the audio thread, once it runs
};

// What the audio thread is given.
struct AudioThreadParams {
    std::shared_ptr<AudioControl> control;
    // The recording clock's origin.
    platform::Clock::MonoTime start;
    std::shared_ptr<AudioTracks> tracks;
    std::shared_ptr<EventSink> sink;
    std::shared_ptr<std::atomic<std::uint8_t>> live_mask;
    bool desktop = false;
    bool game = false;
    bool mic = false;
    std::optional<std::uint32_t> target_pid;
    // The chosen microphone (never empty); none: the default input device.
    std::optional<std::string> mic_device;
    // Without a chosen microphone: follow the system's default input as it changes.
    bool follow_default_mic = false;
    bool taps_wanted = false;
    // A reopen on tracks that already hold audio.
    bool reopen = false;
};

// The audio thread's body: opens the sources, fills the tracks, and returns once the
// stop arrived on `control`.
using AudioThreadBody = std::function<void(AudioThreadParams)>;
// Installs the body later threads run; an empty one puts the default back.
void set_audio_thread_body(AudioThreadBody body);
// Opens no source: sets LIVE_STARTED and waits for the stop.
void default_audio_thread_body(AudioThreadParams params);

// The handle of a running audio thread. Dropping it sends the stop and waits for the
// thread, so drop it outside the daemon state lock (and never on the audio thread).
class AudioCapture {
public:
    AudioCapture(std::shared_ptr<AudioControl> control, platform::Clock::MonoTime started_at,
                 std::shared_ptr<AudioTracks> tracks, std::shared_ptr<std::atomic<std::uint8_t>> live_mask,
                 Thread thread);
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;
    ~AudioCapture();

    // The recording clock's origin: chunk and frame times are milliseconds since it.
    platform::Clock::MonoTime started_at() const { return started_at_; }
    const std::shared_ptr<AudioTracks>& tracks() const { return tracks_; }
    // LIVE_STARTED once the thread started and opened what it could; the SOURCE_* bits
    // of the sources that opened.
    std::uint8_t live_mask() const { return live_mask_->load(); }

private:
    std::shared_ptr<AudioControl> control_;
    platform::Clock::MonoTime started_at_;
    std::shared_ptr<AudioTracks> tracks_;
    std::shared_ptr<std::atomic<std::uint8_t>> live_mask_;
    Thread thread_;
};

// A fresh recording's audio: new tracks holding `keep_seconds`, and its thread.
std::shared_ptr<AudioCapture> start_audio_capture(platform::Clock::MonoTime start, std::uint32_t keep_seconds,
                                                  bool desktop, bool game, bool mic,
                                                  const std::optional<std::string>& mic_device,
                                                  std::optional<std::uint32_t> target_pid,
                                                  std::shared_ptr<EventSink> sink);

// An audio thread on existing tracks (a microphone reopen, a settings change). When the
// system refuses a new thread the handle has none: its live mask stays 0 and the tracks
// keep what they hold.
std::shared_ptr<AudioCapture> spawn_audio_thread(platform::Clock::MonoTime start, std::shared_ptr<AudioTracks> tracks,
                                                 bool desktop, bool game, bool mic,
                                                 const std::optional<std::string>& mic_device,
                                                 std::optional<std::uint32_t> target_pid,
                                                 std::shared_ptr<EventSink> sink, bool reopen);

// Applies the long-buffer and session settings to the three tracks.
void apply_audio_buffer_config(AudioTracks& tracks, const Settings& settings);

}  // namespace vantle::audio
