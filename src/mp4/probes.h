// Facts about a clip file read straight from its MP4 boxes: picture size, sound
// tracks and their labels, duration and the game tag the recorder writes. None of the
// file probes fails: what cannot be read is absent (or 0). Each has a form over a
// movie already read, so a caller that needs several facts reads the file once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mp4/movie.h"

namespace vantle::mp4 {

// The recorder's game tag: the movie's description item "vantle_game:<game>".
inline constexpr std::string_view kGameTagPrefix = "vantle_game:";

// ---- Over a movie already read --------------------------------------------------

// The first video track in track-id order, or null.
const Mp4Track* first_video_track(const Mp4Movie& movie);
// sample count × 1000 ÷ the media duration in whole milliseconds (integer arithmetic,
// so 59.94 frames per second gives 59); none when that is not above 0.
std::optional<std::uint32_t> track_fps(const Mp4Track& track);
std::uint32_t audio_track_count(const Mp4Movie& movie);
// One flag per sound track in track-id order: its first sample entry is AAC ("mp4a").
std::vector<bool> aac_track_flags(const Mp4Movie& movie);
// The handler names of the sound tracks in track-id order; none when there is no sound
// track or any name is empty or the encoder's default "SoundHandler".
std::optional<std::vector<std::string>> audio_track_names(const Mp4Movie& movie);
// The labels the UI shows: the stored names when there are exactly `count`; else
// "Audio" for one track, "Game", "Desktop", "Microphone" for three, "Track N" for
// other counts.
std::vector<std::string> audio_track_labels_for(const std::optional<std::vector<std::string>>& names,
                                                std::uint32_t count);
// The text after "vantle_game:" in the description item, trimmed; none when missing
// or empty.
std::optional<std::string> movie_game_tag(const Mp4Movie& movie);
// The movie duration in seconds with whole milliseconds; none when the time scale is 0
// or the duration is under 1 ms.
std::optional<double> movie_duration_secs(const Mp4Movie& movie);

// ---- Over a file ----------------------------------------------------------------

std::optional<std::pair<std::uint32_t, std::uint32_t>> mp4_video_dimensions(
    const std::filesystem::path& path);
std::uint32_t count_audio_tracks(const std::filesystem::path& path);
// The AAC flags of the file's sound tracks; empty when the file cannot be read.
std::vector<bool> mp4_aac_track_flags(const std::filesystem::path& path);
std::optional<std::vector<std::string>> mp4_audio_track_names(const std::filesystem::path& path);
std::vector<std::string> audio_track_labels(const std::filesystem::path& path, std::uint32_t count);
std::optional<std::string> read_mp4_game_tag(const std::filesystem::path& path);
std::optional<double> read_mp4_duration_secs(const std::filesystem::path& path);

}  // namespace vantle::mp4
