// Renaming a clip: the MP4 and every sidecar move to the new stem together.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "settings/record.h"
#include "util/result.h"

namespace vantle {

// The sidecars that follow a renamed clip, in this order.
inline constexpr std::string_view kRenameSuffixes[] = {
    "jpg",  "share.json", "audio.json", "inputs.json", "cam.mp4",     "cam.json",
    "moment.json", "captions.json", "star", "auto.json", "vantle-game", "marks.json"};

// Renames `clip` (in `folder`, stem `old_stem`) to `<folder>/<new_name>.mp4` and moves
// each present `<old_stem>.<suffix>` to `<new_name>.<suffix>`, deleting a stale
// `<new_name>.<suffix>` whose old counterpart is missing. Answers the new path (the
// clip itself when the target is the clip).
//
// A target that exists is refused with "A clip named '{new_name}.mp4' already exists."
// unless it is the clip file itself (same device and inode) reached through a name
// that differs only in letter case, as on a case-insensitive file system. A clip of the
// new stem with the extension in another letter case (`Best.MP4`) counts as existing.
// The rename of the MP4 never replaces a file that appeared meanwhile. Its failure is
// "rename clip: {error}" and nothing has changed; sidecar failures are ignored.
Result<std::filesystem::path> rename_clip_group(const std::filesystem::path& clip,
                                                std::string_view old_stem, std::string_view new_name,
                                                const std::filesystem::path& folder);

// Puts `source` in the place of `target`: a rename, else (the target cannot be
// replaced) delete the target and rename again. When that fails too, the new file is
// kept under the first free "<target stem> (recovered).mp4" / "(recovered N).mp4"
// (N = 2 … 999) beside the target, and the error says where it is:
//   "couldn't replace the original clip, but your trimmed copy was saved as '{name}'"
//   "couldn't replace the original clip; your trimmed copy remains at '{source}'"
// When the target cannot even be deleted, the error is the first rename's text and
// nothing has changed.
Status replace_file_keeping_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// A second name for the file's bytes without copying them where the file system
// allows: a hard link, else a clone (FICLONE), else an in-kernel copy
// (copy_file_range). `to` must not exist. The error is the system's text.
Status link_or_clone_file(const std::filesystem::path& from, const std::filesystem::path& to);

// `rename_clip`: the gate, then the sanitised, trimmed title as the new stem. Answers
// the new path text (the clip's own path when the name did not change).
// "Clip has no parent directory.", "Clip has no filename.", "That name can't be used
// for a file.", and the refusals of the gate and of `rename_clip_group`.
Result<std::string> handle_rename_clip(const Settings& settings, std::string_view path,
                                       std::string_view new_title);

}  // namespace vantle
