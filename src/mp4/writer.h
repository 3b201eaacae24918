// The clip's video-only MP4: one H.264 track written from the buffered access units.
//
// Layout: `ftyp` (major brand mp42, compatible mp42 and isom), the media data, then the
// index (streamed: the index first). The index (`moov`): movie time scale 1000, one
// video track at 90 kHz, language "und", an `avc1` sample entry whose `avcC` carries
// exactly one SPS and one PPS. Sample times
// come from the frames' durations (`stts`); every sample's composition offset is 0.
// The media data box grows to a 64-bit size and the chunk offsets to `co64` when the
// file passes 4 GiB, so long recordings stay readable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/result.h"

namespace vantle {

// A failed file operation: the text (context, then ": " and each cause) and the system's
// error number of the file-system error among its causes (0 when there is none).
struct WriteError {
    std::string message;
    int os_error = 0;
    // The bytes of a sample stored elsewhere could not be read back (nothing failed to
    // be written).
    bool read_back = false;
};

class [[nodiscard]] WriteStatus {
public:
    WriteStatus() = default;
    WriteStatus(WriteError e) : err_(std::move(e)) {}
    bool ok() const { return !err_.has_value(); }
    const WriteError& error() const { return *err_; }

private:
    std::optional<WriteError> err_;
};

// "{context}: {system text} (os error N)" for an errno value.
WriteError os_write_error(const std::string& context, int err);

struct Mp4VideoTrack {
    Bytes sps;
    Bytes pps;
    // Frames per second of the recording: the length of a frame without a duration.
    std::uint32_t fps = 60;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};

// The 90 kHz duration of a frame: duration_ms * 90, or 90000 / fps (fps 0 and 1 count
// as 1) for a frame without one; capped at the largest 32-bit value.
std::uint32_t mp4_sample_ticks(std::uint64_t duration_ms, std::uint32_t fps);

class Mp4SampleSource;

// Streams samples into an MP4 file. Open, add samples in decode order, finish. The file
// is created (or truncated) with mode 0666 before the umask. A writer dropped before
// `finish` leaves an incomplete file behind: the caller deletes it.
class Mp4VideoWriter {
public:
    Mp4VideoWriter();
    ~Mp4VideoWriter();
    Mp4VideoWriter(const Mp4VideoWriter&) = delete;
    Mp4VideoWriter& operator=(const Mp4VideoWriter&) = delete;

    // Contexts: "create output MP4", "MP4 write_start", "add video track".
    WriteStatus open(const std::filesystem::path& path, Mp4VideoTrack track);
    // Context "write MP4 sample". The bytes are copied (through a buffer).
    WriteStatus add_sample(std::span<const std::uint8_t> bytes, std::uint64_t duration_ms, bool keyframe);
    // The same for a shared frame: its bytes are written from where they are, the
    // writer holding a reference until they are (null: an empty sample).
    WriteStatus add_sample(const SharedBytes& bytes, std::uint64_t duration_ms, bool keyframe);
    // Writes the index and closes the file. Context "MP4 write_end".
    WriteStatus finish();

    std::uint64_t sample_count() const;

    // Test seam: the offset at which the media data starts is moved forward by this many
    // bytes without writing them (a sparse hole), so a test can pass 4 GiB cheaply.
    void skip_ahead_for_tests(std::uint64_t bytes);

private:
    friend WriteStatus mp4_write_samples(Mp4SampleSource& samples, Mp4VideoTrack track,
                                         const std::filesystem::path& out);
    struct Impl;
    Impl* impl_;
};

// One sample of a whole-clip write: its bytes shared in memory, or only their size when
// they were moved out of memory (the sample source reads them back).
struct Mp4Sample {
    SharedBytes data;  // null: not in memory, or no bytes
    std::uint64_t size = 0;
    std::uint64_t duration_ms = 0;
    bool keyframe = false;
    // The bytes are read back through `Mp4SampleSource::read`.
    bool stored_elsewhere = false;
};

// Consecutive samples stored elsewhere whose bytes lie back to back in a file that
// already holds them all: the writers copy them inside the kernel.
struct Mp4FileRun {
    int fd = -1;  // the source's; valid until its next `read` or `file_run`
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::size_t samples = 0;  // from the asked sample on, at least one
};

// The samples of a whole-clip write, in decode order.
class Mp4SampleSource {
public:
    virtual ~Mp4SampleSource() = default;
    virtual std::size_t sample_count() const = 0;
    virtual Mp4Sample sample(std::size_t i) const = 0;
    // Reads the bytes of a sample stored elsewhere into `out`; the reason when it cannot.
    virtual Status read(std::size_t i, Bytes& out) = 0;
    // Where the bytes of sample `i` (stored elsewhere) and of the samples after it lie in
    // a file, when they do; none sends them through `read`.
    virtual std::optional<Mp4FileRun> file_run(std::size_t) { return std::nullopt; }
};

// Writes the whole MP4 of the samples in one sequential pass with the index in front of
// the media data (the layout a reader can take from a pipe), to a descriptor the caller
// owns. Contexts: "add video track", "read frame from the long buffer",
// "MP4 write_start", "write MP4 sample", "MP4 write_end".
WriteStatus mp4_stream_faststart(Mp4SampleSource& samples, const Mp4VideoTrack& track, int fd);

// Writes the samples as one MP4. Contexts: "create output MP4", "MP4 write_start",
// "add video track", "read frame from the long buffer", "write MP4 sample",
// "MP4 write_end".
WriteStatus mp4_write_samples(Mp4SampleSource& samples, Mp4VideoTrack track, const std::filesystem::path& out);

}  // namespace vantle
