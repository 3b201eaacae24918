// The buffered frames written as an MP4: the frames handed to the MP4 writers, with the
// bytes of spilled frames read back from their segments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "buffer/frame.h"
#include "mp4/writer.h"

namespace vantle {

// The frames in one sequential pass with the index in front of the media data, to a
// descriptor the caller owns (mp4_stream_faststart over the frames).
WriteStatus mp4_stream_faststart(std::span<const BufferedFrame> frames, const Mp4VideoTrack& track, int fd);

// The frames as one MP4 file (mp4_write_samples over the frames).
WriteStatus mp4_write_frames(std::span<const BufferedFrame> frames, const Bytes& sps, const Bytes& pps,
                             std::uint32_t fps, std::uint16_t width, std::uint16_t height,
                             const std::filesystem::path& out);

}  // namespace vantle
