// The game detector: which running process is the game to record.
//
// `detect_game` looks at all processes: it keeps those with evidence, keeps the
// strongest evidence and ranks the rest by GPU use, window size and pid; a process the
// user pinned wins while it runs. When that finds nothing, `foreground_verdict` looks
// at the frontmost window and accepts its process when it covers the screen like a
// game or draws enough on the GPU. The capture supervisor also uses the window and GPU
// tests here to decide whether another process should take over from the current game.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "detection/gpu_probe.h"
#include "detection/classify.h"
#include "detection/process_facts.h"
#include "core/detected_game.h"
#include "platform/platform.h"
#include "settings/record.h"

namespace vantle::detection {

// How the foreground rule accepted a game.
enum class ForegroundRule : std::uint8_t { Fullscreen = 0, Windowed = 1 };

// pid -> pixel area of its largest sizable window.
using WindowAreas = std::map<std::uint32_t, std::uint64_t>;
// pid -> the pids that act for it (its child processes), for the window test.
using RelatedPids = std::map<std::uint32_t, std::vector<std::uint32_t>>;

struct ForegroundGame {
    DetectedGame game;
    ForegroundRule rule = ForegroundRule::Fullscreen;
};

// The game among the snapshot's processes, or none. `gpu` is the probe's loads, null
// when the machine has none.
std::optional<DetectedGame> detect_game(const platform::Platform& p, const ProcessSnapshot& snapshot,
                                        const InstalledExeSet& installed, const CustomGameList& custom_games,
                                        const StringList& excluded, const capture::GpuLoads* gpu);

// The frontmost window's process when it looks like a game; never in test-recorder mode.
std::optional<ForegroundGame> foreground_verdict(const platform::Platform& p, const CustomGameList& custom_games,
                                                 const StringList& excluded, const capture::GpuLoads* gpu);

// A candidate that shows no window while candidates of other programs run below it only
// waits for them (a wrapper script that runs its game without exec): it gives way, and
// they take its evidence where it is the stronger (`stands_for` then names it: the game
// goes by the wrapper's name). Copies of its own program below it (`same_program`: the
// helpers a game starts from its own executable, a script's forks) are the game itself
// loading: it never gives way to them. A shell script is never the game itself either
// when a program it runs (no shell, none `excluded` or on the denylist) shows a sizable
// window (above 63,999 pixels) and no candidate runs below it: that program takes its
// place (a store's `start.sh` that runs the game as its child). A candidate that needs a
// window to be the game (`WindowNeed`) and does not show it is none, and one that waits
// only for such candidates below it is none either until one shows it (a launch script
// whose set-up dialog shows before its game). The window list is read only when some
// candidate has such processes below it, or needs a window.
std::vector<Candidate> give_way_to_children(const platform::Platform& p, const ProcessSnapshot& snapshot,
                                            std::vector<Candidate> candidates, const StringList& excluded = {});

// The game as detection reports one process of a snapshot.
DetectedGame detected_game_of(const platform::ProcessTable& table, const platform::ProcessInfo& process,
                              const CustomGameList& custom_games);

// Every descendant of `root` (children, their children, ...), not `root` itself.
std::set<std::uint32_t> group_child_pids(const ProcessSnapshot& snapshot, std::uint32_t root);
// The largest sizable window of each pid in pixels (the main display's pixels per
// point, 1 to 4, applied to both sides); pids without one are absent.
WindowAreas window_pixel_areas_by_pid(const platform::Platform& p, const std::set<std::uint32_t>& pids);
// Some pid of `related` (when given), else `pid` itself, has a window above 63,999 pixels.
bool has_sizable_window(const std::vector<std::uint32_t>* related, const WindowAreas& areas, std::uint32_t pid);
// The candidate draws at least 15 % while the current game idles (at most 2 %, or no
// figure) or draws at most a tenth of it. Without GPU figures: only when ranking on
// windows is allowed, and then when the candidate (or a related pid) has a sizable window.
bool gpu_use_outranks(std::uint32_t current, const capture::GpuLoads* gpu, bool rank_on_windows,
                      const RelatedPids* related, const WindowAreas& areas, std::uint32_t candidate);

// A GPU figure in hundredths of a percent (truncated; 0 without a figure).
std::uint64_t gpu_hundredths(const capture::GpuLoads* gpu, std::uint32_t pid);

}  // namespace vantle::detection
