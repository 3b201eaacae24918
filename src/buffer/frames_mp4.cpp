/*
 * Presents a span of buffered frames as the sample source the MP4 writers pull from, so the same
 * writers serve frames held in memory and frames spilled to segment files. Both entry points build
 * a short-lived adapter over the caller's span and pass it on; the span is not copied, so the
 * frames must stay in place until the call returns.
 */
#include "buffer/frames_mp4.h"

#include "buffer/spill.h"

namespace vantle {

namespace {

// A frame's bytes are in memory, or (spilled) in a segment file; a frame with neither
// is an empty sample.
class FrameSamples final : public Mp4SampleSource {
public:
    explicit FrameSamples(std::span<const BufferedFrame> frames) : frames_(frames) {}

    std::size_t sample_count() const override { return frames_.size(); }

    Mp4Sample sample(std::size_t i) const override {
        const BufferedFrame& f = frames_[i];
        Mp4Sample s;
        s.duration_ms = f.duration_ms;
        s.keyframe = f.keyframe;
        // Memory wins when a frame has both bytes and a spill place. Only the other branch sets
        // stored_elsewhere, and read() relies on that: it dereferences the place without a check.
        if (f.data || !f.spill) {
            s.data = f.data;
            s.size = f.data ? f.data->size() : 0;
        } else {
            s.size = f.spill->length;
            s.stored_elsewhere = true;
        }
        return s;
    }

    Status read(std::size_t i, Bytes& out) override { return spill_read_range(cache_, *frames_[i].spill, out); }

    std::optional<Mp4FileRun> file_run(std::size_t i) override {
        const auto run = spill_file_run(cache_, frames_.subspan(i));
        if (!run) return std::nullopt;
        return Mp4FileRun{run->fd, run->offset, run->length, run->frames};
    }

private:
    std::span<const BufferedFrame> frames_;
    SpillReadCache cache_;
};

}  // namespace

WriteStatus mp4_stream_faststart(std::span<const BufferedFrame> frames, const Mp4VideoTrack& track, int fd) {
    FrameSamples samples(frames);
    // Resolves to the overload that takes a sample source, so this is no recursion.
    return mp4_stream_faststart(samples, track, fd);
}

WriteStatus mp4_write_frames(std::span<const BufferedFrame> frames, const Bytes& sps, const Bytes& pps,
                             std::uint32_t fps, std::uint16_t width, std::uint16_t height,
                             const std::filesystem::path& out) {
    FrameSamples samples(frames);
    return mp4_write_samples(samples, Mp4VideoTrack{sps, pps, fps, width, height}, out);
}

}  // namespace vantle
