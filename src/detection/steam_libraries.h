// Where Steam installed games: the library folders, a key for comparing paths, one
// value of Valve's KeyValues text (`.acf` manifests, `.vdf` files) and one app's
// install folder. Nothing here writes or caches; every call reads the disk afresh and
// skips whatever is missing or unreadable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

// The Steam roots (the `ProgramFiles(x86)` and `ProgramFiles` candidates, then the
// user's `~/.local/share/Steam` when it has a `steamapps` folder), each followed by
// the libraries its `steamapps/libraryfolders.vdf` lists; no two entries with the same
// match key.
std::vector<std::filesystem::path> steam_library_folders();

// Two paths name the same folder when their keys are equal: lossy UTF-8, ASCII
// letters lower-cased, '/' turned into '\'.
std::string path_match_key(const std::filesystem::path& path);

// The quoted value after the first line (leading white space skipped) that begins with
// the quoted key (ASCII case ignored); none when no line does, or when that first line
// holds no quoted value.
std::optional<std::string> vdf_quoted_value(std::string_view text, std::string_view key);

// `<library>/steamapps/common/<installdir>` from the app's manifest (the fallback name
// when the manifest names none); none when the manifest cannot be read.
std::optional<std::filesystem::path> steam_app_install_dir(const std::filesystem::path& library_folder,
                                                          std::uint32_t app_id,
                                                          std::string_view fallback_folder_name);

}  // namespace vantle
