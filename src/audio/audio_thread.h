// The body of a recording's audio thread: it opens the process taps (game and desktop
// sound) and the microphone, registers the device listeners, reports which sources run
// in the live mask, and closes everything when the stop arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_capture.h"
#include "audio/tracks.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace vantle {
class EventSink;
}

namespace vantle::audio {

// What the recording wants of its sources.
struct SourceFlags {
    bool game = false;
    bool desktop = false;
    bool mic = false;
    bool follow_default_mic = false;
    // No `audio-warning` events (a reopen by the supervisor, which reports on its own).
    bool quiet = false;
    std::uint32_t game_pid = 0;  // 0: none
    std::optional<std::string> mic_device;
    platform::Clock::MonoTime start;
    std::shared_ptr<AudioTracks> tracks;
    std::shared_ptr<EventSink> sink;
};

// How long the start of "coreaudio-tap" may take.
inline constexpr std::chrono::milliseconds kTapStartWait{8000};

// The sources a start-up opened. Dropping it closes them: the device listeners, the
// microphone stream, and the taps (their thread is stopped and joined).
class RunningSources {
public:
    ~RunningSources();
    RunningSources(const RunningSources&) = delete;
    RunningSources& operator=(const RunningSources&) = delete;

    // LIVE_STARTED plus SOURCE_GAME / SOURCE_DESKTOP when covered and
    // SOURCE_MICROPHONE when the microphone runs.
    std::uint8_t status() const { return status_; }

private:
    friend std::unique_ptr<RunningSources> start_sound_sources(std::shared_ptr<const platform::Platform>,
                                                               const SourceFlags&, std::chrono::milliseconds);
    RunningSources() = default;
    struct Parts;
    std::unique_ptr<Parts> parts_;
    std::uint8_t status_ = 0;
};

// The start-up step: taps (when game or desktop sound is wanted), then the microphone,
// then the listeners; failures are logged and, unless quiet, shown as `audio-warning`.
std::unique_ptr<RunningSources> start_sound_sources(std::shared_ptr<const platform::Platform> platform,
                                                    const SourceFlags& flags,
                                                    std::chrono::milliseconds tap_start_wait = kTapStartWait);

// The source flags of an audio thread's parameters (a reopen is quiet).
SourceFlags source_flags_of(const AudioThreadParams& params);

// The audio thread on `platform`: start-up, live mask, wait for the stop, close.
void run_audio_thread(std::shared_ptr<const platform::Platform> platform, AudioThreadParams params);

// Start-up: makes every later audio thread run `run_audio_thread` on the current
// platform.
void install_audio_thread_body();

}  // namespace vantle::audio
