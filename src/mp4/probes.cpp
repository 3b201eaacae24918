/*
 * Answers single questions about a clip: picture size, frame rate, audio tracks, game tag and
 * length. One group of functions works on an Mp4Movie already read; the other takes a path, reads
 * the file anew on each call and passes the movie to the first group. Read errors are not reported
 * but turn into none, zero or an empty list, so a caller needing several answers should read the
 * movie once and use the first group.
 */
#include "mp4/probes.h"

#include <fmt/format.h>

#include "util/text.h"

namespace vantle::mp4 {

const Mp4Track* first_video_track(const Mp4Movie& movie) {
    for (const auto& t : movie.tracks)
        if (t.is_video()) return &t;
    return nullptr;
}

std::optional<std::uint32_t> track_fps(const Mp4Track& track) {
    const auto ms = track.duration_ms();
    if (!ms || *ms == 0) return std::nullopt;
    // The average rate, rounded down: 1799 samples in 30000 ms give 59. A 32-bit count times 1000
    // fits in 64 bits.
    const std::uint64_t fps = std::uint64_t(track.sample_count) * 1000u / *ms;
    // Fewer than one frame per second rounds to 0 and counts as unknown.
    if (fps == 0) return std::nullopt;
    return fps > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(fps);
}

std::uint32_t audio_track_count(const Mp4Movie& movie) {
    std::uint32_t n = 0;
    for (const auto& t : movie.tracks)
        if (t.is_audio()) ++n;
    return n;
}

// Flags are numbered among the audio tracks only: a video track followed by an "mp4a" track and
// one of another format gives {true, false}.
std::vector<bool> aac_track_flags(const Mp4Movie& movie) {
    std::vector<bool> flags;
    for (const auto& t : movie.tracks)
        if (t.is_audio()) flags.push_back(t.sample_format == fourcc("mp4a"));
    return flags;
}

std::optional<std::vector<std::string>> audio_track_names(const Mp4Movie& movie) {
    std::vector<std::string> names;
    for (const auto& t : movie.tracks) {
        if (!t.is_audio()) continue;
        const std::string name(text::trim(t.handler_name));
        // One track without a name of its own discards the whole list, since a partial list would
        // no longer line up with the tracks.
        if (name.empty() || text::iequals_ascii(name, "SoundHandler")) return std::nullopt;
        names.push_back(name);
    }
    if (names.empty()) return std::nullopt;
    return names;
}

// Names are used only when there is one for each of the count tracks. Otherwise the count picks
// the labels: two tracks become "Track 1" and "Track 2".
std::vector<std::string> audio_track_labels_for(const std::optional<std::vector<std::string>>& names,
                                                std::uint32_t count) {
    if (names && names->size() == count) return *names;
    if (count == 0) return {};
    if (count == 1) return {"Audio"};
    if (count == 3) return {"Game", "Desktop", "Microphone"};
    std::vector<std::string> out;
    out.reserve(count);
    for (std::uint32_t i = 1; i <= count; ++i) out.push_back(fmt::format("Track {}", i));
    return out;
}

std::optional<std::string> movie_game_tag(const Mp4Movie& movie) {
    const std::string* desc = movie.metadata_text(fourcc("desc"));
    if (!desc || desc->size() <= kGameTagPrefix.size() - 1 ||
        desc->compare(0, kGameTagPrefix.size(), kGameTagPrefix) != 0)
        return std::nullopt;
    // A tag with nothing but spaces after the prefix counts as no tag.
    const std::string game(text::trim(std::string_view(*desc).substr(kGameTagPrefix.size())));
    if (game.empty()) return std::nullopt;
    return game;
}

// Goes through whole milliseconds, so 90500 ms gives 90.5 and a length under 1 ms gives none.
std::optional<double> movie_duration_secs(const Mp4Movie& movie) {
    const auto ms = movie.duration_ms();
    if (!ms || *ms == 0) return std::nullopt;
    return static_cast<double>(*ms) / 1000.0;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> mp4_video_dimensions(
    const std::filesystem::path& path) {
    auto movie = read_mp4_file(path, Mp4Detail::Tracks);
    if (!movie.ok()) return std::nullopt;
    const Mp4Track* v = first_video_track(*movie);
    // Only the first video track is considered; if either side is 0, later video tracks are not
    // tried.
    if (!v || v->width() == 0 || v->height() == 0) return std::nullopt;
    return std::make_pair(v->width(), v->height());
}

// A result of 0 can mean an unreadable file as well as one without audio.
std::uint32_t count_audio_tracks(const std::filesystem::path& path) {
    auto movie = read_mp4_file(path, Mp4Detail::Tracks);
    return movie.ok() ? audio_track_count(*movie) : 0;
}

std::vector<bool> mp4_aac_track_flags(const std::filesystem::path& path) {
    auto movie = read_mp4_file(path, Mp4Detail::Tracks);
    return movie.ok() ? aac_track_flags(*movie) : std::vector<bool>{};
}

std::optional<std::vector<std::string>> mp4_audio_track_names(const std::filesystem::path& path) {
    auto movie = read_mp4_file(path, Mp4Detail::Tracks);
    if (!movie.ok()) return std::nullopt;
    return audio_track_names(*movie);
}

// An unreadable file gives no names, so the caller still gets count labels from the fallback.
std::vector<std::string> audio_track_labels(const std::filesystem::path& path, std::uint32_t count) {
    return audio_track_labels_for(mp4_audio_track_names(path), count);
}

std::optional<std::string> read_mp4_game_tag(const std::filesystem::path& path) {
    // The metadata is read at Header detail too, so the tracks need not be parsed.
    auto movie = read_mp4_file(path, Mp4Detail::Header);
    if (!movie.ok()) return std::nullopt;
    return movie_game_tag(*movie);
}

std::optional<double> read_mp4_duration_secs(const std::filesystem::path& path) {
    auto movie = read_mp4_file(path, Mp4Detail::Header);
    if (!movie.ok()) return std::nullopt;
    return movie_duration_secs(*movie);
}

}  // namespace vantle::mp4
