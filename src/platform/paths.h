// Folders of the user's session (XDG on Linux).
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.h"

namespace vantle::platform {

// `HOME` when set and non-empty, else the account database's home folder.
std::optional<std::filesystem::path> home_dir();
// `$XDG_CONFIG_HOME` (absolute) or `<home>/.config`.
std::optional<std::filesystem::path> user_config_dir();
// `$XDG_CACHE_HOME` (absolute) or `<home>/.cache`.
std::optional<std::filesystem::path> user_cache_dir();
// The user's videos folder: `$XDG_VIDEOS_DIR` (absolute) or `<home>/Videos`.
std::optional<std::filesystem::path> user_videos_dir();
// The system temporary folder: `$TMPDIR` when absolute, else /tmp.
std::filesystem::path system_temp_dir();

// `$XDG_RUNTIME_DIR` when set and absolute.
std::optional<std::filesystem::path> user_runtime_dir();

}  // namespace vantle::platform
