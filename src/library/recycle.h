// The recycle bin: one per folder that receives deleted files (a recycle root), the
// hidden folder `.vantle-recycle` directly inside it. Every deleted item is one entry
// folder `<seconds>-<pid>-<n>` holding the note `recycled.json` and the moved files
// under their own names. User deletes stay 30 days; what retention moved stays as long
// as the setting `recycle_days` says.
//
// The bin keeps nothing in memory: every operation reads the folders afresh. Entry
// names never clash: the counter is process-wide, and an entry folder is made with a
// plain mkdir that moves on to the next number when the name is taken.
//
// Also here: the remembered roots (`recycle-roots.json` in the configuration folder)
// and the cleanup log (`logs/cleanup.log`), the dated record of everything the bin,
// the trash and retention removed or moved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "json/reader.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle {

namespace fs = std::filesystem;

inline constexpr std::string_view kRecycleDirName = ".vantle-recycle";
inline constexpr std::string_view kRecycleNoteName = "recycled.json";
// How long the bin keeps what the user deleted.
inline constexpr std::uint32_t kUserDeleteKeepDays = 30;
inline constexpr std::uint64_t kUserDeleteKeepSeconds = 2'592'000;
// The cleanup log moves to `cleanup.prev.log` once it is larger than this.
inline constexpr std::uint64_t kCleanupLogRotateAbove = 1'048'576;
inline constexpr std::size_t kRememberedRootsMax = 32;

// The note of one entry, `recycled.json`.
struct Meta {
    // The main file's full path before the delete (invalid UTF-8 replaced).
    std::string original;
    std::uint64_t deleted_at = 0;
    std::uint64_t size_bytes = 0;
    // The user deleted it (false: retention moved it).
    bool by_user = false;
    friend bool operator==(const Meta&, const Meta&) = default;
};

// One entry as listed.
struct RecycleEntry {
    std::string id;
    std::string name;
    std::string original;
    std::string root;
    std::string kind;  // "clip" or "screenshot"
    std::uint64_t deleted_at = 0;
    std::uint64_t size_bytes = 0;
    bool by_user = false;
};

// (former path, current path): the former path names the file in the entry (and, for
// the main file, the note's `original`); the current path is where the file is now.
using FileMove = std::pair<fs::path, fs::path>;

// ---- Files -----------------------------------------------------------------------

// Moves one file. A rename, or across file systems a copy that is flushed to disk
// before the source is unlinked. The error is the system's text.
Status move_file(const fs::path& from, const fs::path& to);
// Copies a file (not through a link) to a path that must not exist yet, with the
// source's permission bits and times; with `sync` the copy is on the disk before this
// returns. A failed copy leaves nothing at `to`. The error is the system's text.
Status copy_to_new_file(const fs::path& from, const fs::path& to, bool sync);

// Makes a new folder `<parent>/<next_name()>` (parents as needed), asking for the next
// name while the name is taken, so a leftover folder is never reused or merged with.
// Answers the folder's name; the error is the system's text.
Result<std::string> make_fresh_folder(const fs::path& parent, const std::function<std::string()>& next_name);

// ---- Entries ---------------------------------------------------------------------

// 1 to 64 characters, each an ASCII digit or `-`.
bool is_recycle_entry_id(std::string_view name);
// "screenshot" for a name ending in png, jpg, jpeg, webp or bmp (ASCII case ignored),
// else "clip".
std::string recycle_kind(const fs::path& path);

// The note's text: compact, keys in the fixed order.
std::string recycle_meta_text(const Meta& meta);
// The object form (keys in any order, others skipped) or the array form.
std::optional<Meta> parse_recycle_meta(std::string_view text);
std::optional<Meta> read_recycle_meta(const fs::path& entry);

// Takes a group of files into a new entry of the root's bin (the first file is the main
// one) and remembers the root. Messages: "nothing to take in", "create bin entry: {}",
// "write bin note: {}", "move {}: {}" (the entry is removed again on the last two).
// Moves of the further files are best effort.
Result<fs::path> recycle_files(const fs::path& root, const std::vector<FileMove>& files);
// The same with the note's `by_user` chosen, and without remembering the root.
Result<fs::path> take_into_bin(const fs::path& root, const std::vector<FileMove>& files, bool by_user);

// ---- Roots -----------------------------------------------------------------------

// The output folders, then the trimmed `screenshot_dir` when it is not empty.
std::vector<fs::path> recycle_roots(const Settings& settings);
// `recycle-roots.json` in the configuration folder: oldest first, at most 32. Writes go
// through one mutex and an atomic file; errors are ignored.
void remember_recycle_root(const fs::path& root);
std::vector<fs::path> load_remembered_roots();
void save_remembered_roots(const std::vector<fs::path>& roots);
// The same on a given file.
void remember_recycle_root_in(const fs::path& file, const fs::path& root);
std::vector<fs::path> load_remembered_roots_from(const fs::path& file);
// The configured roots, then the remembered ones, each folder once (by its canonical
// path, else its text: two folders whose names differ in letter case are two bins).
std::vector<fs::path> all_recycle_roots(const Settings& settings);

// ---- Listing and expiry ----------------------------------------------------------

// Newest first; equal times by id. Empty when the bin cannot be read.
std::vector<RecycleEntry> list_recycle_entries(const fs::path& root);
// Removes entries at least their age limit old (30 days for user deletes, else
// `keep_seconds`) and note-less entry folders an hour old, then the bin folder when it
// is empty. Answers the number removed.
std::size_t prune_bin(const fs::path& root, std::uint64_t keep_seconds, std::uint64_t now_seconds);

// Seconds since 1970 by the daemon's clock (0 before 1970).
std::uint64_t wall_seconds_now();

// ---- Cleanup log and star --------------------------------------------------------

// "<local time> <text>" on a line of `<config>/logs/cleanup.log`; never fails.
void append_cleanup_log(std::string_view text);
void append_cleanup_log_in(const fs::path& logs_dir, std::string_view text);
// An empty `<stem>.star` beside `path` unless a regular file of that name exists;
// errors ignored.
void write_star_marker(const fs::path& path);

// ---- Commands --------------------------------------------------------------------

json::Json recycle_entry_json(const RecycleEntry& e);
// `list_recycled`: the entries of all roots, newest first.
json::Json list_recycled_json(const Settings& settings);
// `empty_recycled`: every entry of every root; the number of folders removed.
std::size_t empty_recycled(const Settings& settings);
// `restore_recycled`: puts an entry back and emits `clip-restored` or
// `screenshot-restored` with the path.
Status restore_recycled(const Settings& settings, std::string_view id, EventSink& sink);
Status restore_recycled_in(const std::vector<fs::path>& roots, std::string_view id, EventSink& sink);

}  // namespace vantle
