// Where the daemon keeps its own files: the configuration folder, and the test-recorder
// root (`VANTLE_SANDBOX`) that moves everything of the daemon's own under one folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace vantle {

// `VANTLE_SANDBOX` when set, non-empty and absolute; decided on the first call.
const std::optional<std::filesystem::path>& test_recorder_root();

// `<root>/config/vantle` in test-recorder mode, else `$XDG_CONFIG_HOME/vantle`
// (default `<home>/.config/vantle`); "no config dir" when neither is known.
Result<std::filesystem::path> config_dir_path();
// `<configuration folder>/logs`.
Result<std::filesystem::path> logs_dir_path();

// The private per-user folder for fixed-name small files (elevation log, markers):
// `<root>/run` in test-recorder mode, else `$XDG_RUNTIME_DIR/vantle`, else
// `/tmp/vantle-<uid>`; created 0700 and checked to be a real folder (not a link)
// owned by this user.
Result<std::filesystem::path> private_runtime_dir();

// The daemon's cache folder (what it can learn again, kept between runs): `<root>/cache`
// in test-recorder mode, else `<cache>/vantle`; created 0700.
Result<std::filesystem::path> cache_dir();

// Work folder for large temporary files (WAVs, mux and export jobs, preview caches):
// `<root>/cache/work` in test-recorder mode, else `<cache>/vantle/work`; created 0700.
Result<std::filesystem::path> work_dir();
// The editor's preview audio tracks of this run: "preview-cache" in the work folder
// (emptied at start-up).
Result<std::filesystem::path> preview_cache_dir();

// A folder only this user can enter: made 0700, or one that is already there as a
// real folder (not a link) of this user, narrowed to 0700.
Status private_folder(const std::filesystem::path& dir);

// A job's own new folder in the work folder: "<prefix>-<pid>-<ns since the epoch>",
// made 0700, directly in the work folder or in its private subfolder `sub` (for
// example "mux"). A name already taken is never shared: the next nanosecond is tried.
Result<std::filesystem::path> make_work_folder(std::string_view prefix, std::string_view sub = {});

namespace config_dir_testing {
void reset_for_tests();
}

}  // namespace vantle
