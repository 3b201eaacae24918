// The movie of an MP4 file as the daemon reads it: the movie header, the tracks (in
// ascending track id) down to their first sample entry, and the text items of the
// movie's metadata list. Large tables (sample sizes, chunk offsets) are never loaded:
// only the counts in their headers are read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mp4/boxes.h"
#include "util/result.h"

namespace vantle::mp4 {

struct Mp4Track {
    std::uint32_t track_id = 0;
    // tkhd: duration in movie time units; picture size (the integer part of 16.16).
    std::uint64_t header_duration = 0;
    std::uint32_t header_width = 0;
    std::uint32_t header_height = 0;
    // mdhd.
    bool has_media_header = false;
    std::uint32_t media_timescale = 0;
    std::uint64_t media_duration = 0;
    // hdlr: "vide", "soun", ...; the handler name (lossy UTF-8, cut at its first NUL).
    std::uint32_t handler_type = 0;
    std::string handler_name;
    // stsz / stz2.
    std::uint32_t sample_count = 0;
    // The first sample entry of stsd: its format ("avc1", "mp4a", ...) and, for
    // visual entries, the coded picture size.
    std::uint32_t sample_format = 0;
    std::uint16_t entry_width = 0;
    std::uint16_t entry_height = 0;

    bool is_video() const { return handler_type == fourcc("vide"); }
    bool is_audio() const { return handler_type == fourcc("soun"); }
    // The picture size: the sample entry's when it has one, else the track header's.
    std::uint32_t width() const { return entry_width != 0 ? entry_width : header_width; }
    std::uint32_t height() const { return entry_height != 0 ? entry_height : header_height; }
    // The media duration in whole milliseconds; none when the time scale is 0.
    std::optional<std::uint64_t> duration_ms() const;
};

struct Mp4Movie {
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    std::vector<Mp4Track> tracks;  // ascending track id
    // Text items of moov/udta/meta/ilst (key, UTF-8 text), in file order.
    std::vector<std::pair<std::uint32_t, std::string>> metadata;

    // duration × 1000 ÷ timescale in whole milliseconds (saturating); none when the
    // time scale is 0.
    std::optional<std::uint64_t> duration_ms() const;
    // The first text item with that key.
    const std::string* metadata_text(std::uint32_t key) const;
};

// What to read: the movie header and metadata only (the clip list), or the tracks too.
enum class Mp4Detail { Header, Tracks };

// At most this many tracks are kept; further "trak" boxes are skipped.
inline constexpr std::size_t kMaxTracks = 256;

// Reads the movie. Fails ("unreadable MP4" is the callers' word for it) when a
// top-level box is malformed or runs past the end of the file, when there is no
// "moov" or no "mvhd" in it, or when a header the daemon needs is cut short. Boxes
// it does not need are stepped over.
Result<Mp4Movie> read_mp4_movie(ByteSource& src, Mp4Detail detail);
Result<Mp4Movie> read_mp4_file(const std::filesystem::path& path, Mp4Detail detail);

}  // namespace vantle::mp4
