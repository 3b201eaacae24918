// The screenshot gallery: where pictures and their thumbnails live, the list the UI
// shows, and delete (through the undoable trash) and rename. A screenshot is a PNG or
// JPEG picture in the screenshot folder, or in a "screenshots" folder of the clip
// folder; each may have a thumbnail in the user's cache folder, in <folder>/.thumbs
// and beside it as <stem>.thumb.jpg, and all three move and go together.
//
// Threads: the list runs on a command worker; delete and rename on the quick
// dispatcher. None of them holds the state lock while touching files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "json/reader.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle {

namespace fs = std::filesystem;

// The entry names of a folder in listing order (no "." or ".."); empty, and `listed`
// false, when it cannot be read. The import walk lists its folders with it too.
std::vector<std::string> folder_entry_names(const fs::path& folder, bool* listed = nullptr);

// <cache base>/vantle/screenshot-thumbs: <root>/cache under a test-recorder root, else
// the user's cache folder, else the temporary folder.
fs::path screenshot_thumb_cache_dir();
// The cache thumbnail of a picture: SipHash-1-3 (zero keys) of the lower-cased path
// text followed by 0xFF, as 16 hex digits, ".jpg".
fs::path screenshot_thumb_cache_path(const fs::path& picture);
std::string screenshot_thumb_cache_name(std::string_view picture_text);

// Where screenshot names find the known games' file-name map (file-name-safe form of a
// game name -> the name): game detection owns the map and installs its accessor at
// start-up; until then no known name is recognised. The map is built on its first use.
using KnownNameFileMap = std::unordered_map<std::string, std::string>;
void set_known_name_file_map(const KnownNameFileMap& (*map)());

// The game a screenshot's stem names ("<game> <date> - <time>[ (n)]"), or none: a custom
// game whose file-name-safe name is the candidate, else the known game the map gives for
// it, else the candidate itself.
std::optional<std::string> screenshot_game_of_stem(std::string_view stem,
                                                   const std::vector<std::string>& custom_names);

struct ScreenshotRecord {
    std::string path;
    std::string filename;
    std::optional<std::string> thumb_path;
    std::uint64_t size_bytes = 0;
    std::int64_t created_sec = 0;
    std::uint32_t created_nsec = 0;
    std::string format;
    std::optional<std::string> game;
};
json::Json screenshot_record_json(const ScreenshotRecord& r);

// The records of the pictures below the clip folder (its "screenshots" folders, one
// level down too) or, when given, of the screenshot folder and its direct subfolders;
// newest file time first, scan order among equal times.
std::vector<ScreenshotRecord> list_screenshot_records(const fs::path& clip_folder,
                                                      const std::optional<fs::path>& screenshot_folder,
                                                      const std::vector<std::string>& custom_names);

// The canonical path of a picture the UI picked, when it is a PNG or JPEG file inside
// the clip folder or the screenshot folder.
Result<std::string> resolve_selected_screenshot(const Settings& settings, std::string_view path);

// Moves the picture to the trash, drops its thumbnails and emits `screenshot-deleted`.
Status handle_delete_screenshot(const Settings& settings, std::string_view path, EventSink& sink);
// Renames the picture (extension kept) and its thumbnails; answers the new path.
Result<std::string> handle_rename_screenshot(const Settings& settings, std::string_view path,
                                             std::string_view new_title);

}  // namespace vantle
