// Where clips live and which files belong to a clip.
//
// A clip is `<stem>.mp4` (extension in any ASCII case) that is not a webcam recording
// `<stem>.cam.mp4`. Its sidecars are `<stem>.<suffix>` beside it. Every command that
// acts on one existing clip first passes the path it was given through
// `resolve_selected_clip`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/record.h"
#include "util/result.h"

namespace vantle {

namespace fs = std::filesystem;

// ---- Names ----------------------------------------------------------------------

// The last component when it is a normal name (not empty, ".", ".."), else none.
std::optional<std::string> file_name_of(const fs::path& path);
// The text after the last dot of a file name; none without a dot, when the only dot
// is the first character, or for "..". May be empty ("x." has the extension "").
std::optional<std::string_view> name_extension(std::string_view name);
// The name without its last extension (the whole name when it has none).
std::string_view name_stem(std::string_view name);
// The extension is valid text, three characters, "mp4" ignoring ASCII case.
bool is_mp4_name(std::string_view name);
bool has_mp4_extension(const fs::path& path);
// `x.cam.mp4` in any mix of letter case (the stem's lower-case form is longer than
// three bytes and ends in ".cam").
bool is_camera_sidecar(const fs::path& path);
// The same test on a file name.
bool is_camera_name(std::string_view name);
// A clip by name: an MP4 that is not a webcam recording.
bool is_clip_name(std::string_view name);

// The stem without a trailing " (trim)" or " (trim N)" (one suffix only).
std::string_view strip_trim_suffix(std::string_view stem);

// `<stem>.<suffix>` beside the clip: the last extension replaced.
fs::path sidecar_path(const fs::path& clip, std::string_view suffix);
// The twelve sidecars that travel with a clip when it is deleted, trashed or recycled,
// in this order: jpg, inputs.json, share.json, cam.mp4, cam.json, captions.json,
// moment.json, auto.json, marks.json, star, vantle-game, audio.json (the last one left
// out when the stem is not valid text or the path has no folder).
std::vector<fs::path> clip_sidecar_paths(const fs::path& clip);

// The names of the clips of `stem` in `folder`: `<stem>.mp4` in every letter case of
// the extension that exists there (`Clip.MP4` and `Clip.mp4` are two files on a
// case-sensitive file system, and both own the sidecars of the stem `Clip`).
std::vector<std::string> clip_names_for_stem(const fs::path& folder, std::string_view stem);

// `\\?\C:\...` without its `\\?\`; any other text unchanged.
std::string strip_verbatim_prefix(std::string_view path);

// ---- Folders --------------------------------------------------------------------

// `output_dir` as stored when it is not empty; else `<root>/videos/vantle` under a
// test-recorder root; else `vantle` in the user's videos folder; else `vantle`.
fs::path clip_folder_or_default(const Settings& settings);
// The trimmed `low_disk_folder`, when it is set and neither equal to, inside, nor
// holding the clip folder (compared by whole components, ignoring letter case).
std::optional<fs::path> secondary_output_folder(const Settings& settings);
// The clip folder, then the spare folder when usable.
std::vector<fs::path> output_folders(const Settings& settings);

// Component-wise: `inner` lies strictly inside `outer`. Empty and "." components are
// ignored, so a trailing slash does not matter.
bool path_is_inside(const fs::path& inner, const fs::path& outer);
// Inside or equal.
bool path_is_within(const fs::path& inner, const fs::path& outer);

// The ancestor of `path` (its parent first, then upwards; never the path itself) that
// is one of `folders`, spelled as in `path`; none when no folder holds it. Folders are
// tried in their order, so with nested folders the first one listed that holds the path
// wins. A folder matches by its text or by its canonical form, compared with `/` and
// `\` alike, trailing separators dropped and letter case ignored.
std::optional<fs::path> path_is_under_any(const fs::path& path, const std::vector<fs::path>& folders);

// ---- The clip path gate ---------------------------------------------------------

// The canonical path of an existing clip inside one of the output folders, or one of
// these refusals, first failing test first:
//   "The selected clip no longer exists."            nothing there (links followed)
//   "The selected clip path is not a file."           a folder or other non-file
//   the system's error text                           the path cannot be resolved
//   "Only MP4 clips can be trimmed right now."        not an .mp4 (any case)
//   "That is a webcam recording, not a clip."         x.cam.mp4
//   "The selected clip is outside Vantle's output folder."  also for a file inside
//       the folders the daemon keeps below an output folder (`.vantle-trash`,
//       `.vantle-recycle`, `.vantle-buffer`): a staged, binned or spilled file is
//       never a clip a command may rename or delete behind the undo
//   "The selected clip path contains invalid characters."  a `"`, or not UTF-8
// Symbolic links are resolved before the name and the folder are looked at, and both
// the name given and the resolved name must pass, so no link leads out of the output
// folders or turns another file into a clip.
Result<std::string> resolve_selected_clip(const Settings& settings, std::string_view path);
Result<std::string> resolve_selected_clip_in(const std::vector<fs::path>& folders,
                                             std::string_view path);

// ---- The game sidecar `<stem>.vantle-game` ---------------------------------------

// The sanitised name; none when the file is missing, unreadable, not UTF-8 or empty.
std::optional<std::string> read_clip_game_sidecar(const fs::path& clip);
// Removes the sidecar (not found is fine), then writes the sanitised name when one is
// given and something is left of it. The error is the system's text.
Status write_clip_game_sidecar(const fs::path& clip, const std::optional<std::string>& game);
// Gives a file made from a clip (an export, a trimmed copy) the clip's game; failures
// are ignored.
void copy_clip_game_sidecar(const fs::path& source_clip, const fs::path& new_file);

// Writes a small file beside a clip: created or truncated, never through a symbolic
// link. The error is the system's text.
Status write_sidecar_file(const fs::path& path, std::string_view bytes);

}  // namespace vantle
