// The work of one save: decide the clip's length, choose the folder, take or copy the
// frames out of the replay buffer, refuse a cut that cannot make a playable file, name
// the clip, write it with its sidecars, and give the recording status back.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "buffer/frame.h"
#include "pipeline/save.h"
#include "pipeline/writer.h"

namespace vantle {

struct Settings;

// The clip length in seconds: `buffer_seconds`, or the requested length capped at
// `buffer_seconds` raised to 7200 during a session recording, else to the long buffer's
// minutes.
std::uint32_t clip_length_secs(const Settings& settings, std::optional<std::uint32_t> seconds,
                               bool session_recording);

// The index of the clip's first frame: the last keyframe that still leaves `wanted_ms`
// of play time (the first keyframe when none does; the first frame without any
// keyframe). `newest_still_ms`: the time a still newest frame has shown beyond its
// duration, counted as its own.
std::size_t select_clip_start(const std::deque<BufferedFrame>& frames, std::uint64_t wanted_ms,
                              std::uint64_t newest_still_ms = 0);

// A frame this long or longer is a picture that stood (a window that stopped drawing, or
// the last picture before the capture started over): where a clip reaches its length
// inside one, the clip holds it from its start rather than run that much past the length.
inline constexpr std::uint64_t kLongFrameMs = 5001;

// Whether the clip from `start` is held to `wanted_ms` (`hold_clip`): its newest picture
// is still, or the length asked is reached inside a long frame.
bool clip_is_held(const std::deque<BufferedFrame>& frames, std::size_t start, std::uint64_t wanted_ms,
                  std::uint64_t newest_still_ms);

// Fits the clip to the length asked: a newest picture still for `still_ms` beyond its
// duration lasts that much longer, and when the clip then runs past `wanted_ms` (with a
// still newest picture, or where the length is reached inside a long frame), its first
// frames up to that picture show a moment each and the picture gives up its time from its
// start (as the replay buffer holds a picture longer than itself), so the clip lasts what
// was asked, still decodes from its keyframe and ends where it did. Any other clip is
// left as it is (it runs past the length by less than a keyframe's spacing).
void hold_clip(std::span<BufferedFrame> clip, std::uint64_t still_ms, std::uint64_t wanted_ms);

// The stretch of the capture clock a clip's sound tracks are cut to: as long as the
// clip's picture lasts as written (each frame for its duration), ending where its last
// picture ends. No end when the last frame has no time on the capture clock (each track
// then ends with its own last sound).
struct ClipSoundWindow {
    std::uint64_t length_ms = 1;
    std::optional<std::int64_t> end_ms;
};
ClipSoundWindow clip_sound_window(std::span<const BufferedFrame> clip, std::uint32_t fps);

// The message of a failed write. `folder` is the folder named in the refusal texts.
std::string write_failure_message(DiskErrorKind kind, const std::string& text, const std::filesystem::path& folder,
                                  bool replay_in_memory);

// The refusal for a replay partly kept in segment files that cannot be read.
// `readable_tail_ms` is the play time of the readable frames counted back from the
// newest one; `last_spilled` whether the newest frame itself lies in a segment file.
std::string unreadable_replay_message(const std::filesystem::path& clip_folder, std::uint32_t length_secs,
                                      std::uint64_t readable_tail_ms, bool last_spilled);

SaveOutcome save_clip_from_buffer(const StateHandle& state, std::optional<std::uint32_t> seconds, bool automatic,
                                  const std::optional<std::string>& label);

}  // namespace vantle
