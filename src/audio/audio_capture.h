// The running audio of one recording: the three sound tracks (game, desktop,
// microphone) and the audio thread that fills them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace vantle {
class EventSink;
struct Settings;
}  // namespace vantle

namespace vantle::audio {

struct AudioTracks;

// The handle of a running audio thread. Dropping it stops the thread and waits for it,
// so drop it outside the daemon state lock.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // The recording clock's origin: chunk and frame times are milliseconds since it.
    virtual platform::Clock::MonoTime started_at() const = 0;
    virtual const std::shared_ptr<AudioTracks>& tracks() const = 0;
    // Bit 7 once the thread started and opened what it could; bits 0..6 the sources
    // that opened (1 microphone, 2 desktop sound, 4 game sound).
    virtual std::uint8_t live_mask() const = 0;
};

// A fresh recording's audio: new tracks holding `keep_seconds`, and its thread.
std::shared_ptr<AudioCapture> start_audio_capture(platform::Clock::MonoTime start, std::uint32_t keep_seconds,
                                                  bool desktop, bool game, bool mic,
                                                  const std::optional<std::string>& mic_device,
                                                  std::optional<std::uint32_t> target_pid,
                                                  std::shared_ptr<EventSink> sink);

// Applies the long-buffer and session settings to the three tracks.
void apply_audio_buffer_config(AudioTracks& tracks, const Settings& settings);

}  // namespace vantle::audio
