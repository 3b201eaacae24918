// Folders of the user's session (XDG on Linux).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace vantle::platform {

// `HOME` when set and non-empty, else the account database's home folder.
std::optional<std::filesystem::path> home_dir();
// `$XDG_CONFIG_HOME` (absolute) or `<home>/.config`.
std::optional<std::filesystem::path> user_config_dir();
// `$XDG_DATA_HOME` (absolute) or `<home>/.local/share`.
std::optional<std::filesystem::path> user_data_dir();
// `$XDG_CACHE_HOME` (absolute) or `<home>/.cache`.
std::optional<std::filesystem::path> user_cache_dir();
// The user's videos folder: `$XDG_VIDEOS_DIR` (absolute) or `<home>/Videos`.
std::optional<std::filesystem::path> user_videos_dir();
// The system temporary folder: `$TMPDIR` when absolute, else /tmp.
std::filesystem::path system_temp_dir();

// `$XDG_RUNTIME_DIR` when set and absolute.
std::optional<std::filesystem::path> user_runtime_dir();

// The first executable regular file named `name` in the absolute folders of
// `search_path` (a colon-separated list, as in PATH; relative entries are skipped).
// `may_look`, when given, is asked with each candidate right before it is looked at; a
// candidate it refuses is passed over.
std::optional<std::filesystem::path> program_on_path(
    std::string_view name, std::string_view search_path,
    const std::function<bool(const std::filesystem::path&)>& may_look = {});
// The same over this process's PATH.
std::optional<std::filesystem::path> program_on_path(std::string_view name);

}  // namespace vantle::platform
