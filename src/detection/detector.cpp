/*
 * Picks the process that is the running game, in two ways. detect_game works from a process
 * snapshot: a pinned pid wins outright; otherwise give_way_to_children swaps windowless wrappers
 * for what they run, and the remaining candidates are ranked by evidence, GPU use, window area and
 * lowest pid, after which an idle winner can lose to a rendering one. foreground_verdict starts
 * from the front window instead, refuses by name and app traits, then applies a full-screen or
 * windowed rule. Windows are read live, so they can be newer than the snapshot.
 */
#include "detection/detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <string>

#include <fmt/core.h>
#include <fmt/format.h>

#include "detection/window_list.h"
#include "core/folders.h"
#include "detection/bundles.h"
#include "detection/debug.h"
#include "detection/denylist.h"
#include "detection/names.h"
#include "detection/pinned.h"
#include "core/log.h"
#include "util/text.h"

namespace vantle::detection {

namespace {

// GPU figures are percentages and both limits are inclusive. In detect_game a winner at 2.0 or
// less is idle and a rival at 15.0 or more is rendering; the gap between keeps a process at, say,
// 7.0 from losing its place or taking another's.
constexpr double kIdleAtMost = 2.0;
constexpr double kRenderingAtLeast = 15.0;
// A share of the display's area, with a little slack: on 1920x1080 a full-width window 1064 high
// covers 0.9852 and counts as full screen, one 1063 high covers 0.9843 and does not.
constexpr double kFullscreenCover = 0.985;
constexpr double kWindowedCover = 0.35;
constexpr double kWindowedGpu = 8.0;
// Compared with a strict greater-than, so the smallest area that passes is 64,000 pixels: 320x200
// does, 320x199 does not.
constexpr std::uint64_t kSizableAbove = 63'999;
constexpr std::uint32_t kMaxDisplays = 16;

// The desktop's own full-screen programs, never a game whatever they draw: Windows'
// window manager, shell hosts, lock and log-on screens; and the Linux desktops' screen
// lockers, their unlock dialogs and screen savers, and the greeters a display manager
// shows to log on or unlock, by the names their processes go by on Debian
// (cinnamon-screensaver is a Python script, named by its file).
constexpr std::string_view kShellPrograms[] = {
    "dwm.exe", "sihost.exe", "lockapp.exe", "logonui.exe", "explorer.exe", "searchapp.exe", "searchhost.exe",
    "textinputhost.exe", "shellexperiencehost.exe", "applicationframehost.exe", "startmenuexperiencehost.exe",
    "i3lock", "xsecurelock", "slock", "xtrlock", "xlock", "light-locker", "xscreensaver", "xscreensaver-gfx",
    "xscreensaver-auth", "gnome-screensaver", "gnome-screensaver-dialog", "cinnamon-screensaver",
    "cinnamon-screensaver-main.py", "cs-backup-locker", "mate-screensaver", "mate-screensaver-dialog",
    "xfce4-screensaver", "xfce4-screensaver-dialog", "ukui-screensaver-dialog", "kscreenlocker_greet", "lightdm",
    "lightdm-gtk-greeter", "slick-greeter", "arctica-greeter", "ukui-greeter", "lomiri-greeter", "sddm-greeter",
    "gdm", "gdm3", "gdm-x-session"};

// None means unknown, which is not a load of 0. Callers choose what to make of it: detect_game
// does not take an unmeasured winner for idle, while gpu_use_outranks lets an unmeasured current
// process be outranked.
std::optional<double> gpu_of(const capture::GpuLoads* gpu, std::uint32_t pid) {
    if (gpu == nullptr) return std::nullopt;
    auto it = gpu->find(pid);
    if (it == gpu->end()) return std::nullopt;
    return it->second;
}

// Converting a NaN or an out-of-range double to an integer is undefined, so those are cut off
// first. The negated test catches NaN, for which v > 0.0 is false.
std::uint64_t truncate_to_u64(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// The cover of one window: the share of the display holding its centre that it covers.
double window_cover(const capture::WindowInfo& w, const std::vector<platform::Rect>& displays) {
    const double cx = w.x + w.width / 2.0;
    const double cy = w.y + w.height / 2.0;
    for (const auto& d : displays) {
        // The right and bottom edges are left out, so a centre on the border of two adjoining
        // displays belongs to one of them. With 1920x1080 displays at x 0 and 1920, a window of
        // that size at x 960 has its centre on the second; 960 of 1920 columns overlap, a cover of
        // 0.5.
        if (!(cx >= d.x && cx < d.x + d.width && cy >= d.y && cy < d.y + d.height)) continue;
        const double display_area = d.width * d.height;
        const double ix = std::min(w.x + w.width, d.x + d.width) - std::max(w.x, d.x);
        const double iy = std::min(w.y + w.height, d.y + d.height) - std::max(w.y, d.y);
        if (!(display_area > 0.0) || !(ix > 0.0) || !(iy > 0.0)) return 0.0;
        return ix * iy / display_area;
    }
    return 0.0;
}

// Without a display interface or a readable list the result is empty. window_cover then returns 0
// for each window, so neither foreground rule can pass.
std::vector<platform::Rect> active_display_bounds(const platform::Platform& p) {
    std::vector<platform::Rect> out;
    if (!p.displays) return out;
    auto ids = p.displays->active_display_list(kMaxDisplays);
    if (!ids) return out;
    for (std::uint32_t id : *ids) out.push_back(p.displays->display_bounds(id));
    return out;
}

struct BundleFacts {
    bool chromium = false;
    bool game_like = true;
};

// Inside an app bundle a stated category comes first: non-game is refused, and any other stated
// one is game-like even under a system path. An unstated category, or no bundle, leaves the path
// to decide. An unknown executable keeps the defaults, so it can still pass the full-screen rule.
BundleFacts bundle_facts(const std::optional<std::filesystem::path>& exe) {
    if (!exe) return {};
    if (auto bundle = app_bundle_of(*exe)) {
        const auto traits = bundle_traits(*bundle);
        bool game_like = true;
        if (traits.category == CategoryVerdict::NotGame) game_like = false;
        if (traits.category == CategoryVerdict::Unstated) game_like = !is_system_path(*exe);
        return BundleFacts{traits.electron_or_chromium, game_like};
    }
    return BundleFacts{electron_or_chromium_beside(*exe), !is_system_path(*exe)};
}

}  // namespace

std::uint64_t gpu_hundredths(const capture::GpuLoads* gpu, std::uint32_t pid) {
    auto v = gpu_of(gpu, pid);
    return v ? truncate_to_u64(*v * 100.0) : 0;
}

DetectedGame detected_game_of(const platform::ProcessTable& table, const platform::ProcessInfo& process,
                              const CustomGameList& custom_games) {
    DetectedGame g;
    g.executable = lowercase_lossy(process.name);
    g.pid = static_cast<std::uint32_t>(process.pid);
    const auto args = java_command_args(table, g.pid, process.start_time, g.executable, process.exe);
    g.name = known_game_name(g.executable, process.exe, args, custom_games, process.interpreter, process.runs);
    if (process.exe) g.path = path_text(*process.exe);
    return g;
}

// Collects the candidates that have something below them, reads the window areas once for the pids
// that matter, then settles each parent. A parent with no window gives way to the candidates below
// it that meet their window need, or, for a shell, to a program of its own that shows a large
// enough window, and hands down its evidence.
std::vector<Candidate> give_way_to_children(const platform::Platform& p, const ProcessSnapshot& snapshot,
                                            std::vector<Candidate> candidates, const StringList& excluded) {
    if (candidates.empty()) return candidates;
    std::map<std::uint32_t, std::size_t> index;
    for (std::size_t i = 0; i < candidates.size(); ++i) index[candidates[i].pid] = i;
    auto is_shell = [](const platform::ProcessInfo& process) {
        return process.interpreter && process.interpreter->shell;
    };
    // Each candidate with candidates of other programs among its descendants, and those
    // descendants. A copy of its own program (a helper it starts from its own executable,
    // a fork of its script) is the same game, not a game it waits for. A shell script's
    // descendants that run another program (not a shell) may be its game even when they
    // are no candidates: one of them that shows a window is (below).
    std::vector<std::pair<std::size_t, std::vector<std::size_t>>> parents;
    std::map<std::size_t, std::vector<std::uint32_t>> shell_programs;  // by the shell's index
    std::set<std::uint32_t> window_pids;
    // Candidates that count only with a window (`WindowNeed`).
    for (const auto& c : candidates)
        if (c.needs != WindowNeed::None) window_pids.insert(c.pid);
    const bool conditional = !window_pids.empty();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto* process = find_process(snapshot, candidates[i].pid);
        if (process == nullptr) continue;
        std::vector<std::size_t> below;
        for (std::uint32_t pid : group_child_pids(snapshot, candidates[i].pid)) {
            const auto* child = find_process(snapshot, pid);
            if (child == nullptr || same_program(*process, *child)) continue;
            if (auto it = index.find(pid); it != index.end()) {
                below.push_back(it->second);
            } else if (is_shell(*process) && !is_shell(*child)) {
                const std::string name = lowercase_lossy(child->name);
                // This descendant is no candidate and would be judged by its window alone, so the
                // name lists are applied here; otherwise a browser opened by the script could be
                // taken for its game.
                if (is_denylisted_exe(name) || process_is_excluded(excluded, name, child->interpreter)) continue;
                shell_programs[i].push_back(pid);
                window_pids.insert(pid);
            }
        }
        if (below.empty() && !shell_programs.count(i)) continue;
        parents.emplace_back(i, std::move(below));
        window_pids.insert(candidates[i].pid);
    }
    // With no parent and no window need, windows cannot change the result, so the cost of listing
    // them is saved.
    if (parents.empty() && !conditional) return candidates;
    const auto areas = window_pixel_areas_by_pid(p, window_pids);
    // The candidate shows the window it needs to be the game.
    auto shown = [&](const Candidate& c) {
        if (c.needs == WindowNeed::None) return true;
        const auto area = areas.find(c.pid);
        return area != areas.end() && (c.needs == WindowNeed::Any || area->second > kSizableAbove);
    };
    std::vector<bool> gone(candidates.size(), false);
    // Entries are added to this copy and flagged in gone, not removed, so the indices kept in
    // parents stay valid through the loop.
    std::vector<Candidate> taken = candidates;
    for (auto& [i, below] : parents) {
        // Any real window counts here, even a tiny one; whether it meets the candidate's own need
        // is tested in the last loop.
        if (areas.count(candidates[i].pid)) continue;  // it shows a window: it is the game itself
        // A candidate below that does not show the window it needs yet is no game yet (a
        // set-up dialog of the game's folder, a game still loading): the one above waits
        // while nothing else below it shows one.
        const auto unshown = std::remove_if(below.begin(), below.end(), [&](std::size_t j) { return !shown(candidates[j]); });
        // Must be read before the erase, which invalidates the iterator.
        const bool waits = unshown != below.end();
        below.erase(unshown, below.end());
        // The program of the shell's that shows the largest window, when no candidate
        // runs below it.
        if (below.empty()) {
            std::optional<std::pair<std::uint64_t, std::uint32_t>> best;
            for (std::uint32_t pid : shell_programs[i]) {
                // A dialog it shows while it sets up (zenity's) is no game.
                auto area = areas.find(pid);
                if (area == areas.end() || area->second <= kSizableAbove) continue;
                if (!best || area->second > best->first || (area->second == best->first && pid < best->second))
                    best = std::pair(area->second, pid);
            }
            if (!best) {  // nothing shows yet
                if (waits) {
                    gone[i] = true;
                    debug_line(fmt::format("detect: pid {} shows no window and waits for what it runs to show a "
                                           "game's -- no game yet",
                                           candidates[i].pid));
                }
                // Without a waiting candidate below, the shell itself stays in the running,
                // subject to its own window need.
                continue;
            }
            // The size before the push is the new entry's index, and gone grows in step to keep
            // the lists parallel. The entry already has the parent's evidence, so the loop below
            // leaves it alone.
            below.push_back(taken.size());
            taken.push_back(Candidate{candidates[i].evidence, best->second, candidates[i].pid});
            gone.push_back(false);
            debug_line(fmt::format("detect: shell pid {} shows no window; pid {} it runs shows one -- taking it",
                                   candidates[i].pid, best->second));
        }
        gone[i] = true;
        for (std::size_t j : below) {
            // Evidence is raised and not lowered. Where A runs B, B runs C and neither A nor B
            // shows a window, a ready C ends with the strongest evidence of the three, in
            // whichever order the parents are handled. stands_for names the wrapper that raised it
            // last.
            if (candidates[i].evidence <= taken[j].evidence) continue;
            taken[j].evidence = candidates[i].evidence;
            taken[j].stands_for = candidates[i].pid;
        }
        debug_line(fmt::format("detect: pid {} shows no window and waits for pid {} -- taking the child",
                               candidates[i].pid, taken[below.front()].pid));
    }
    std::vector<Candidate> out;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        if (gone[i]) continue;
        if (!shown(taken[i])) {
            debug_line(fmt::format("detect: pid {} shows no {} -- no game until it does", taken[i].pid,
                                   taken[i].needs == WindowNeed::Any ? "window" : "window the size of a game's"));
            continue;
        }
        out.push_back(taken[i]);
    }
    return out;
}

std::optional<DetectedGame> detect_game(const platform::Platform& p, const ProcessSnapshot& snapshot,
                                        const InstalledExeSet& installed, const CustomGameList& custom_games,
                                        const StringList& excluded, const capture::GpuLoads* gpu) {
    if (!p.processes) return std::nullopt;
    const platform::ProcessTable& table = *p.processes;

    // Zero means no pin. A pinned process is returned without classification, so the denylist, the
    // exclusions and the window needs do not apply to it. One load keeps the search and the
    // clearing below on the same pid.
    if (std::uint32_t pinned = pinned_game_pid.load(); pinned != 0) {
        if (const auto* proc = find_process(snapshot, pinned)) {
            debug_line(fmt::format("detect: pinned to pid {} ({}) by the user", pinned, lowercase_lossy(proc->name)));
            return detected_game_of(table, *proc, custom_games);
        }
        write_log_line(fmt::format("detector: pinned pid {} exited — back to auto", pinned));
        // A pin the user set in the meantime stays.
        pinned_game_pid.compare_exchange_strong(pinned, 0);
    }

    const auto candidates = give_way_to_children(
        p, snapshot, classify_running_processes(table, snapshot, installed, custom_games, excluded), excluded);
    if (candidates.empty()) return std::nullopt;

    if (detect_debug()) {
        std::vector<std::string> parts;
        for (const auto& c : candidates) {
            const auto* proc = find_process(snapshot, c.pid);
            parts.push_back(fmt::format("{}/{} {} gpu={:.2f}%", evidence_name(c.evidence), c.pid,
                                        proc ? text::lossy_utf8(proc->name) : std::string(),
                                        gpu_of(gpu, c.pid).value_or(0.0)));
        }
        std::sort(parts.begin(), parts.end());
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "  |  " : "") + parts[i];
        debug_line(fmt::format("detect: {} candidate(s): {}", candidates.size(), joined));
    }

    DetectionEvidence strongest = candidates.front().evidence;
    for (const auto& c : candidates) strongest = std::max(strongest, c.evidence);
    std::vector<std::uint32_t> tied;
    for (const auto& c : candidates)
        if (c.evidence == strongest) tied.push_back(c.pid);

    std::uint32_t winner = tied.front();
    if (tied.size() > 1) {
        const auto areas = window_pixel_areas_by_pid(p, std::set<std::uint32_t>(tied.begin(), tied.end()));
        auto area_of = [&](std::uint32_t pid) {
            auto it = areas.find(pid);
            return it == areas.end() ? std::uint64_t{0} : it->second;
        };
        for (std::uint32_t pid : tied) {
            const auto key = std::make_tuple(gpu_hundredths(gpu, pid), area_of(pid));
            const auto best = std::make_tuple(gpu_hundredths(gpu, winner), area_of(winner));
            // The key is GPU use, then area. Say pid 400 is at 12.345 percent with no window and
            // pid 300 at 12.349 with 2,073,600 pixels: both loads are 1234, so 300 wins on area.
            // Without GPU figures area decides first.
            if (key > best || (key == best && pid < winner)) winner = pid;
        }
    }

    // Evidence can point at a launcher that sits idle while the game draws. The busiest candidate
    // at 15.0 or more then takes over, even with weaker evidence: 1.5 against 40 changes the
    // choice, 3.0 against 40 does not.
    if (auto use = gpu_of(gpu, winner); use && *use <= kIdleAtMost) {
        std::optional<std::uint32_t> renderer;
        for (const auto& c : candidates) {
            if (c.pid == winner) continue;
            auto other = gpu_of(gpu, c.pid);
            if (!other || *other < kRenderingAtLeast) continue;
            if (!renderer) {
                renderer = c.pid;
                continue;
            }
            const auto h = gpu_hundredths(gpu, c.pid);
            const auto best = gpu_hundredths(gpu, *renderer);
            if (h > best || (h == best && c.pid < *renderer)) renderer = c.pid;
        }
        if (renderer) {
            debug_line(fmt::format("detect: rank chose pid {} on {}, but it is idle and pid {} is rendering -- "
                                   "taking the renderer",
                                   winner, evidence_name(strongest), *renderer));
            winner = *renderer;
        }
    }

    debug_line(fmt::format("detect: chose pid {} on {} ({} tied at that rank)", winner, evidence_name(strongest),
                           tied.size()));
    const auto* proc = find_process(snapshot, winner);
    if (proc == nullptr) return std::nullopt;
    DetectedGame game = detected_game_of(table, *proc, custom_games);
    // A game chosen on the evidence of the wrapper that waits for it goes by the
    // wrapper's name (a custom game's, its entry's).
    for (const auto& c : candidates)
        if (c.pid == winner && c.stands_for != 0)
            if (const auto* wrapper = find_process(snapshot, c.stands_for))
                game.name = detected_game_of(table, *wrapper, custom_games).name;
    return game;
}

std::optional<ForegroundGame> foreground_verdict(const platform::Platform& p, const CustomGameList& custom_games,
                                                 const StringList& excluded, const capture::GpuLoads* gpu) {
    if (test_recorder_root()) return std::nullopt;
    if (!p.windows) return std::nullopt;
    const auto windows = capture::list_onscreen_windows(p, true);
    // The first real window is taken as the front one, so the list must run from front to back.
    const capture::WindowInfo* front = nullptr;
    for (const auto& w : windows) {
        if (capture::is_real_window(w)) {
            front = &w;
            break;
        }
    }
    const std::uint32_t self = p.system ? p.system->self_pid() : 0;
    auto no_window = [] {
        debug_line("detect/fg: no inspectable foreground window");
        return std::nullopt;
    };
    if (front == nullptr || front->owner_pid == 0 || front->owner_pid == self) return no_window();
    const std::uint32_t pid = front->owner_pid;

    const auto displays = active_display_bounds(p);
    // The largest cover among the owner's real windows counts, not the front one's alone, so a
    // small dialog in front of a full-screen game does not hide it. Covers are not added up.
    double cover = 0.0;
    for (const auto& w : windows)
        if (w.owner_pid == pid && capture::is_real_window(w)) cover = std::max(cover, window_cover(w, displays));

    std::optional<std::filesystem::path> exe;
    std::optional<Interpreter> interpreter;
    std::string runs;
    // The start time names this process run: the Java-arguments cache is keyed by it, so
    // a reused pid never brings back another process's arguments.
    std::uint64_t start_time = 0;
    if (p.processes)
        if (auto proc = p.processes->process(static_cast<pid_t>(pid))) {
            exe = proc->exe;
            interpreter = proc->interpreter;
            runs = proc->runs;
            start_time = proc->start_time;
        }
    std::string name;
    if (exe && !exe->filename().empty())
        name = lowercase_lossy(exe->filename().native());
    else
        name = lowercase_lossy(front->owner_name);
    if (name.empty()) return no_window();

    const BundleFacts facts = bundle_facts(exe);
    const bool fullscreen = cover >= kFullscreenCover;
    const bool borderless = fullscreen;

    std::optional<std::string_view> refusal;
    if (std::find(std::begin(kShellPrograms), std::end(kShellPrograms), name) != std::end(kShellPrograms))
        refusal = "shell denylist";
    else if (is_denylisted_exe(name))
        refusal = "non-game denylist";
    else if (process_is_excluded(excluded, name, interpreter))
        refusal = "user excluded";
    else if (facts.chromium)
        refusal = "Chromium or Electron window";
    else if (app_says_not_game(exe))
        refusal = "the app says it is not a game";
    if (refusal) {
        debug_line(fmt::format("detect/fg: {} pid={} refused: {}", name, pid, *refusal));
        return std::nullopt;
    }

    const double use = gpu_of(gpu, pid).value_or(0.0);
    // The full-screen rule needs a game-like program but no GPU use; the windowed rule asks for
    // load instead. Cover 0.5 passes the second at 9.0 percent and fails at 5.0. A system program
    // that fills the screen can still pass the second by its load.
    std::optional<ForegroundRule> rule;
    if (facts.game_like && fullscreen && borderless)
        rule = ForegroundRule::Fullscreen;
    else if (cover >= kWindowedCover && use >= kWindowedGpu)
        rule = ForegroundRule::Windowed;
    const char* label = !rule ? "no"
                        : *rule == ForegroundRule::Fullscreen ? "GAME (fullscreen rule)"
                                                              : "GAME (windowed rule)";
    debug_line(fmt::format("detect/fg: {} pid={} cover={:.1f}% fullscreen={} borderless={} dll={} gpu={:.2f}% "
                           "d3dfs={} -> {}",
                           name, pid, cover * 100.0, fullscreen, borderless, facts.game_like, use, false, label));
    if (!rule) return std::nullopt;

    ForegroundGame out;
    out.rule = *rule;
    out.game.executable = name;
    out.game.pid = pid;
    if (exe) out.game.path = path_text(*exe);
    const auto args = p.processes ? java_command_args(*p.processes, pid, start_time, name, exe) : std::vector<std::string>{};
    out.game.name = known_game_name(name, exe, args, custom_games, interpreter, runs);
    return out;
}

// Turns the snapshot's parent links into child lists and walks them from root, which is not in the
// result. With 10 running 20, and 20 running 30 and 40, root 10 gives 20, 30 and 40.
std::set<std::uint32_t> group_child_pids(const ProcessSnapshot& snapshot, std::uint32_t root) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto& p : snapshot)
        if (p.parent > 0 && p.parent != p.pid)
            children[static_cast<std::uint32_t>(p.parent)].push_back(static_cast<std::uint32_t>(p.pid));
    std::set<std::uint32_t> out;
    std::vector<std::uint32_t> todo{root};
    while (!todo.empty()) {
        const std::uint32_t pid = todo.back();
        todo.pop_back();
        auto it = children.find(pid);
        if (it == children.end()) continue;
        // insert reports whether the pid is new, and only new ones are walked, so parent links
        // that form a loop, as reused pids can make them, still end.
        for (std::uint32_t child : it->second)
            if (child != root && out.insert(child).second) todo.push_back(child);
    }
    return out;
}

WindowAreas window_pixel_areas_by_pid(const platform::Platform& p, const std::set<std::uint32_t>& pids) {
    WindowAreas out;
    if (!p.windows) return out;
    double scale = 1.0;
    if (p.displays) {
        const std::uint32_t main = p.displays->main_display_id();
        const double width = p.displays->display_bounds(main).width;
        const auto pixels = p.displays->display_pixels(main).width;
        // Turns window units into pixels by the main display's ratio, which also serves windows on
        // other displays. With 2880 pixels over a width of 1440 the scale is 2, so a 320x200
        // window counts as 640x400, 256,000.
        if (width > 0.0 && pixels != 0) scale = std::clamp(static_cast<double>(pixels) / width, 1.0, 4.0);
    }
    for (const auto& w : capture::list_onscreen_windows(p, false)) {
        if (!capture::is_real_window(w) || pids.count(w.owner_pid) == 0) continue;
        const std::uint64_t area = truncate_to_u64(scale * w.width) * truncate_to_u64(scale * w.height);
        // The lookup creates an entry even for an area of 0, so an entry means the pid has a real
        // window; give_way_to_children reads a missing one as showing none.
        auto& best = out[w.owner_pid];
        best = std::max(best, area);
    }
    return out;
}

// A given list replaces pid altogether: pid's own window counts only if the list holds it, and an
// empty list gives false. A null pointer means pid alone.
bool has_sizable_window(const std::vector<std::uint32_t>* related, const WindowAreas& areas, std::uint32_t pid) {
    auto big = [&](std::uint32_t q) {
        auto it = areas.find(q);
        return it != areas.end() && it->second > kSizableAbove;
    };
    if (related != nullptr) return std::any_of(related->begin(), related->end(), big);
    return big(pid);
}

// With GPU figures the answer rests on them and windows are not looked at; without them it rests
// on the candidate's windows, and only if the caller allows ranking on them.
bool gpu_use_outranks(std::uint32_t current, const capture::GpuLoads* gpu, bool rank_on_windows,
                      const RelatedPids* related, const WindowAreas& areas, std::uint32_t candidate) {
    if (gpu != nullptr) {
        auto cand = gpu_of(gpu, candidate);
        if (!cand || *cand < kRenderingAtLeast) return false;
        auto cur = gpu_of(gpu, current);
        if (!cur || *cur <= kIdleAtMost) return true;
        // Above the idle range the candidate must use at least ten times as much: at 40 it
        // outranks a current 4.0, where 40 equals 40, but not a current 5.0, which gives 50.
        return *cur * 10.0 <= *cand;
    }
    if (!rank_on_windows) return false;
    const std::vector<std::uint32_t>* list = nullptr;
    if (related != nullptr)
        if (auto it = related->find(candidate); it != related->end()) list = &it->second;
    return has_sizable_window(list, areas, candidate);
}

}  // namespace vantle::detection
