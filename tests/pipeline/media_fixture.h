// Test media made at test time with the ffmpeg program, and ways to look into MP4 files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"

namespace vantle::testing {

// An Annex-B H.264 stream (testsrc2, baseline, no B-frames) of `seconds` at `fps` with a
// keyframe every `gop` frames. Cached per parameters for the test program's run.
const std::string& h264_fixture(std::uint32_t seconds, std::uint32_t fps = 30, std::uint32_t gop = 60,
                                std::uint32_t width = 320, std::uint32_t height = 240);

// `ffprobe -show_format -show_streams -count_packets` as JSON; none when ffprobe fails.
std::optional<json::Json> ffprobe(const std::filesystem::path& file);

struct Box {
    std::string type;
    std::uint64_t offset = 0;  // of the header
    std::uint64_t size = 0;    // whole box
    std::uint64_t header = 8;
};
// The boxes of [begin, end) of a file (end 0: the file's end).
std::vector<Box> read_boxes(const std::filesystem::path& file, std::uint64_t begin = 0, std::uint64_t end = 0);
// The box at a path of types ("moov/trak/mdia/mdhd"); none when missing.
std::optional<Box> find_box(const std::filesystem::path& file, const std::string& path);
// Bytes of a file range.
std::vector<std::uint8_t> read_range(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t size);
// Big-endian reads.
std::uint64_t be(const std::vector<std::uint8_t>& b, std::size_t at, int bytes);

// Runs a program to its end; its standard output, none when it fails.
std::optional<std::string> run_program(const std::vector<std::string>& argv);

// One sound track of a file (the `index`th) decoded by ffmpeg as 48 kHz mono samples;
// empty when it cannot be decoded.
std::vector<std::int16_t> decode_sound_track(const std::filesystem::path& file, int index);
// The root mean square of samples [from, to).
double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to);
// The power of one frequency over samples [from, to) of a 48 kHz track (Goertzel).
double tone_power(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to, double hz);

}  // namespace vantle::testing
