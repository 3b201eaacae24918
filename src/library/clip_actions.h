// The quick commands that act on one clip (or a list of clips) chosen in the UI. Each
// takes the caller's private copy of the settings and passes every clip path through
// `resolve_selected_clip` first; a refusal is the command's error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "library/cam_meta.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle {

// A line for standard error (tests give their own).
using LineSink = std::function<void(std::string_view line)>;

// Creates (on) or removes (off) `<stem>.star`. "Couldn't star the clip: {error}",
// "Couldn't remove the star: {error}".
Status handle_set_clip_starred(const Settings& settings, std::string_view path, bool on);

// Writes (or, without a game, clears) the game sidecar of each clip. Every failure,
// a refused path included, counts in `failed` and writes
// "[vantle/clips] set game failed: {message}".
struct SetGameCounts {
    std::uint32_t set = 0;
    std::uint32_t failed = 0;
};
SetGameCounts set_game_on_clips(const Settings& settings, const std::vector<std::string>& paths,
                                const std::optional<std::string>& game, const LineSink& warn);

// Sets `reviewed` in `<stem>.moment.json`, keeping every other key; answers the moment.
// "This clip is not a moment.", "unreadable moment file: {reason}", "unreadable moment
// file".
Result<json::Json> handle_set_moment_reviewed(const Settings& settings, std::string_view path,
                                              bool reviewed);

// The camera record for the UI, or null when the clip has no usable camera.
Result<json::Json> handle_get_clip_cam(const Settings& settings, std::string_view path);

// Stores the normalised placement in the camera record; answers it.
// "This clip has no camera." or the file system's text.
Result<json::Json> handle_set_cam_placement(const Settings& settings, std::string_view path,
                                            const CamPlacement& placement);

// The technical facts of a clip file: "unreadable MP4" when its boxes cannot be read.
struct ClipProbe {
    double duration = 0.0;
    std::optional<std::string> resolution;
    std::optional<std::uint32_t> fps;
    std::vector<std::string> track_labels;
    std::vector<double> marks;
};
Result<ClipProbe> probe_clip_file(const std::filesystem::path& clip);
// {duration, resolution, fps, tracks: [{index, label}], marks}
json::Json clip_probe_json(const ClipProbe& p);

// The clip's input overlay record as it is stored (any JSON value), or null when the
// clip has none. "unreadable overlay sidecar: {reason}" for text that is not JSON.
Result<json::Json> handle_get_clip_inputs(const Settings& settings, std::string_view path);

// The movie duration in seconds. "Could not read duration" when there is none.
Result<double> handle_get_clip_duration(const Settings& settings, std::string_view path);

}  // namespace vantle
