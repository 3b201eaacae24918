// The encoder-program encoder: the encoder program (FFmpeg) runs as a guarded child for
// the length of one recording. NV12 pictures go into its standard input, an Annex-B
// H.264 stream comes out of its standard output (cut into access units on the thread
// "vantle-ffmpeg-reader"), and its standard error is echoed and its last 64 lines kept
// (thread "vantle-ffmpeg-stderr").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "encoder/video_encoder.h"
#include "platform/clock.h"

namespace vantle {

enum class FfmpegCodec { H264Nvenc, H264Amf, H264Qsv, Libx264, H264VideoToolbox };

// "h264_nvenc", "h264_amf", "h264_qsv", "libx264", "h264_videotoolbox".
std::string_view ffmpeg_codec_name(FfmpegCodec codec);

// The encoder program's arguments (without the program) for a codec that has a
// template (libx264 and h264_videotoolbox); none for the others. Sizes are even.
std::optional<std::vector<std::string>> ffmpeg_encoder_args(FfmpegCodec codec, std::uint32_t fps,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t bitrate_kbps);

// The first line of `history` (oldest first) whose ASCII-lower-cased text holds one of
// the phrases that mean the encoder cannot run; returned as written.
std::optional<std::string> find_fatal_stderr_line(const std::vector<std::string>& history);

class FfmpegEncoder : public VideoEncoder {
public:
    // What selection asks of a started child.
    virtual FfmpegCodec codec() const = 0;
    // The child's process id.
    virtual pid_t child_pid() const = 0;
    // Whether the child has ended (reaping it); an error when the check itself failed.
    virtual Result<bool> child_exited() = 0;
    // The newest standard-error line, or "no output".
    virtual std::string last_stderr_line() const = 0;
    // The first fatal standard-error line, if any.
    virtual std::optional<std::string> fatal_stderr_line() const = 0;
    virtual bool stdin_closed() const = 0;
    // Writes the NV12 picture buffer as it is (all zero before the first picture), with
    // no time stamp: the start-up probe.
    virtual Status write_probe_picture() = 0;
    // Takes over what the reader thread sent; the number of finished access units held.
    virtual std::size_t take_over() = 0;
    // The reader reported the end of the output.
    virtual bool output_ended() const = 0;
    // The standard-error thread has read to the end of the child's standard error.
    virtual bool stderr_finished() const = 0;
    // Every line the child has written to standard error so far has been filed (or the
    // thread has finished): what the lines say now is not behind what the child said.
    virtual bool stderr_caught_up() const = 0;
    // Closes standard input, waits up to 2 s for the child, then kills it. Idempotent;
    // also run when the encoder is dropped.
    virtual void stop() = 0;
};

// Starts the encoder program for `codec` (the encoder's size is width and height with
// the lowest bit cleared). `clock` times the waits of flush and stop.
Result<std::unique_ptr<FfmpegEncoder>> spawn_ffmpeg_encoder(
    const std::filesystem::path& program, FfmpegCodec codec, std::uint32_t fps, std::uint32_t width,
    std::uint32_t height, std::uint32_t bitrate_kbps,
    std::shared_ptr<platform::Clock> clock = platform::system_clock());

}  // namespace vantle
