// Trimming a clip in place: the trimmed copy replaces the clip, and the untrimmed clip
// with the sidecars the trim changes goes into one entry of the recycle bin, from
// which it can be restored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "core/state.h"
#include "editing/export_request.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle::editing {

// The trimmed clip's new stem from `new_title`: none when the title is missing, blank,
// cleans to nothing or to the current stem; "A clip named '{}.mp4' already exists."
// when the folder holds an entry of that name.
Result<std::optional<std::string>> overwrite_new_name(const std::filesystem::path& folder, std::string_view stem,
                                                      const std::optional<std::string>& new_title);

// Seconds as whole milliseconds, to the nearest (halves away from zero); 0 below zero.
std::uint64_t whole_ms_rounded(double seconds);

// The name the untrimmed clip keeps in the bin: "<stem> (original).mp4", else
// "<stem> (original N).mp4" for the first free N in 2 … 999, else the first name.
std::filesystem::path undo_name(const std::filesystem::path& folder, std::string_view stem);

// Keeps the untrimmed clip (a second name for its bytes, not a copy, where the file
// system allows) and copies of its captions, marks, inputs and camera files in a new
// entry of `root`'s recycle bin, recorded under the undo name. Answers the entry's
// folder name; leaves no temporary file behind either way.
Result<std::string> keep_original_for_undo(const std::filesystem::path& root, const std::filesystem::path& clip);

// Deletes `<stem>.captions.json` (logged when there was one).
void drop_captions_after_trim(const std::filesystem::path& clip);

// The `overwrite_with_trim` request as the command thread reads it: the range (both
// numbers required: "overwrite needs start_seconds and end_seconds"), the clip, the
// new title, the overlay sequence, bookmarks, volumes and brand choices. Crop, cuts,
// speed and the other export edits are never read.
Result<ExportRequest> read_overwrite_request(const json::Json& request);

// The whole in-place trim: export the kept range next to the clip, re-cut the camera,
// keep the original in the bin, replace the clip, bring its sidecars in line and give
// it the new name. Emits `clip-overwritten` and answers the clip's final path.
Result<std::string> overwrite_with_trim_task(const ExportRequest& request, const StateHandle& state,
                                             const SinkHandle& sink);

}  // namespace vantle::editing
