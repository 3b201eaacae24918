// Game and process icons for the games page: the icons folder in the configuration
// folder, the rule that turns a game name into an icon file name, the conversion of
// any picture into the one icon form the folder holds (128 × 128 RGBA PNG), and the
// five icon commands' bodies.
//
// Icons are looked up in a fixed order: one the user chose (`custom/`), one taken from
// the game's executable (none here: this platform has no reader for icons inside
// executables, so that step only logs), one fetched from the web service (`site/`).
//
// Threads: the command-reading thread, and the capture supervisor's for the
// executable step at a game's start. The set of names already given to the executable
// step has its own mutex.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::games {

using PathPairs = std::vector<std::pair<std::string, std::string>>;
// [[name, path], …].
json::Json path_pairs_json(const PathPairs& pairs);

// `<configuration folder>/icons`; none without a configuration folder.
std::optional<std::filesystem::path> icons_dir();

// "Half-Life 2" → "half-life-2": ASCII letters and digits kept (lower-cased), space,
// "." and "_" become "-", everything else dropped, "-" trimmed from both ends, at most
// 64 characters; "game" when nothing is left.
std::string icon_file_stem(std::string_view name);

// The key of a program's icon file `proc/<key>.png`: SipHash-1-3 (keys zero) of the
// ASCII-lower-cased path followed by one 0xFF byte, as 16 lower-case hex digits.
std::string process_icon_key(std::string_view exe_path);

// Any picture (PNG, JPEG, GIF, WebP, BMP, ICO, TIFF, told by its content) as a
// 128 × 128 8-bit RGBA PNG: scaled to fit with Lanczos-3 and centred on a transparent
// canvas. None when the data is not a picture this can decode (or too large).
std::optional<std::string> normalize_icon_image(std::string_view bytes);

// Game display name → executable path, from the custom games' executables given by
// path and from the installed applications; the first path found for a name wins.
std::map<std::string, std::string> known_program_paths(const CustomGameList& custom_games);

// The executable step: logs that no icon could be read (this platform has no reader).
void save_running_app_icon(const std::string& name, const std::optional<std::string>& exe_path);

struct GameIconsAnswer {
    PathPairs pairs;
    // The names that got no icon, in request order, repeats kept (for the site fetch).
    std::vector<std::string> missing;
};
GameIconsAnswer handle_game_icons_for(const std::vector<std::string>& names, const CustomGameList& custom_games);
PathPairs handle_process_icons(const std::vector<std::string>& paths);
// The stored icon's full path, or the user's sentence.
Result<std::string> handle_set_game_icon(const std::string& game, const std::string& path);
bool handle_clear_game_icon(const std::string& game);
// Icon files of the folder itself and the art files deleted.
std::uint64_t handle_debug_clear_icon_cache();

inline constexpr std::uint64_t kIconFileMaxBytes = 8 * 1024 * 1024;

}  // namespace vantle::games
