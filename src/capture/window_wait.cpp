#include "capture/window_wait.h"

#include <algorithm>
#include <limits>

#include "capture/displays.h"
#include "detection/process_facts.h"
#include "platform/windows.h"
#include "platform/cf_values.h"

namespace vantle::capture {

using platform::cf_member;
using platform::cf_i64;
using platform::cf_f64;
using platform::cf_bool;
using platform::cfstring_to_string;

namespace {

using namespace std::chrono_literals;

std::optional<std::uint32_t> u32_of(const json::Json* v) {
    auto n = cf_i64(v);
    if (!n || *n < 0 || *n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

std::optional<WindowEntry> entry_of(const json::Json& d) {
    if (!d.is_object()) return std::nullopt;
    const json::Json* bounds = cf_member(d, platform::kWindowBounds);
    if (bounds == nullptr || !bounds->is_object()) return std::nullopt;
    auto number = u32_of(cf_member(d, platform::kWindowNumber));
    auto pid = u32_of(cf_member(d, platform::kWindowOwnerPID));
    if (!number || !pid) return std::nullopt;
    WindowEntry e;
    e.owner_name = cfstring_to_string(cf_member(d, platform::kWindowOwnerName)).value_or("");
    e.window_name = cfstring_to_string(cf_member(d, platform::kWindowName)).value_or("");
    e.x = cf_f64(cf_member(*bounds, "X")).value_or(0.0);
    e.y = cf_f64(cf_member(*bounds, "Y")).value_or(0.0);
    e.width = cf_f64(cf_member(*bounds, "Width")).value_or(0.0);
    e.height = cf_f64(cf_member(*bounds, "Height")).value_or(0.0);
    e.layer = cf_i64(cf_member(d, platform::kWindowLayer)).value_or(0);
    e.alpha = cf_f64(cf_member(d, platform::kWindowAlpha)).value_or(1.0);
    e.number = *number;
    e.owner_pid = *pid;
    e.onscreen = cf_bool(cf_member(d, platform::kWindowIsOnscreen)).value_or(false);
    return e;
}

std::uint64_t area_of(const WindowEntry& w) {
    const double a = w.width * w.height;
    if (!(a > 0)) return 0;
    if (a >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(a);
}

// Whether `a` ranks above `b` for a game whose own process is `game`.
bool ranks_higher(const WindowEntry& a, const WindowEntry& b, std::uint32_t game) {
    if (a.onscreen != b.onscreen) return a.onscreen;
    const auto aa = area_of(a), ab = area_of(b);
    if (aa != ab) return aa > ab;
    const bool a_own = a.owner_pid == game, b_own = b.owner_pid == game;
    if (a_own != b_own) return a_own;
    return a.number < b.number;
}

bool game_window_candidate(const WindowEntry& w) {
    return w.layer == 0 && w.alpha > 0 && w.width >= 64 && w.height >= 64;
}

// The best of `windows` owned by the tree.
std::optional<WindowEntry> best_window_of_tree(const std::vector<WindowEntry>& windows,
                                               const std::set<std::uint32_t>& tree, std::uint32_t pid) {
    std::optional<WindowEntry> best;
    for (const auto& w : windows) {
        if (!tree.count(w.owner_pid) || !game_window_candidate(w)) continue;
        if (!best || !ranks_higher(*best, w, pid)) best = w;
    }
    return best;
}

}  // namespace

std::vector<WindowEntry> list_windows(const platform::Platform& p, std::uint32_t options,
                                      std::uint32_t relative_to) {
    std::vector<WindowEntry> out;
    auto list = p.windows->copy_window_info(options, relative_to);
    if (!list) return out;
    out.reserve(list->size());
    for (const auto& d : *list)
        if (auto e = entry_of(d)) out.push_back(std::move(*e));
    return out;
}

std::optional<WindowEntry> find_window(const platform::Platform& p, std::uint32_t number) {
    if (number == 0) return std::nullopt;
    for (auto& e : list_windows(p, platform::kWindowListOptionIncludingWindow, number))
        if (e.number == number) return e;
    return std::nullopt;
}

namespace {

std::set<std::uint32_t> tree_in(const std::vector<platform::ProcessInfo>& procs, std::uint32_t pid) {
    std::set<std::uint32_t> tree{pid};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& proc : procs) {
            if (proc.parent <= 0 || proc.pid <= 0) continue;
            if (tree.count(static_cast<std::uint32_t>(proc.parent)) &&
                tree.insert(static_cast<std::uint32_t>(proc.pid)).second)
                grew = true;
        }
    }
    return tree;
}

// The game's window, by one rule wherever it is chosen (at a start, a start over, and
// by the upkeep of a running capture): a window of the game's own program first (its
// process, and the other processes of its program around it: the main process of a
// game whose helper was chosen shows the window, as an Electron game's GPU helper or a
// script game's fork). Another program's window in the game's process tree only when
// the game's own program has no window at all (a launcher that shows none, whose child
// shows the game). A program the game started and shows beside its own window (a
// browser, a launcher, a settings tool), even a bigger one, is not the game: a game
// moves to such a program only through the supervisor's hand-over to a child, and that
// one never to a window shown beside the game's.
std::optional<WindowEntry> best_window_of_game(const std::vector<platform::ProcessInfo>& procs,
                                               const std::vector<WindowEntry>& windows, std::uint32_t pid) {
    auto own = detection::own_program_pids(procs, pid);
    own.insert(pid);
    if (auto best = best_window_of_tree(windows, own, pid)) return best;
    auto tree = tree_in(procs, pid);
    tree.merge(own);
    return best_window_of_tree(windows, tree, pid);
}

}  // namespace

std::set<std::uint32_t> process_tree_pids(const platform::Platform& p, std::uint32_t pid) {
    return tree_in(p.processes->snapshot(), pid);
}

std::optional<WindowEntry> best_game_window(const platform::Platform& p, std::uint32_t pid) {
    const auto procs = p.processes->snapshot();
    const auto windows = list_windows(p, platform::kWindowListExcludeDesktopElements, platform::kNullWindowID);
    return best_window_of_game(procs, windows, pid);
}

bool has_minimised_window(const platform::Platform& p, std::uint32_t pid) {
    for (const auto& w : list_windows(p, platform::kWindowListExcludeDesktopElements, platform::kNullWindowID))
        if (w.owner_pid == pid && !w.onscreen && game_window_candidate(w)) return true;
    return false;
}

namespace {

// Past this many windows judged, the oldest are judged again when they show up.
constexpr std::size_t kJudgedWindowsKept = 64;

bool covers_a_display(const WindowEntry& w, const std::vector<DisplayInfo>& displays) {
    return std::any_of(displays.begin(), displays.end(), [&](const DisplayInfo& d) {
        return w.x <= d.x && w.y <= d.y && w.x + w.width >= d.x + d.width && w.y + w.height >= d.y + d.height;
    });
}

// Whose windows are the game's own program's: the game's own process's and the recorded
// window's process's at once, the others from what was judged before, else from the
// process table, read at most once per check.
class TreeOfGame {
public:
    TreeOfGame(const platform::Platform& p, std::uint32_t pid, std::uint32_t recorded_owner,
               std::vector<GameWindowWatch::Judged>& judged)
        : p_(p), pid_(pid), recorded_owner_(recorded_owner), judged_(judged) {}

    // The window belongs to the recorded window's process or to the game's own program
    // (its process, a fork or helper of it): not to another program the game started.
    bool of_own_program(const WindowEntry& w) { return own_process(w) || judged(w).own_program; }

private:
    bool own_process(const WindowEntry& w) const {
        return w.owner_pid == pid_ || (w.owner_pid != 0 && w.owner_pid == recorded_owner_);
    }

    GameWindowWatch::Judged judged(const WindowEntry& w) {
        for (const auto& j : judged_)
            if (j.number == w.number && j.owner_pid == w.owner_pid) return j;
        if (!procs_) procs_ = p_.processes->snapshot();
        if (!own_) own_ = detection::own_program_pids(*procs_, pid_);
        const GameWindowWatch::Judged j{w.number, w.owner_pid, own_->count(w.owner_pid) > 0};
        if (judged_.size() >= kJudgedWindowsKept) judged_.erase(judged_.begin());
        judged_.push_back(j);
        return j;
    }

    const platform::Platform& p_;
    std::uint32_t pid_, recorded_owner_;
    std::vector<GameWindowWatch::Judged>& judged_;
    std::optional<std::vector<platform::ProcessInfo>> procs_;
    std::optional<std::set<std::uint32_t>> own_;
};

}  // namespace

std::optional<GameWindowMove> next_game_window(const platform::Platform& p, std::uint32_t pid,
                                               std::uint32_t recorded, GameWindowWatch& watch) {
    const auto windows = list_windows(p, platform::kWindowListExcludeDesktopElements, platform::kNullWindowID);
    auto listed = [&](std::uint32_t number) {
        return std::find_if(windows.begin(), windows.end(), [&](const WindowEntry& w) { return w.number == number; });
    };
    const auto at = listed(recorded);
    const bool recorded_shown = at != windows.end() && at->onscreen;
    watch.recorded_hidden = at != windows.end() && !at->onscreen;
    if (watch.left) {
        const auto home = listed(*watch.left);
        if (home == windows.end())
            watch.left.reset();  // gone: the window recorded now stands for the game
        else if (home->onscreen && (!recorded_shown || home < at))
            return GameWindowMove{GameWindowMove::Why::Back, *home};
    }
    if (at == windows.end()) return std::nullopt;
    TreeOfGame tree(p, pid, at->owner_pid, watch.judged);
    std::optional<WindowEntry> best;
    if (!recorded_shown) {
        // A game that shows a new window in place of its old one (a full-screen switch
        // that unmaps the old window) does so from its own program. A game minimised
        // while a program it started shows its window (a launcher, a browser for a link)
        // keeps its recording on its own window, which sends no pictures while hidden.
        for (const auto& w : windows) {
            if (w.number == recorded || !w.onscreen || !game_window_candidate(w)) continue;
            if (best && ranks_higher(*best, w, pid)) continue;
            if (tree.of_own_program(w)) best = w;
        }
        if (!best) return std::nullopt;
        return GameWindowMove{GameWindowMove::Why::InPlace, *best};
    }
    // In front: listed before the recorded window (the list runs front to back). Most of
    // the time nothing there is bigger, and the displays are not even asked for.
    const std::uint64_t recorded_area = area_of(*at);
    std::optional<std::vector<DisplayInfo>> displays;
    for (auto it = windows.begin(); it != at; ++it) {
        const WindowEntry& w = *it;
        if (!w.onscreen || !game_window_candidate(w) || area_of(w) <= recorded_area) continue;
        if (best && ranks_higher(*best, w, pid)) continue;
        // The recorded window's own process shows it; else it must be a full screen of
        // the game's own program: a bigger window of a program the game started (a
        // browser, a launcher), even one across the display, is not the game.
        const bool own = w.owner_pid != 0 && w.owner_pid == at->owner_pid;
        if (!own) {
            if (!displays) displays = list_displays(p);
            if (!covers_a_display(w, *displays) || !tree.of_own_program(w)) continue;
        }
        best = w;
    }
    if (!best) return std::nullopt;
    return GameWindowMove{GameWindowMove::Why::InFront, *best};
}

Result<WindowEntry> wait_for_game_window(const platform::Platform& p, std::uint32_t pid) {
    const auto deadline = p.clock->now() + 20s;
    while (true) {
        if (auto w = best_game_window(p, pid)) return *w;
        if (!p.processes->process(static_cast<pid_t>(pid))) return Err(kGameClosedBeforeWindow);
        if (p.clock->now() > deadline) return Err(kNoGameWindow);
        p.clock->sleep_for(300ms);
    }
}

}  // namespace vantle::capture
