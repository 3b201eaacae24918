// The window server's windows as capture targets, and the wait for a game's window: the
// biggest visible window of the game's own program, or of its process tree when its own
// program shows none (launchers often start the real game as a child), which may appear
// some seconds after the process; and which window a running game capture moves to when
// the game shows another (its full screen).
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
// The best window of the game's own program: its process and the other processes of its
// program around it (`detection::own_program_pids`); when that program has no window at
// all, the best window of the game's process tree (a windowless launcher's child). A
// window of another program the game started is never chosen over the game's own,
// whatever its size or whether the game's is shown.
std::optional<WindowEntry> best_game_window(const platform::Platform& p, std::uint32_t pid);
// Whether the process has a window of a game's kind listed but not shown: minimised, or
// on another desktop (a window withdrawn or closed is not listed).
bool has_minimised_window(const platform::Platform& p, std::uint32_t pid);
// What the upkeep of a game's capture keeps between its checks of the game's windows.
struct GameWindowWatch {
    // The game's window the capture left for another window of the game (its full
    // screen); the capture goes back to it when it shows again in front of that one, or
    // that one goes away or is no longer shown.
    std::optional<std::uint32_t> left;
    // The recorded window was listed but not shown at the last check (minimised, or on
    // another desktop).
    bool recorded_hidden = false;
    // Windows already placed in or out of the game's own program, by number and owner:
    // the process table is read when such a window appears, not at every check while it
    // stays (another program's window over the game).
    struct Judged {
        std::uint32_t number = 0, owner_pid = 0;
        bool own_program = false;  // the game's own program (`detection::own_program_pids`)
    };
    std::vector<Judged> judged;
};

// Another window for a game's capture to record.
struct GameWindowMove {
    enum class Why {
        InFront,   // the game shows it in front of the recorded window
        InPlace,   // the recorded window is no longer shown; the game shows this one
        Back,      // the game's window the capture left shows again
    };
    Why why = Why::InFront;
    WindowEntry to;
};

// Where the capture of the game `pid`, recording the window numbered `recorded`, should
// move: back to `watch.left` when that shows in front of the recorded window or the
// recorded one is gone or no longer shown; to a bigger window in front of the recorded
// one that the recorded window's process owns, or that covers a display and belongs to
// the game's own program (a game's full screen, as SDL 1.2 shows it in a new window;
// never another program's the game started, as a browser's or a launcher's);
// or, once the recorded window is no longer shown, to the best shown window of the
// recorded window's process or of the game's own program (never of another program the
// game started: a game minimised beside its launcher stays on its own window). None to
// stay, and none when `recorded` is gone (the capture of a window that is gone ends).
// Forgets `watch.left` when that window is gone; notes in `watch.recorded_hidden`
// whether the recorded window is listed but not shown.
std::optional<GameWindowMove> next_game_window(const platform::Platform& p, std::uint32_t pid,
                                               std::uint32_t recorded, GameWindowWatch& watch);
// Polls every 300 ms for up to 20 s.
Result<WindowEntry> wait_for_game_window(const platform::Platform& p, std::uint32_t pid);

}  // namespace vantle::capture
