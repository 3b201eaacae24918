// Test support for the encoder tests: synthetic pictures, AVCC inspection, decoding with
// the ffprobe program, fake encoder programs and log inspection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "encoder/video_encoder.h"

namespace vantle::encoder_test {

// A private temporary folder, removed with its contents.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Frame `index` of the platform layer's `counter` picture, packed BGRA.
std::vector<std::uint8_t> counter_picture(std::uint32_t width, std::uint32_t height, std::uint64_t index);

// The NAL types of an access unit in EncodedFrame format; none when the length fields
// do not walk the data exactly.
std::optional<std::vector<int>> avcc_nal_types(const std::vector<std::uint8_t>& data);

struct Decoded {
    long frames = 0;
    int width = 0, height = 0;
};
// Writes SPS, PPS and the frames as an Annex-B stream into `dir` and lets ffprobe count
// the decoded pictures.
Result<Decoded> decode_with_ffprobe(const std::filesystem::path& dir, const std::vector<std::uint8_t>& sps,
                                    const std::vector<std::uint8_t>& pps,
                                    const std::vector<EncodedFrame>& frames);

// Writes an executable shell script.
std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body);

// An Annex-B H.264 stream of `frames` small pictures made with the ffmpeg program.
std::filesystem::path make_h264_fixture(const std::filesystem::path& dir, int frames);

// Empties the program log's ring of recent lines.
void log_reset();
// The ring's lines without their time prefix, oldest first.
std::vector<std::string> log_lines();

}  // namespace vantle::encoder_test
