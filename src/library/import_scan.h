// Recordings of other game recorders: where each recorder keeps them, the walk that
// finds them (depth, skipped folders, file kinds, each recorder's name rule), the
// import key of a found file and `imports.json`, which holds the keys of every file
// already imported so that none is imported twice. The scan commands report what could
// be imported without changing anything; the import job uses the same walk and keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/args.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

namespace fs = std::filesystem;

std::string_view import_source_label(ImportSource source);

struct ImportFile {
    fs::path path;
    std::string root;
    std::int64_t time_sec = 0;  // the earlier of creation and modification
    std::uint64_t size = 0;
    ImportSource source = ImportSource::Folder;
};

using ImportNameRule = bool (*)(std::string_view stem);
bool accept_any_name(std::string_view stem);
bool is_shadowplay_name(std::string_view stem);
bool is_obs_name(std::string_view stem);
bool is_steam_session_name(std::string_view stem);
bool is_discord_name(std::string_view stem);
bool is_gsr_name(std::string_view stem);
// Where "YYYY-MM-DD" or "YYYY.MM.DD" starts (not right after a digit), or none.
std::optional<std::size_t> find_name_date(std::string_view text);
bool path_ends_with_nvidia(const fs::path& path);
bool is_within_folder(const fs::path& path, const fs::path& folder);

struct ImportWalkPlan {
    int max_depth = 3;
    ImportNameRule rule = accept_any_name;
};
ImportWalkPlan import_walk_plan(ImportSource source, const fs::path& folder);

// Appends the files below `folder` (entered up to `max_depth` levels) that count.
void walk_import_folder(const fs::path& root, const fs::path& folder, int depth, int max_depth,
                        ImportNameRule rule, const fs::path& clip_folder, ImportSource source,
                        std::vector<ImportFile>& out);

// "<lower-cased path>|<size>|<seconds>".
std::string import_key(const ImportFile& file);

struct ImportedKeys {
    std::optional<fs::path> path;
    std::set<std::string> keys;
};
std::optional<fs::path> imports_file_path();
ImportedKeys load_imported_keys(const std::optional<fs::path>& path);
void save_imported_keys(const ImportedKeys& keys);

// The default folders of every source, in scan order; empty without a home folder.
std::vector<std::pair<ImportSource, fs::path>> default_import_dirs();

struct ImportSourceScan {
    ImportSource source = ImportSource::Folder;
    std::string dir;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t already = 0;
};
json::Json import_scan_json(const ImportSourceScan& scan);
std::optional<ImportSourceScan> scan_import_folder(ImportSource source, const fs::path& folder,
                                                   const fs::path& clip_folder, const ImportedKeys& keys);

// The scan commands' answer: one folder (`dir`) as the "folder" source, or every
// default folder with the clip folder's free space.
Result<json::Json> import_scan_result(const std::optional<std::string>& dir, const fs::path& clip_folder);

}  // namespace vantle
