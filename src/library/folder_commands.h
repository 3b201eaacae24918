// Commands on the clip folder as a whole: moving the daemon's own loose clips into one
// folder per game, storage figures, and the cloud-sync note on a folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "settings/record.h"

namespace vantle {

struct ReorganizeResult {
    std::vector<std::string> collided;  // file names not moved: the target exists
    std::vector<std::string> failed;    // "<file name>: <error>"
    std::vector<std::pair<std::string, std::string>> paths;  // (from, to), move order
    std::uint32_t moved = 0;
    std::uint32_t already = 0;
    std::uint32_t left_alone = 0;
};

// Moves each of the daemon's own clips of `clip_folder` (and two levels below, except
// under "Auto-clips") to `Clips/<game>` (or `Clips` without a game), with its sidecars.
// A clip is the daemon's own when its name (without a trim suffix) follows the clip
// name pattern in any date order, or one of its sidecars jpg, share.json, inputs.json,
// audio.json, cam.json, moment.json, auto.json, marks.json, captions.json is a regular
// file. A target folder that already holds a clip of the same stem (in any letter case
// of ".mp4") is a collision: moving would mix the two clips' sidecars.
ReorganizeResult reorganize_clip_folder(const std::filesystem::path& clip_folder, ClipDateFormat order);
json::Json reorganize_result_json(const ReorganizeResult& r);

struct StorageStats {
    std::uint64_t clip_count = 0;
    std::uint64_t used_bytes = 0;
    std::optional<std::uint64_t> free_bytes;
};
StorageStats clip_storage_stats(const std::filesystem::path& clip_folder, ClipDateFormat order);
json::Json storage_stats_json(const StorageStats& s);

struct FolderNote {
    std::optional<std::string> cloud;  // "OneDrive", "Google Drive", "iCloud Drive", "Dropbox"
    bool missing = false;              // the folder could not be created
};
// Creates the folder (with its parents) and tells whether it lies in a cloud-synced
// folder: under a OneDrive folder named by `OneDrive`, `OneDriveConsumer` or
// `OneDriveCommercial`, or below a component named like a sync folder.
FolderNote detect_cloud_folder(const std::filesystem::path& folder);
json::Json folder_note_json(const FolderNote& n);

}  // namespace vantle
