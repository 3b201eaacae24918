// The clip list: the walk over the output folders, one `ClipRecord` per clip (times,
// size, duration from the MP4 header, game, flags from the sidecars beside it), newest
// first, and the moment list of streamer mode.
//
// The UI asks for the list often and folders can hold thousands of clips, so nothing
// is read twice for an unchanged file: MP4 headers are cached by path, size and
// modification time, and the sidecars the list reads (game, inputs, share, auto,
// moment) by path and file identity. Whole records, with their reply text, are cached
// by path and clip identity too, so a listing of unchanged clips only walks the folders
// and stats the files. The caches are process-wide, behind their own mutexes, and
// emptied whole when they reach 50,000 entries.
#pragma once

#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "library/moment_file.h"
#include "settings/record.h"
#include "util/time_text.h"

namespace vantle {

namespace fs = std::filesystem;

struct ClipRecord {
    // The file as found by the walk, as bytes (not written to JSON; `path` is its
    // text with invalid UTF-8 replaced).
    std::string file;
    std::string id;
    std::string filename;
    std::string path;
    std::uint32_t duration_seconds = 0;
    std::uint64_t size_bytes = 0;
    std::string created_at;
    std::optional<std::string> game;
    bool has_inputs = false;
    bool has_cam = false;
    bool has_moment = false;
    std::optional<std::string> auto_label;
    bool starred = false;
    bool shared = false;
    std::optional<std::string> share_id;
    bool guest_link = false;
    std::optional<std::string> share_visibility;
    // The instant behind `created_at`, for ordering (not written to JSON).
    std::int64_t created_sec = 0;
    std::uint32_t created_nsec = 0;
};

// The record's JSON object: `game` always (null when none); `auto_label`, `share_id`,
// `share_visibility` only when known; `guest_link` only when true.
json::Json clip_record_json(const ClipRecord& r);

// Walks each folder that exists, in order (the folder itself and two levels of
// subfolders), and sorts all records newest first (stable: equal times keep the walk
// order). The order is that of the creation instants, not of the `created_at` texts:
// those compare wrongly when their fractions differ in length or their offsets differ.
std::vector<ClipRecord> scan_clip_folders(const std::vector<fs::path>& folders, ClipDateFormat order);
// One folder, appending in listing order without sorting. `depth` 0 for an output
// folder.
void scan_clip_folder(const fs::path& folder, int depth, std::vector<ClipRecord>& out,
                      ClipDateFormat order);

// A clip file name of the daemon's pattern: "<game> <date> - <time>" with an optional
// " (N)" copy counter; the game "Vantle" or "Screen" means none.
struct ClipNameParts {
    std::string date;
    std::string time;
    std::optional<std::string> game;
};
std::optional<ClipNameParts> parse_clip_name(std::string_view stem, ClipDateFormat order);

// What the list takes from an MP4 header.
struct Mp4Probe {
    std::optional<double> duration;   // seconds with whole milliseconds; > 0
    std::optional<std::string> game;  // the "vantle_game:" tag
};
struct FileTime {
    std::int64_t sec = 0;
    std::uint32_t nsec = 0;
    friend bool operator==(const FileTime&, const FileTime&) = default;
};
// The header facts of a clip, from the cache when its size and modification time are
// unchanged; a header that cannot be read is cached as empty facts too.
Mp4Probe probe_mp4(const fs::path& clip, std::uint64_t size, std::optional<FileTime> mtime);

// `<stem>.<suffix>` exists beside the clip (links followed, any kind of file); false
// when the stem is not valid text.
bool sidecar_exists(const fs::path& clip, std::string_view suffix);

// The strftime pattern of the date and time in clip and screenshot names for a date
// order ("%Y.%m.%d - %H.%M.%S" for ymd), and that text for a local time, e.g.
// "2026.12.12 - 17.04.05".
const char* clip_date_pattern(ClipDateFormat order);
std::string clip_date_time_text(ClipDateFormat order, const std::tm& local);


// A file's creation time from its statx record: birth, else modification, else now.
struct CreatedTime {
    std::int64_t sec = 0;
    std::uint32_t nsec = 0;
};
CreatedTime created_time_of(const struct statx& sx);

// `list_clips`: the array of record objects of the folders.
json::Json list_clips_json(const std::vector<fs::path>& folders, ClipDateFormat order);
// The same array as compact JSON text (keys sorted, the bytes the channel would write
// for `list_clips_json`), rendered straight from the records: for thousands of clips
// this costs a fraction of building and then writing a value tree.
std::string list_clips_text(const std::vector<fs::path>& folders, ClipDateFormat order);
void append_clip_record_text(const ClipRecord& r, std::string& out);
// `list_moments`: the clips of `clip_folder` that carry a moment record, filtered by
// session when one is given (empty text: no filter), highest score first, then latest.
json::Json list_moments_json(const fs::path& clip_folder, ClipDateFormat order,
                             const std::optional<std::string>& session);

// Drops what the caches hold for one clip and its sidecars (after the daemon itself
// rewrote one of them, so even a file system with coarse time stamps shows the change).
void forget_cached_clip(const fs::path& clip);

namespace clip_list_testing {
// Reads of MP4 headers / of sidecar contents since the last reset.
std::uint64_t header_reads();
std::uint64_t sidecar_reads();
std::size_t probe_cache_size();
// Empties both caches and the counters.
void reset();
}  // namespace clip_list_testing

}  // namespace vantle
