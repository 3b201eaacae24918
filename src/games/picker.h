// The game picker and the detection troubleshooter: the running applications a user
// could mark as a game (or not a game), the processes rated as games now and which one
// is pinned, and a plain-text diagnosis of the clips that carry no game.
//
// Threads: the command-reading thread; nothing is kept between calls. Only the caller
// holds the shared state lock, and only to copy settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "platform/platform.h"
#include "core/settings_enums.h"
#include "settings/record.h"

namespace vantle::games {

struct RunningApp {
    std::string executable;  // comparable process name
    std::optional<std::string> exe_path;
    std::optional<std::string> display_name;  // the app bundle's name
    std::string window_title;                 // cleaned title of its first titled window
    bool has_window = false;                  // a real window (layer 0, visible, 64 × 64 or more)
    bool operator==(const RunningApp&) const = default;
};

// One row per executable path (ASCII case ignored), windowed rows first, then by
// executable and path. System programs, app helpers and the daemon are left out.
std::vector<RunningApp> list_running_apps(const platform::Platform& p);
json::Json running_apps_json(const std::vector<RunningApp>& apps);

struct DetectedGameRow {
    std::string name;
    std::string executable;
    std::uint32_t pid = 0;
    bool active = false;
    bool operator==(const DetectedGameRow&) const = default;
};

// The running processes with game evidence, one row per display name (a pinned row
// wins), by name then pid.
std::vector<DetectedGameRow> collect_detected_games(const platform::Platform& p, const CustomGameList& custom_games,
                                                    const StringList& excluded_processes);
json::Json detected_games_json(const std::vector<DetectedGameRow>& rows);

// "a 9999-99-99 99-99-99" for "Valorant 2024-05-01 12-30-00": known words stay, other
// words become "a", digits "9".
std::string name_shape(std::string_view stem);
// The summary of the clips without a game; the empty text when every clip has one.
std::string handle_no_game_summary(const std::filesystem::path& clip_folder, ClipDateFormat date_format);

}  // namespace vantle::games
