// Reading a "session.journal" back into the stream it describes, and deciding which of
// its frames can still be played from the segment files.
//
// A journal may end in the middle of a record (the daemon died while writing it): a
// damaged or incomplete tail ends the reading quietly with `torn` set and everything
// read before it kept. A frame or chunk whose time lies out of any plausible range (a
// thousand years either side of 0) is damage too, so the times read may be added and
// subtracted freely. Only a missing or unreadable header, a wrong magic, an
// unreadable file and an unsupported format are errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buffer/frame.h"

namespace vantle {

// The journal formats this daemon reads (and the one it writes).
inline constexpr std::uint32_t kJournalFormat = 1;

// The first record of a journal: which stream of which session recording it indexes.
struct Header {
    std::uint32_t v = 0;
    std::string stream;                // "video" or "audio"
    std::optional<std::string> track;  // "game", "desktop", "mic"; none for video
    std::string session;               // 16 lower-case hexadecimal digits
    std::uint32_t pid = 0;
    std::string game;
    std::string exe;
    std::uint64_t started_at = 0;  // Unix ms
    std::string app_version;
    std::uint32_t fps = 0;
};

struct FrameIndexEntry {
    std::optional<std::int64_t> source_ms;
    std::int64_t pts_ms = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t offset = 0;
    std::uint32_t segment = 0;
    std::uint32_t length = 0;
    bool keyframe = false;
};

struct ChunkIndexEntry {
    std::int64_t start_ms = 0;
    std::uint64_t offset = 0;
    std::uint32_t segment = 0;
    std::uint32_t length = 0;
};

struct JournalVideo {
    std::uint32_t width = 0, height = 0;
    Bytes sps, pps;
    std::vector<FrameIndexEntry> frames;
};

struct JournalAudio {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::vector<ChunkIndexEntry> chunks;
};

struct JournalContents {
    Header header;
    std::optional<JournalVideo> video;  // once a P record was read
    std::optional<JournalAudio> audio;  // once an A record was read
    bool torn = false;                  // the file did not end after a whole record
};

struct JournalError {
    // The reason; for a newer format: "journal format {} is newer than this version reads".
    std::string text;
    // Set when the journal declares a format newer than `kJournalFormat`.
    std::optional<std::uint32_t> newer_format;
};

// Either the contents or the error.
struct JournalReadResult {
    std::optional<JournalContents> contents;
    JournalError error;
    bool ok() const { return contents.has_value(); }
};

// Reads a journal file through a 1 MiB buffer.
JournalReadResult journal_read(const std::filesystem::path& path);
// The same over bytes in memory.
JournalReadResult journal_read_bytes(std::string_view bytes);
// Reads only as far as the header (contents without any index): the cheap question
// of which session and format a journal belongs to.
JournalReadResult journal_read_header(const std::filesystem::path& path);

// The lengths of the segment files of one session folder, each looked up once.
struct SegmentFileCache {
    explicit SegmentFileCache(std::filesystem::path folder) : folder(std::move(folder)) {}
    std::filesystem::path folder;
    // Segment number -> file length (none: the file cannot be inspected).
    std::map<std::uint32_t, std::optional<std::uint64_t>> lengths;
};
// "00000042.seg": a segment's file name, the number as at least 8 decimal digits.
std::string segment_file_name(std::uint64_t number);

// Whether the segment file holds these bytes: offset + length (saturating) lies within
// the file.
bool segment_holds(SegmentFileCache& cache, std::uint32_t segment, std::uint64_t offset, std::uint32_t length);

// The half-open range [first, end) of the last run of frames whose bytes are all on
// disk (a length above 0 that the segment holds), from its first keyframe on; none
// when there is no such keyframe.
std::optional<std::pair<std::size_t, std::size_t>> journal_playable_range(
    const std::filesystem::path& session_folder, const std::vector<FrameIndexEntry>& frames);

// How long the frames of [first, end) last, saturating: each until the next one's time,
// the last one (and one whose next frame is not later) for its `duration_ms`.
std::uint64_t journal_frames_duration_ms(const std::vector<FrameIndexEntry>& frames, std::size_t first,
                                         std::size_t end);

}  // namespace vantle
