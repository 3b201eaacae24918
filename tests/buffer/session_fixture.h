// Spill folders as a daemon that died during a session recording leaves them: real
// journals and segment files written by the journal writer, moved under a dead
// process's id.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "buffer/frame.h"
#include "buffer/journal.h"

namespace vantle::testing {

struct FixtureFrame {
    Bytes data;
    std::int64_t pts_ms = 0;
    std::uint64_t duration_ms = 0;
    std::optional<std::int64_t> source_ms;
    bool keyframe = false;
};

struct FixtureVideo {
    Bytes sps, pps;
    std::uint32_t width = 0, height = 0;
    std::vector<FixtureFrame> frames;
};

// Real H.264 (the ffmpeg test picture) cut into access units; frame i at i * 1000 / fps,
// on the capture clock too.
FixtureVideo h264_video(std::uint32_t seconds, std::uint32_t fps, std::uint32_t gop, std::uint32_t width = 160,
                        std::uint32_t height = 120);

// `count` frames of `duration_ms` each with small well-formed bytes, a keyframe every
// `gop`; the last one lasts `last_duration_ms` when given.
FixtureVideo dummy_video(std::size_t count, std::uint64_t duration_ms, std::size_t gop = 10,
                         std::optional<std::uint64_t> last_duration_ms = std::nullopt);

// A process id that runs no process: a child that ended and was reaped.
std::uint32_t dead_pid();

struct FixtureSession {
    std::uint64_t id = 0xaa;
    std::string game = "Game";
    std::uint64_t started_at_ms = 1700000000000;
    std::uint32_t fps = 30;
};

// "<clip>/.vantle-buffer/<pid>-<counter>".
std::filesystem::path spill_folder(const std::filesystem::path& clip_folder, std::uint32_t pid, std::uint64_t counter);

// Writes a video spill folder with its journal and segments; a new segment starts in
// front of each frame index in `new_segment_before`. Returns the folder.
std::filesystem::path write_video_folder(const std::filesystem::path& clip_folder, std::uint32_t pid,
                                         std::uint64_t counter, const FixtureSession& session,
                                         const FixtureVideo& video,
                                         const std::set<std::size_t>& new_segment_before = {});

struct FixtureChunk {
    std::int64_t start_ms = 0;
    std::vector<std::int16_t> samples;
};
// Writes a sound spill folder (`track`: Game, Desktop or Microphone).
std::filesystem::path write_audio_folder(const std::filesystem::path& clip_folder, std::uint32_t pid,
                                         std::uint64_t counter, const FixtureSession& session, JournalStream track,
                                         std::uint32_t rate, std::uint16_t channels,
                                         const std::vector<FixtureChunk>& chunks);

// A tone of `ms` milliseconds.
std::vector<std::int16_t> tone(std::uint32_t rate, std::uint16_t channels, std::uint64_t ms);

}  // namespace vantle::testing
