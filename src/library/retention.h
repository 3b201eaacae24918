// Retention: keeps the clip folder within the user's age limit (`retention_days`) and
// disk budget (`max_disk_usage_gb`), sparing starred and shared clips, and tidies it.
// A pass expires old recycle-bin entries, then moves the picked clips into the clip
// folder's bin (or deletes them for good when `recycle_days` is 0) and tells the UI with
// `clip-deleted` (no undo token).
//
// Only the daemon's own MP4 files count as clips here: one with a sidecar of the save,
// or with the "vantle_game:" description the save writes. Every walk reads each folder
// once and answers the sidecar tests from that listing.
//
// Threads: the retention thread runs a pass 30 s after start and then 6 hours after the
// end of each pass; a settings save that tightens the limits runs one pass on a thread
// of its own. The state lock is held only to copy the settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/state.h"
#include "json/reader.h"
#include "platform/clock.h"
#include "settings/record.h"

namespace vantle {

namespace fs = std::filesystem;

struct RetentionCandidate {
    fs::path path;
    // Modification time, seconds and nanoseconds since 1970.
    std::int64_t time_sec = 0;
    std::uint32_t time_nsec = 0;
    // The MP4 plus its camera recording.
    std::uint64_t size_bytes = 0;
    // Starred or shared.
    bool is_protected = false;
};

struct RetentionPick {
    fs::path path;
    std::string reason;  // "age" or "disk budget"
    std::uint64_t size_bytes = 0;
};

struct RetentionSelection {
    std::vector<RetentionPick> picks;  // age picks, then budget picks, each oldest first
    std::uint64_t still_over = 0;      // bytes still over the budget
};

// The clips of the folder and of two levels of subfolders.
std::vector<RetentionCandidate> collect_retention_candidates(const fs::path& folder);
// `days` and `budget_gb` unset or 0 turn their rule off.
RetentionSelection select_for_retention(std::vector<RetentionCandidate> candidates, std::optional<std::uint32_t> days,
                                        std::optional<std::uint32_t> budget_gb, std::int64_t now_seconds);
// Sidecars whose clip is gone and temporary files of the save, at least an hour old.
std::vector<fs::path> sweep_orphans(const fs::path& folder, std::int64_t now_seconds);

// One pass on the settings in force.
void run_retention(EventSink& sink, const StateHandle& state);

// What the retention thread hands the replay buffer's spill folder
// (`<clip folder>/.vantle-buffer`) to before each pass: the buffer lives above the
// library, so start-up passes its prune in.
using BufferFolderPrune = std::function<void(const fs::path& buffer_folder)>;
// The tidying before a periodic pass: the spill folder, then the orphans.
void retention_tidy(const fs::path& clip_folder, std::int64_t now_seconds, const BufferFolderPrune& prune_buffer);
// The retention thread's body.
[[noreturn]] void retention_loop(SinkHandle sink, StateHandle state, const platform::Clock& clock,
                                 BufferFolderPrune prune_buffer);

// `retention_preview`: what a pass with these limits would take from the clip folder.
json::Json retention_preview_json(const fs::path& clip_folder, std::uint32_t recycle_days,
                                  std::optional<std::uint32_t> days, std::optional<std::uint32_t> budget_gb,
                                  std::int64_t now_seconds);

}  // namespace vantle
