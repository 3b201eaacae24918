// MP4 fixtures for tests: hand-built boxes (header-only files, malformed structures)
// and real clips made by the ffmpeg program (testsrc2 picture, sine sound).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::testing {

// ---- Box building ------------------------------------------------------------------

std::string be16(std::uint16_t v);
std::string be32(std::uint32_t v);
std::string be64(std::uint64_t v);
// A box with a 32-bit size / with the 64-bit size form (size field 1).
std::string box(std::string_view type, std::string_view payload);
std::string box64(std::string_view type, std::string_view payload);
// A full box: version, 24 flag bits, payload.
std::string full_box(std::string_view type, std::uint8_t version, std::string_view payload);

std::string ftyp();
std::string mvhd(std::uint32_t timescale, std::uint64_t duration, std::uint8_t version = 0);
std::string tkhd(std::uint32_t track_id, std::uint64_t duration, std::uint32_t width,
                 std::uint32_t height, std::uint8_t version = 0);
std::string mdhd(std::uint32_t timescale, std::uint64_t duration, std::uint8_t version = 0);
// Handler name written as a C string.
std::string hdlr(std::string_view handler, std::string_view name);
std::string stsd_visual(std::string_view format, std::uint16_t width, std::uint16_t height);
std::string stsd_audio(std::string_view format);
std::string stsz(std::uint32_t sample_count);

struct TrackSpec {
    std::uint32_t id = 1;
    std::string handler = "vide";  // "vide", "soun", ...
    std::string name = "VideoHandler";
    std::uint32_t width = 1920, height = 1080;
    std::uint32_t media_timescale = 1000;
    std::uint64_t media_duration = 1000;
    std::uint32_t samples = 60;
    std::string audio_format = "mp4a";  // the sample entry of a sound track
};
std::string trak(const TrackSpec& t);
// udta/meta/ilst with one "desc" item holding `text` (UTF-8, data type 1).
std::string udta_desc(std::string_view text);

struct MovieSpec {
    std::uint32_t timescale = 1000;
    std::uint64_t duration = 2000;
    std::uint8_t mvhd_version = 0;
    std::vector<TrackSpec> tracks{};
    std::string description{};  // empty: no metadata
    std::size_t mdat_bytes = 16;
};
// ftyp + moov + mdat.
std::string build_mp4(const MovieSpec& m);

// ---- ffmpeg clips --------------------------------------------------------------------

struct FfmpegClip {
    double seconds = 1.0;
    std::string rate = "30";  // frame rate, e.g. "60000/1001"
    int width = 320;
    int height = 240;
    bool video = true;
    int audio_tracks = 1;
    std::vector<std::string> audio_names{};  // handler names of the sound tracks
    std::string description{};             // movie description metadata
};

// The clip's bytes, made once per distinct fixture in this process. Fails the current
// test (and answers empty) when ffmpeg is missing or fails.
const std::string& ffmpeg_clip_bytes(const FfmpegClip& clip);
// Writes a copy of that fixture to `path` (creating folders).
void write_ffmpeg_clip(const std::filesystem::path& path, const FfmpegClip& clip);

}  // namespace vantle::testing
