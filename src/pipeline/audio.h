// The sound of a saved clip: the chunks of each source (game, desktop, microphone) that
// reach into the clip, cut per source into a 16-bit PCM WAV for the clip's window, then
// joined with the video-only MP4 by one run of the encoder program: one AAC track per
// source, named after it, plus a "Main" mix when there is more than one source.
//
// Time arithmetic of a source's WAV (r = rate, ch = channels, each below 2 counting as
// 1): the window ends at the end time (else the start of the last chunk) and starts
// `length` earlier (0 at the least); the file holds exactly N = length * r * ch / 1000
// samples, rounded down to whole frames. A chunk is placed at its start's offset in the
// window, so a hole in the source is silence and the sound stays in step with the
// picture; a chunk that overlaps what is already written goes after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/tracks.h"
#include "platform/clock.h"
#include "util/result.h"

namespace vantle {

// One source's sound for a clip: its format and the chunks that reach into the clip,
// oldest first.
struct ClipAudioSource {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<audio::AudioChunk> chunks;
};

// The three sources of a clip; an absent one was not open.
struct ClipAudio {
    std::optional<ClipAudioSource> game;
    std::optional<ClipAudioSource> desktop;
    std::optional<ClipAudioSource> microphone;

    // A clip has sound when any source is present, even without chunks.
    bool any() const { return game || desktop || microphone; }
};

// How many sound tracks a save expects (for the room it needs): none without audio
// capture; with desktop sound one, or two when the game's sound is a track of its own
// (the process taps are wanted); one more with the microphone.
std::uint32_t expected_sound_tracks(bool has_audio_tracks, bool taps_wanted, bool desktop_audio_enabled,
                                    bool microphone_enabled);

// ---- Taking the sound of a clip ---------------------------------------------------

// What the save took of the sound.
struct ClipSound {
    std::shared_ptr<const ClipAudio> audio;  // null: no audio capture
    // Spilled chunks whose segment file cannot be read were left out; the latest end
    // among them.
    std::size_t dropped = 0;
    std::optional<std::int64_t> dropped_end_ms;
};

// Gives the sources a moment to deliver the sound of a clip ending at `end_ms` (on the
// recording clock): each chunk goes at the time it was captured, so sound captured
// before the end may still be on its way when the save starts (a delivery thread that
// waited for a core, or a process tap that holds its blocks for streams whose sound
// comes late, platform::kTapMostLate at most). Returns once every open source holds
// sound up to the end, or a source's newest chunk stayed the same for longer than a tap
// holds its blocks (it stopped delivering: its gap stays a gap).
void wait_for_clip_sound(audio::AudioTracks& tracks, std::int64_t end_ms, const platform::Clock& clock);

// Copies every chunk that ends after `cutoff_ms` of every source that is open (has a
// format), one track after the other, a slice at a time under the track's own lock (see
// audio::copy_track: a source never waits on the copy of a long replay); the tracks are
// only read. Then, without any lock, leaves out the chunks whose bytes lie in a segment
// file that cannot be read (logged). Null `tracks`: no sound.
ClipSound take_clip_sound(const std::shared_ptr<audio::AudioTracks>& tracks, std::int64_t cutoff_ms);

// Whether the clip lost sound it should have had: a chunk that was left out ends after
// the clip's first picture.
bool clip_lost_sound(const ClipSound& sound, std::optional<std::int64_t> first_source_ms);

// "None", or "Some((chunks, first start, last start))" for the save's timing log line.
std::string sound_sync_text(const std::optional<ClipAudioSource>& source);

// ---- WAV cut and levels -----------------------------------------------------------

// Peak and RMS level of a written track, in dBFS (-120 for silence).
struct TrackLevels {
    float peak_db = -120.0f;
    float rms_db = -120.0f;
};

// 20 * log10(x), or -120 when x <= 1e-9.
float dbfs(double x);

// Writes one source's WAV for the window of `length_ms` ending at `end_ms` (else at the
// start of the last chunk). Each chunk goes at its time; what lies between chunks is
// silence, unless it is shorter than a millisecond (the rounding of chunk times), and a
// chunk that overlaps what is written goes after it. Nothing is written (none) for an empty list, a length of 0,
// or when no chunk reaches into the window. Errors carry their context ("create WAV",
// "read audio from the long buffer", "flush WAV"); a window of 2^31 samples or more is
// refused before anything is created.
Result<std::optional<TrackLevels>> write_wav_track(std::span<const audio::AudioChunk> chunks, std::uint32_t rate,
                                                   std::uint16_t channels, std::uint64_t length_ms,
                                                   std::optional<std::uint64_t> end_ms,
                                                   const std::filesystem::path& wav);

// ---- The mux ----------------------------------------------------------------------

// One WAV handed to the encoder program, with its track title and levels.
struct MuxInput {
    std::filesystem::path wav;
    std::string title;  // "Game", "Desktop" or "Microphone"
    TrackLevels levels;
};

// The common levelling gain in dB: the smallest headroom, min(-16 - RMS, -1.5 - peak),
// among the inputs louder than -50 dBFS peak, kept within 0..30; none when no input
// takes part or the gain is 0.05 dB or less.
std::optional<float> levelling_gain(std::span<const MuxInput> inputs);

// The encoder program's arguments that join `video` (input 0) with the WAVs (inputs 1..n)
// into `output`: one track per input and, for two or more, a "Main" mix first; each
// track titled and named after its source; the game's tag in the description.
std::vector<std::string> mux_arguments(const std::filesystem::path& video, std::span<const MuxInput> inputs,
                                       std::optional<float> gain, const std::optional<std::string>& game,
                                       const std::filesystem::path& output);

// Adds the clip's sound to `video`, writing `output`. True when sound was added, false
// when no source produced samples; errors are the user's text ("ffmpeg not found.
// Install ffmpeg to record audio.", "ffmpeg: <its error>", a WAV error, ...). The WAVs
// live in a work folder of their own that is always removed.
Result<bool> clip_audio_mux(const std::string& encoder_path, const std::filesystem::path& video,
                            const ClipAudio& audio, std::uint64_t length_ms, std::optional<std::uint64_t> end_ms,
                            const std::string& stem, const std::filesystem::path& output,
                            const std::optional<std::string>& game, bool levelling);

// The warning of a clip kept without sound after the mux failed with `error`: a
// refused write, a full drive, a missing encoder program, or the first line of the
// error (without "ffmpeg: ", at most 120 characters).
std::string sound_mux_warning(const std::string& error);

}  // namespace vantle
