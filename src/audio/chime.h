// The chime output: one stream on the system's default output device, kept open
// between sounds by the thread "vantle-chime-out", with the sixteen synthesised sounds
// rendered for it and a cache of the custom chime file. Every caller plays through the
// two fire-and-forget players, which never block and never report a failure: a sound
// that cannot be played is simply not heard.
//
// Threads: the players run on detached "vantle-chime-play" threads and are serialised
// by the chime slot's lock, held for the whole play (reopening the device, rendering,
// decoding the custom file). The data callback runs on the device layer's real-time
// thread and takes only the queue's lock. Lock order: slot, custom cache, queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/chime_synth.h"
#include "core/services.h"
#include "platform/audio.h"
#include "core/settings_enums.h"

namespace vantle::audio {

// Start a player thread and return at once.
void play_chime_preset(ChimePreset preset);
void play_cue(SoundCue cue);

// The same, on the calling thread (the player threads' bodies).
void play_preset_now(ChimePreset preset);
void play_cue_now(SoundCue cue);

// Opens the output ahead of the first sound (a start-up worker), so a save does not
// wait for the device.
void warm_chime_output();

// `chime.wav` in the configuration folder; none when there is no configuration folder.
std::optional<std::filesystem::path> custom_chime_path();

// The samples waiting to be played, shared by the players and the data callback. The
// players refill it only when it is empty, so its storage is reused and the callback
// only reads and moves the read position: it never allocates or frees.
struct ChimeQueue {
    std::mutex mu;
    std::vector<float> samples;
    std::size_t head = 0;
    bool empty() const { return head >= samples.size(); }
};

// Fills one device buffer from the queue (silence once it runs dry), converting to the
// stream's format. Formats other than f32, i16 and u16 get silence.
void fill_chime_buffer(ChimeQueue& queue, platform::OutputData& out);

// Queues the sound times the chime volume (`sound_volume`, at most 100) unless a sound
// is still playing, the volume is 0, or the test recorder runs without
// VANTLE_SANDBOX_SOUND. False when nothing was queued.
bool queue_chime_samples(ChimeQueue& queue, const std::vector<float>& sound);

// The custom chime from a WAV file's bytes: its first channel as 16-bit PCM, resampled
// linearly to `rate`, scaled to a peak of 0.6 and copied into `channels` channels. None
// when the file is not a usable 16-bit WAV or holds no samples.
std::optional<std::vector<float>> decode_custom_chime(std::span<const std::uint8_t> bytes, std::uint32_t rate,
                                                      std::uint16_t channels);

// The save's cues as the daemon core asks for them.
class ChimeAudioService final : public AudioService {
public:
    void play_cue(int cue) override;
};

namespace chime_testing {
// Releases the open output (its stream ends) and empties the slot.
void reset();
// The open output's device name, rate and channel count; none when the slot is empty.
struct OpenOutput {
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};
std::optional<OpenOutput> open_output();
// Whether the open output's stream reported an error.
bool output_failed();
}  // namespace chime_testing

}  // namespace vantle::audio
