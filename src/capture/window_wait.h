// The window server's windows as capture targets, and the wait for a game's window: the
// biggest visible window of the game's process tree (launchers often start the real
// game as a child), which may appear some seconds after the process.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "util/result.h"

namespace vantle::capture {

struct WindowEntry {
    std::string owner_name;
    std::string window_name;
    double x = 0, y = 0, width = 0, height = 0;  // points
    std::int64_t layer = 0;
    double alpha = 1.0;
    std::uint32_t number = 0;
    std::uint32_t owner_pid = 0;
    bool onscreen = false;
};

inline constexpr const char* kGameClosedBeforeWindow = "the game closed before its window appeared";
inline constexpr const char* kNoGameWindow = "Could not find a window for the game";

// The window list for the options, relative to a window; malformed entries skipped.
std::vector<WindowEntry> list_windows(const platform::Platform& p, std::uint32_t options,
                                      std::uint32_t relative_to);
// One window by number (0 finds nothing).
std::optional<WindowEntry> find_window(const platform::Platform& p, std::uint32_t number);
// The game's process and every descendant.
std::set<std::uint32_t> process_tree_pids(const platform::Platform& p, std::uint32_t pid);
// The best window of the game's process tree, or of another process of the game's own
// program around it (`detection::own_program_pids`).
std::optional<WindowEntry> best_game_window(const platform::Platform& p, std::uint32_t pid);
// The best window of the game (as `best_game_window` looks) when it is bigger than the window numbered
// `recorded` and lies in front of it (a game that goes full screen by showing a new
// window over its old one); none otherwise, or when `recorded` is not listed.
std::optional<WindowEntry> bigger_game_window_in_front(const platform::Platform& p, std::uint32_t pid,
                                                       std::uint32_t recorded);
// Polls every 300 ms for up to 20 s.
Result<WindowEntry> wait_for_game_window(const platform::Platform& p, std::uint32_t pid);

}  // namespace vantle::capture
