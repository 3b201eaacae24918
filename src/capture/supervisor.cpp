#include "capture/supervisor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <tuple>

#include "audio/audio_capture.h"
#include "capture/displays.h"
#include "capture/screen_choice.h"
#include "capture/shared_state.h"
#include "capture/window_wait.h"
#include "game_fixes/flags.h"
#include "detection/classify.h"
#include "detection/debug.h"
#include "detection/window_list.h"
#include "core/log.h"
#include "platform/platform.h"
#include "core/services.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/fd_io.h"

namespace vantle::capture {

namespace {

using MonoTime = platform::Clock::MonoTime;
using namespace std::chrono_literals;

constexpr auto kTickWait = 2s;
constexpr std::uint64_t kExitedKeep = 4;
// The installed games' index is scanned in the background and handed out as it last
// was: it is taken again this often, so that a game installed since, or an index whose
// first scan had not ended when the supervisor began, reaches detection.
constexpr std::uint64_t kInstalledReread = 10;
constexpr std::uint64_t kSameSessionWithin = 3;
constexpr std::uint64_t kPlayFrameFresh = 4;
constexpr double kIdleLoad = 15.0;
constexpr std::uint64_t kIdleFor = 8;
constexpr std::uint8_t kWindowTestMaxClass = 3;
constexpr std::uint64_t kSizableWindow = 63'999;  // pixels, exclusive
constexpr std::uint64_t kChildNoWindowFor = 10;
constexpr std::uint64_t kChildWindowMin = 230'400;  // pixels, inclusive
// A descendant's window shown beside the game's shown window this long is another
// program the game opened (see `child_handover`).
constexpr auto kShownBesideFor = 4s;
constexpr std::uint32_t kFullscreenConfirmations = 2;
constexpr std::uint32_t kWindowedConfirmations = 5;
constexpr auto kGameStartedDelay = 1500ms;
// How long a shell script chosen as the game may go with no window anywhere in its
// process tree before it is taken as the game itself.
constexpr std::uint64_t kShellScriptWindowWait = 20;

// Processes of the system's own shell, which never take over a game's window.
constexpr std::array<const char*, 11> kShellProcesses = {
    "dwm.exe",           "sihost.exe",        "lockapp.exe",           "logonui.exe",
    "explorer.exe",      "searchapp.exe",     "searchhost.exe",        "textinputhost.exe",
    "shellexperiencehost.exe", "applicationframehost.exe", "startmenuexperiencehost.exe"};

std::uint64_t whole_secs(MonoTime now, MonoTime then) {
    if (now <= then) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

std::string lowercase_lossy(std::string_view bytes) { return text::ascii_lower(text::lossy_utf8(bytes)); }

double load_of(const GpuLoads& gpu, std::uint32_t pid) {
    auto it = gpu.find(pid);
    return it == gpu.end() ? 0.0 : it->second;
}

// The candidate renders (15 % or more) while the current process hardly does (2 % or
// less, or under a tenth of the candidate).
bool gpu_use_outranks(const GpuLoads& gpu, std::uint32_t candidate, std::uint32_t current) {
    const double cand = load_of(gpu, candidate);
    const double cur = load_of(gpu, current);
    return cand >= 15.0 && (cur <= 2.0 || cur < cand / 10.0);
}

std::map<std::uint32_t, std::vector<std::uint32_t>> group_child_pids(const ProcessSnapshot& snapshot) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto& [pid, info] : snapshot)
        if (info.parent > 0 && static_cast<std::uint32_t>(info.parent) != pid)
            children[static_cast<std::uint32_t>(info.parent)].push_back(pid);
    return children;
}

// `root`'s descendants, nearest first.
std::vector<std::uint32_t> descendants_of(const std::map<std::uint32_t, std::vector<std::uint32_t>>& children,
                                          std::uint32_t root) {
    std::vector<std::uint32_t> out;
    std::set<std::uint32_t> seen{root};
    std::deque<std::uint32_t> queue{root};
    while (!queue.empty()) {
        const std::uint32_t p = queue.front();
        queue.pop_front();
        auto it = children.find(p);
        if (it == children.end()) continue;
        for (auto child : it->second) {
            if (!seen.insert(child).second) continue;
            queue.push_back(child);
            out.push_back(child);
        }
    }
    return out;
}

bool has_sizable_window(std::uint32_t pid, const std::map<std::uint32_t, std::vector<std::uint32_t>>& children,
                        const std::map<std::uint32_t, std::uint64_t>& areas) {
    auto big = [&](std::uint32_t p) {
        auto it = areas.find(p);
        return it != areas.end() && it->second > kSizableWindow;
    };
    if (big(pid)) return true;
    if (auto it = children.find(pid); it != children.end())
        for (auto child : it->second)
            if (big(child)) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------

void game_started_task(const GameStartedJob& job, const SinkHandle& sink, const platform::Clock& clock,
                       const std::function<void(const DetectedGame&, const StringList&)>& wrapper_check) {
    if (job.delay) clock.sleep_for(kGameStartedDelay);
    if (job.fresh) {
        sink->mark_overlay_shown();
        sink->overlay_show();
    }
    services().game_fixes->emit_game_started(sink, job.game);
    if (wrapper_check) wrapper_check(job.game, job.wrapper_dismissed_games);
}

// ---------------------------------------------------------------------------------
// The daemon's ports.

namespace {

class DaemonPorts final : public SupervisorPorts {
public:
    DaemonPorts(StateHandle state, SinkHandle sink, SupervisorHooks hooks)
        : state_(std::move(state)),
          sink_(std::move(sink)),
          hooks_(std::move(hooks)),
          platform_(platform::current_platform()) {}

    const platform::Clock& clock() override { return *platform_->clock; }
    void log(const std::string& line) override { write_log_line(line); }
    void stderr_line(const std::string& line) override {
        write_stderr_line(line);
    }

    Status start_game_capture(bool keep) override { return capture::start_game_capture(state_, sink_, keep); }
    Status stop_game_capture() override { return capture::stop_game_capture(state_); }
    Status restart_capture() override { return capture::restart_capture(state_, sink_); }
    void emit_game_stopped(const DetectedGame& game) override { capture::emit_game_stopped(*sink_, game); }

    Status stop_screen_recording(std::string_view reason) override {
        return capture::stop_screen_recording(state_, sink_, reason);
    }
    ScreenRestartHistory& screen_restart_history() override { return capture::screen_restart_history(); }
    void end_session_recording() override { run_session_end(state_, true); }
    void drop_session_recording() override {
        const std::uint64_t owner = set_shared_session(nullptr);
        if (hooks_.finish_dropped_session) hooks_.finish_dropped_session(owner);
    }

    std::optional<std::uint32_t> frontmost_window_pid() override { return capture::frontmost_window_pid(*platform_); }
    bool has_no_visible_window(std::uint32_t pid) override { return capture::has_no_visible_window(*platform_, pid); }
    bool has_minimised_window(std::uint32_t pid) override { return capture::has_minimised_window(*platform_, pid); }
    bool capture_target_exists(const CaptureTarget& target) override {
        return capture::capture_target_exists(*platform_, target);
    }
    std::map<std::uint32_t, std::uint64_t> window_pixel_areas_by_pid(const std::vector<std::uint32_t>& pids) override {
        if (hooks_.window_pixel_areas_by_pid) return hooks_.window_pixel_areas_by_pid(pids);
        const std::set<std::uint32_t> wanted(pids.begin(), pids.end());
        return window_areas(&wanted);
    }
    std::map<std::uint32_t, std::uint64_t> shown_window_areas() override { return window_areas(nullptr); }
    std::vector<platform::ProcessInfo> all_processes() override { return platform_->processes->snapshot(); }
    std::optional<platform::ProcessInfo> process(std::uint32_t pid) override {
        return platform_->processes->process(static_cast<pid_t>(pid));
    }

    bool gpu_probe_open() override { return hooks_.gpu_probe_open && hooks_.gpu_probe_open(); }
    GpuLoads gpu_probe_sample() override { return hooks_.gpu_probe_sample ? hooks_.gpu_probe_sample() : GpuLoads{}; }

    json::Json installed_apps_index() override {
        apps_json_ = services().capture->index_installed_apps();
        return apps_json_;
    }
    std::size_t curated_count() override { return hooks_.curated_count ? hooks_.curated_count() : 0; }
    std::optional<DetectedGame> detect_game(const DetectionInput& in) override {
        if (hooks_.detect_game) return hooks_.detect_game(in);
        return services().detection->detect_game(apps_json_, detection_settings(in));
    }
    std::optional<ForegroundVerdict> foreground_verdict(const DetectionInput& in) override {
        if (hooks_.foreground_verdict) return hooks_.foreground_verdict(in);
        auto game = services().detection->foreground_verdict(detection_settings(in));
        if (!game) return std::nullopt;
        return ForegroundVerdict{std::move(*game), ForegroundRule::Windowed};
    }
    std::vector<ClassifiedProcess> classify_running_processes(const DetectionInput& in) override {
        return hooks_.classify_running_processes ? hooks_.classify_running_processes(in)
                                                 : std::vector<ClassifiedProcess>{};
    }
    std::string known_game_name(const platform::ProcessInfo& process) override {
        return hooks_.known_game_name ? hooks_.known_game_name(process) : process.name;
    }
    bool is_denylisted_exe(const std::string& exe) override {
        return hooks_.is_denylisted_exe && hooks_.is_denylisted_exe(exe);
    }
    std::uint32_t pinned_pid() override { return hooks_.pinned_pid ? hooks_.pinned_pid() : 0; }
    bool take_redetect_request() override { return hooks_.take_redetect_request && hooks_.take_redetect_request(); }

    bool game_fix_on(std::string_view flag) override { return capture::game_fix_on(flag); }
    void save_icon_and_art(const DetectedGame& game) override {
        if (hooks_.save_icon_and_art) hooks_.save_icon_and_art(game.name, game.path);
    }
    void start_game_started_task(GameStartedJob job) override {
        auto sink = sink_;
        auto platform = platform_;
        auto check = hooks_.wrapper_check;
        auto spawned = spawn_named_thread("", [job, sink, platform, check] {
            game_started_task(job, sink, *platform->clock, check);
        });
        if (spawned.ok()) {
            spawned->detach();
            return;
        }
        // Without a worker the event still goes out, at once.
        write_log_line("detector: could not start the game-start worker: " + spawned.error());
        job.delay = false;
        game_started_task(job, sink_, *platform_->clock, hooks_.wrapper_check);
    }

    void play_tick(const std::optional<std::string>& game, MonoTime now) override {
        if (hooks_.play_tick) hooks_.play_tick(game, now);
    }

    std::optional<AudioStartInputs> audio_inputs(const DaemonState& st) override {
        return current_audio_start_inputs(*platform_, st);
    }
    std::shared_ptr<audio::AudioCapture> spawn_audio_thread(MonoTime start, std::shared_ptr<audio::AudioTracks> tracks,
                                                            const AudioStartInputs& in) override {
        return audio::spawn_audio_thread(start, std::move(tracks), in.desktop, in.game, in.mic, in.mic_device,
                                         in.target_pid, sink_, true);
    }
    void webcam_reopen() override {
        if (hooks_.webcam_reopen) hooks_.webcam_reopen();
    }

private:
    // The largest real on-screen window's pixel area of each process (of `wanted` only,
    // when given), scaled by the main display.
    std::map<std::uint32_t, std::uint64_t> window_areas(const std::set<std::uint32_t>* wanted) const {
        double scale = 1.0;
        for (const auto& d : list_displays(*platform_))
            if (d.main) scale = std::clamp(display_scale(d), 1.0, 4.0);
        std::map<std::uint32_t, std::uint64_t> areas;
        for (const auto& w : list_onscreen_windows(*platform_, true)) {
            if ((wanted != nullptr && !wanted->count(w.owner_pid)) || !is_real_window(w)) continue;
            const auto area = static_cast<std::uint64_t>(w.width * scale * w.height * scale);
            auto& best = areas[w.owner_pid];
            best = std::max(best, area);
        }
        return areas;
    }

    static Settings detection_settings(const DetectionInput& in) {
        Settings s;
        s.custom_games = in.custom_games;
        s.excluded_processes = in.excluded_processes;
        return s;
    }

    StateHandle state_;
    SinkHandle sink_;
    SupervisorHooks hooks_;
    std::shared_ptr<const platform::Platform> platform_;
    json::Json apps_json_ = json::Json::array();
};

}  // namespace

std::shared_ptr<SupervisorPorts> daemon_supervisor_ports(StateHandle state, SinkHandle sink, SupervisorHooks hooks) {
    return std::make_shared<DaemonPorts>(std::move(state), std::move(sink), std::move(hooks));
}

// ---------------------------------------------------------------------------------

CaptureSupervisor::CaptureSupervisor(StateHandle state, SinkHandle sink, SupervisorPorts& ports,
                                     std::optional<DetectedGame> first_game)
    : state_(std::move(state)), sink_(std::move(sink)), ports_(ports), rules_(state_, sink_, ports) {
    set_tracked(std::move(first_game));
}

void CaptureSupervisor::begin() {
    installed_ = detection::installed_exe_set(ports_.installed_apps_index());
    installed_read_at_ = ports_.clock().now();
    ports_.stderr_line(fmt::format("game detector: seeded {} exes from GameConfigStore, {} curated, custom from settings",
                                   installed_.size(), ports_.curated_count()));
    has_probe_ = ports_.gpu_probe_open();
    if (!has_probe_) ports_.stderr_line("game detector: no GPU performance counters; ranking on window size alone");
}

void CaptureSupervisor::set_tracked(std::optional<DetectedGame> game) {
    tracked_ = std::move(game);
    idle_since_.reset();
    child_since_.reset();
    shown_at_.reset();
    beside_.clear();
    beside_told_.clear();
    kept_told_ = false;
    rules_.clear_restart_failure_timer();
}

void CaptureSupervisor::refresh_all() {
    snapshot_.clear();
    for (auto& p : ports_.all_processes())
        if (p.pid > 0) snapshot_[static_cast<std::uint32_t>(p.pid)] = std::move(p);
    refreshed_all_ = true;
}

void CaptureSupervisor::refresh_tracked() {
    const std::uint32_t pid = tracked_->pid;
    if (auto p = ports_.process(pid))
        snapshot_[pid] = std::move(*p);
    else
        snapshot_.erase(pid);
}

DetectionInput CaptureSupervisor::detection_input() const {
    return DetectionInput{snapshot_, installed_, custom_games_, excluded_, gpu_ ? &*gpu_ : nullptr};
}

void CaptureSupervisor::refresh_installed() {
    const auto now = ports_.clock().now();
    if (whole_secs(now, installed_read_at_) < kInstalledReread) return;
    installed_read_at_ = now;
    installed_ = detection::installed_exe_set(ports_.installed_apps_index());
}

void CaptureSupervisor::tick() {
    refreshed_all_ = false;
    rules_.audio_reopen_step();
    ports_.webcam_reopen();
    rules_.session_lock_and_wake();
    rules_.screen_recording_watchdog();
    play_time();
    gpu_sample();
    if (settings_snapshot()) {
        expire_exited_game();
        exit_check();
        idle_handover();
        child_handover();
        if (tracked_) rules_.capture_died(*tracked_);
        rules_.stalls();
        exclusion_check();
        refresh_installed();
        pin_and_detect();
    }
    gpu_.reset();
}

// Play time counts only while the game is in front and frames arrive.
void CaptureSupervisor::play_time() {
    const auto now = ports_.clock().now();
    std::optional<DetectedGame> game;
    {
        auto st = lock_or_recover(*state_);
        if (st->game && st->last_frame_at && whole_secs(now, *st->last_frame_at) <= kPlayFrameFresh) game = st->game;
    }
    std::optional<std::string> candidate;
    if (game && ports_.frontmost_window_pid() == std::optional(game->pid)) candidate = game->name;

    ports_.play_tick(candidate, now);
}

// A GPU load sample for this tick, when the performance counters could be opened.
void CaptureSupervisor::gpu_sample() {
    if (!has_probe_) return;
    gpu_ = ports_.gpu_probe_sample();
    if (detection::detect_debug() && tracked_)
        ports_.stderr_line(fmt::format("detect: tracking {} pid={} gpu={:.2f}%", tracked_->name, tracked_->pid,
                                       load_of(*gpu_, tracked_->pid)));
}

// Reads the custom games and exclusions. False when game detection is off: a tracked
// game is let go, and the rest of the tick is skipped.
bool CaptureSupervisor::settings_snapshot() {
    bool enabled = true;
    {
        auto st = lock_or_recover(*state_);
        enabled = st->settings.game_detection_enabled;
        custom_games_ = st->settings.custom_games;
        excluded_ = st->settings.excluded_processes;
    }
    if (enabled) return true;
    if (!tracked_) return false;

    if (session_recording_on().load()) ports_.end_session_recording();
    lock_or_recover(*state_)->game.reset();
    if (auto stopped = ports_.stop_game_capture(); !stopped.ok())
        ports_.stderr_line("auto-stop capture failed (detection disabled): " + stopped.error());
    ports_.emit_game_stopped(*tracked_);
    exited_.reset();
    sink_->overlay_destroy();
    set_tracked(std::nullopt);
    return false;
}

// The overlay of a game that exited goes away unless it came back.
void CaptureSupervisor::expire_exited_game() {
    if (!exited_ || whole_secs(ports_.clock().now(), exited_->at) < kExitedKeep) return;
    exited_.reset();
    sink_->overlay_destroy();
}

// Whether the tracked game still runs; with none tracked, every process is looked at.
// The game capture followed is gone or excluded: its session recording ends, the
// state forgets it, capture stops and the UI hears that the game stopped.
void CaptureSupervisor::stop_following(const DetectedGame& game, std::string_view stop_failed) {
    if (session_recording_on().load()) ports_.end_session_recording();
    {
        auto st = lock_or_recover(*state_);
        st->game.reset();
        st->last_capture_error.reset();
        st->user_stopped = false;
    }
    if (auto stopped = ports_.stop_game_capture(); !stopped.ok())
        ports_.stderr_line(std::string(stop_failed) + stopped.error());
    ports_.emit_game_stopped(game);
}

void CaptureSupervisor::exit_check() {
    if (!tracked_) {
        refresh_all();
        return;
    }
    refresh_tracked();
    if (snapshot_.count(tracked_->pid)) return;

    const DetectedGame game = *tracked_;
    ports_.log(fmt::format("detector: game exited — {} (pid {})", game.name, game.pid));
    stop_following(game, "auto-stop capture failed: ");
    exited_ = ExitedGame{game.name, ports_.clock().now()};
    set_tracked(std::nullopt);
}

// A game whose GPU load drops while another process renders is handed over.
void CaptureSupervisor::idle_handover() {
    if (!tracked_ || !gpu_) return;
    const std::uint32_t pid = tracked_->pid;
    if (load_of(*gpu_, pid) >= kIdleLoad) {
        idle_since_.reset();
        return;
    }
    const auto now = ports_.clock().now();
    if (!idle_since_) idle_since_ = now;
    if (whole_secs(now, *idle_since_) < kIdleFor) return;
    if (ports_.pinned_pid() != 0) return;

    if (!refreshed_all_) refresh_all();
    const auto classified = ports_.classify_running_processes(detection_input());
    const auto children = group_child_pids(snapshot_);
    std::vector<std::uint32_t> window_pids;
    for (const auto& c : classified) {
        if (c.pid == pid || c.cls > kWindowTestMaxClass) continue;
        window_pids.push_back(c.pid);
        if (auto it = children.find(c.pid); it != children.end())
            window_pids.insert(window_pids.end(), it->second.begin(), it->second.end());
    }
    const auto areas = window_pids.empty() ? std::map<std::uint32_t, std::uint64_t>{}
                                           : ports_.window_pixel_areas_by_pid(window_pids);

    std::optional<ClassifiedProcess> best;
    std::uint64_t best_load = 0;
    for (const auto& c : classified) {
        if (c.pid == pid) continue;
        if (c.cls <= kWindowTestMaxClass && !has_sizable_window(c.pid, children, areas)) continue;
        if (!gpu_use_outranks(*gpu_, c.pid, pid)) continue;
        const auto hundredths = static_cast<std::uint64_t>(load_of(*gpu_, c.pid) * 100.0);
        if (!best || std::tuple(hundredths, c.cls, -static_cast<std::int64_t>(c.pid)) >
                         std::tuple(best_load, best->cls, -static_cast<std::int64_t>(best->pid))) {
            best = c;
            best_load = hundredths;
        }
    }
    if (!best) return;

    std::string best_name;
    if (auto it = snapshot_.find(best->pid); it != snapshot_.end())
        best_name = ports_.known_game_name(it->second);
    ports_.log(fmt::format("detector: {} (pid {}) idled out and {} (pid {}) is being played — handing over",
                           tracked_->name, pid, best_name, best->pid));
    ports_.stderr_line(fmt::format("game detector: {} idled out; handing over to {} (pid {})", tracked_->name,
                                   best_name, best->pid));
    if (auto stopped = ports_.stop_game_capture(); !stopped.ok())
        ports_.stderr_line("handover: stop capture failed: " + stopped.error());
    // `active_game` stays until detection, later in this tick, names the new game.
    set_tracked(std::nullopt);
}

// A game that hands its window to a child process is followed there: the tracked
// process shows no window of its own (it has none, or it is minimised or on another
// desktop) while a descendant shows a big one. What tells a launcher that minimises
// itself as it starts the game from a game minimised by the player while a program it
// started (a browser, a launcher, a settings tool) shows its window is when that window
// first showed: a descendant whose big window was shown beside the game's shown window
// for kShownBesideFor or longer is another program the game opened, and a minimised
// game keeps its recording on its own window; one whose window first showed while the
// game's was hidden, or less than that before it hid, is where the game went. A
// process whose window is gone (withdrawn or closed) has none to keep and gives way to
// its child in any case. Frames arriving do not hold the hand-over back: a process
// with no window at all records its descendant's window (a launcher run by an
// interpreter whose child runs the game with the same one) and gives way to that child
// whenever it starts, and the stream of a hidden window still says now and then that
// its picture has not changed.
void CaptureSupervisor::child_handover() {
    if (!tracked_) return;
    const auto now = ports_.clock().now();
    if (lock_or_recover(*state_)->user_stopped || session_locked().load()) {
        child_since_.reset();
        return;
    }
    if (!ports_.has_no_visible_window(tracked_->pid)) {
        note_windows_beside(now);
        child_since_.reset();
        return;
    }
    const bool minimised = ports_.has_minimised_window(tracked_->pid);
    if (!child_since_) child_since_ = now;
    if (whole_secs(now, *child_since_) < kChildNoWindowFor) return;

    refresh_all();
    std::vector<std::uint32_t> descendants;
    for (const std::uint32_t child : descendants_of(group_child_pids(snapshot_), tracked_->pid)) {
        const std::string exe = lowercase_lossy(snapshot_.at(child).name);
        const bool shell =
            std::any_of(kShellProcesses.begin(), kShellProcesses.end(), [&](const char* s) { return exe == s; });
        if (shell || ports_.is_denylisted_exe(exe) ||
            detection::process_is_excluded(excluded_, exe, snapshot_.at(child).interpreter))
            continue;
        descendants.push_back(child);
    }
    if (descendants.empty()) return;

    std::optional<std::pair<std::uint32_t, std::uint64_t>> best, beside;
    for (const auto& [p, area] : ports_.window_pixel_areas_by_pid(descendants)) {
        if (std::find(descendants.begin(), descendants.end(), p) == descendants.end()) continue;
        auto& slot = minimised && shown_beside(p) ? beside : best;
        if (!slot || area > slot->second || (area == slot->second && p < slot->first)) slot = std::pair(p, area);
    }
    if (!best || best->second < kChildWindowMin) {
        if (beside && beside->second >= kChildWindowMin && !kept_told_) {
            kept_told_ = true;
            ports_.log(fmt::format("detector: {} shows no window; pid {} showed its window beside the game's, so the "
                                   "game keeps its recording",
                                   tracked_->name, beside->first));
        }
        return;
    }

    DetectedGame game = *tracked_;
    const std::uint32_t old_pid = game.pid;
    const std::string child_exe = lowercase_lossy(snapshot_.at(best->first).name);
    ports_.log(fmt::format("detector: {} handed its window to a child — pid {} → {} ({}, {} px)", game.name, old_pid,
                           best->first, child_exe, best->second));
    ports_.stderr_line(fmt::format("game detector: {} moved from pid {} to child pid {} ({})", game.name, old_pid,
                                   best->first, child_exe));
    game.pid = best->first;
    set_tracked(game);
    {
        auto st = lock_or_recover(*state_);
        if (st->game) st->game->pid = game.pid;
        st->last_capture_error.reset();
        st->stalled = false;
    }
    retarget();
}

// While the tracked game shows its window: notes since when each other process shows a
// big window too. One gone again before it counted as beside is forgotten.
void CaptureSupervisor::note_windows_beside(MonoTime now) {
    shown_at_ = now;
    const auto shown = ports_.shown_window_areas();
    for (auto it = beside_.begin(); it != beside_.end();)
        it = !shown.count(it->first) && !shown_beside(it->first) ? beside_.erase(it) : std::next(it);
    for (const auto& [p, area] : shown) {
        if (p == tracked_->pid || area < kChildWindowMin) continue;
        beside_.try_emplace(p, now);
        if (shown_beside(p) && beside_told_.insert(p).second)
            ports_.log(fmt::format("detector: pid {} shows a window beside {}'s ({} px); it is not followed when the "
                                   "game is minimised",
                                   p, tracked_->name, area));
    }
}

bool CaptureSupervisor::shown_beside(std::uint32_t pid) const {
    const auto it = beside_.find(pid);
    return it != beside_.end() && shown_at_ && *shown_at_ - it->second >= kShownBesideFor;
}

void CaptureSupervisor::retarget() {
    if (session_recording_on().exchange(false)) {
        ports_.drop_session_recording();
        ports_.log("session: dropped without saving (the game moved to another process)");
    }
    if (auto restarted = ports_.restart_capture(); !restarted.ok()) {
        ports_.stderr_line("retarget: restarting capture failed: " + restarted.error());
        report_capture_error(*state_, *sink_, restarted.error(), std::nullopt);
    }
}

// A tracked game the user has since excluded is dropped.
void CaptureSupervisor::exclusion_check() {
    if (!tracked_) return;
    // A game that is a script may be excluded by its interpreter's name.
    std::optional<platform::ProcessInfo::Interpreter> interpreter;
    if (auto it = snapshot_.find(tracked_->pid); it != snapshot_.end()) interpreter = it->second.interpreter;
    if (!detection::process_is_excluded(excluded_, tracked_->executable, interpreter)) return;
    const DetectedGame game = *tracked_;
    ports_.stderr_line(fmt::format("game detector: {} (pid {}) was excluded by the user — dropping", game.name, game.pid));
    stop_following(game, "auto-stop capture failed (user excluded): ");
    sink_->overlay_destroy();
    set_tracked(std::nullopt);
}

// A redetect request (the user pinned another process or asked again) lets the
// tracked game go; with no game tracked, detection looks for one.
void CaptureSupervisor::pin_and_detect() {
    const bool requested = ports_.take_redetect_request();
    if (tracked_) {
        if (!requested) return;
        const std::uint32_t pinned = ports_.pinned_pid();
        if (pinned != 0 && pinned == tracked_->pid) return;
        ports_.log(fmt::format("detector: user switched away from {} (pid {})", tracked_->name, tracked_->pid));
        if (auto stopped = ports_.stop_game_capture(); !stopped.ok())
            ports_.stderr_line("pin switch: stop capture failed: " + stopped.error());
        set_tracked(std::nullopt);
        refresh_all();
    } else if (!refreshed_all_) {
        refresh_all();
    }
    detect();
}

void CaptureSupervisor::detect() {
    const auto input = detection_input();
    std::optional<DetectedGame> candidate = ports_.detect_game(input);
    if (candidate) {
        foreground_.reset();
    } else if (auto verdict = ports_.foreground_verdict(input)) {
        if (foreground_ && foreground_->verdict.game.pid == verdict->game.pid &&
            foreground_->verdict.game.executable == verdict->game.executable) {
            ++foreground_->count;
            foreground_->verdict = std::move(*verdict);
        } else {
            foreground_ = ForegroundCandidate{std::move(*verdict), 1};
        }
        const std::uint32_t needed = foreground_->verdict.rule == ForegroundRule::Fullscreen ? kFullscreenConfirmations
                                                                                              : kWindowedConfirmations;
        if (foreground_->count >= needed) {
            candidate = foreground_->verdict.game;
            foreground_.reset();
        }
    } else {
        foreground_.reset();
    }
    if (candidate && !tracked_ && !shell_script_starting(*candidate)) game_appears(*candidate);
}

// A shell script shows no window itself; it starts the program that does (a launcher's
// `start.sh` that runs the game without exec). Chosen before that program runs, or
// before detection knows it, the script would stand for the game for the whole session:
// it is given a while for something in its process tree to show a window, by which time
// the next detection has the game itself, which takes the script's evidence and name.
bool CaptureSupervisor::shell_script_starting(const DetectedGame& candidate) {
    const auto it = snapshot_.find(candidate.pid);
    const bool shell = it != snapshot_.end() && it->second.interpreter && it->second.interpreter->shell;
    if (!shell) {
        shell_script_since_.reset();
        return false;
    }
    std::vector<std::uint32_t> pids = descendants_of(group_child_pids(snapshot_), candidate.pid);
    pids.push_back(candidate.pid);
    if (!ports_.window_pixel_areas_by_pid(pids).empty()) {
        shell_script_since_.reset();
        return false;
    }
    const auto now = ports_.clock().now();
    if (!shell_script_since_ || shell_script_since_->first != candidate.pid) {
        shell_script_since_ = std::pair(candidate.pid, now);
        ports_.log(fmt::format("detector: {} ({}) pid {} is a shell script without a window; waiting up to {} s for "
                               "the program it starts",
                               candidate.name, candidate.executable, candidate.pid, kShellScriptWindowWait));
    }
    if (whole_secs(now, shell_script_since_->second) < kShellScriptWindowWait) return true;
    shell_script_since_.reset();
    return false;
}

void CaptureSupervisor::game_appears(const DetectedGame& game) {
    bool screen_runs = false, takeover = true;
    std::optional<ScreenTarget> screen;
    StringList dismissed;
    {
        auto st = lock_or_recover(*state_);
        screen = st->screen;
        screen_runs = screen.has_value();
        takeover = st->settings.screen_game_takeover;
        dismissed = st->settings.wrapper_dismissed_games;
    }
    if (screen_runs && !takeover) {
        // The screen keeps recording; the game is announced once.
        if (announced_ == game.name) return;
        announced_ = game.name;
        ports_.log(fmt::format("screen: {} started, the screen keeps recording (takeover is off)", game.name));
        (void)sink_->emit("screen-recording",
                          json::Json{{"on", true}, {"held", game.name}, {"monitor", capture_target_json(*screen)}});
        sink_->overlay_show();
        return;
    }
    announced_.reset();
    ports_.log(fmt::format("detector: game appeared — {} ({}) pid {}", game.name, game.executable, game.pid));

    if (screen_runs) {
        if (session_recording_on().load()) ports_.end_session_recording();
        std::optional<ScreenTarget> ended;
        {
            auto st = lock_or_recover(*state_);
            ended = std::move(st->screen);
            st->screen.reset();
        }
        if (ended) {
            ports_.log(fmt::format("screen: {} started, ending the screen recording", game.name));
            if (auto stopped = ports_.stop_game_capture(); !stopped.ok())
                ports_.log(fmt::format("screen: stop for {} failed: {}", game.name, stopped.error()));
            (void)sink_->emit("screen-recording", json::Json{{"on", false},
                                                             {"reason", "game"},
                                                             {"game", game.name},
                                                             {"monitor", capture_target_json(*ended)}});
        }
    }

    {
        auto st = lock_or_recover(*state_);
        st->game = game;
        st->user_stopped = false;
    }
    if (auto started = ports_.start_game_capture(false); !started.ok()) {
        ports_.stderr_line("auto-start capture failed: " + started.error());
        report_capture_error(*state_, *sink_, started.error(), std::nullopt);
    }

    const auto now = ports_.clock().now();
    const bool fresh = !(exited_ && exited_->name == game.name && whole_secs(now, exited_->at) <= kSameSessionWithin);
    exited_.reset();
    ports_.save_icon_and_art(game);
    const bool delay = sink_->default_query();
    ports_.start_game_started_task(GameStartedJob{game, std::move(dismissed), delay, fresh});
    set_tracked(game);
}

// ---------------------------------------------------------------------------------

void run_capture_supervisor(SinkHandle sink, StateHandle state, std::optional<DetectedGame> first_game,
                            std::shared_ptr<WakeChannel> wake, std::shared_ptr<SupervisorPorts> ports) {
    CaptureSupervisor supervisor(std::move(state), std::move(sink), *ports, std::move(first_game));
    supervisor.begin();
    for (;;) {
        // A message, the time-out and a quiet channel all lead to the same tick.
        (void)wake->wait_for(kTickWait);
        // One bad tick must not end the watcher for the rest of the daemon's life.
        try {
            supervisor.tick();
        } catch (...) {
            report_panic(panic_payload_text(std::current_exception()));
        }
    }
}

Status start_capture_supervisor(const StateHandle& state, const SinkHandle& sink,
                                std::optional<DetectedGame> first_game, SupervisorHooks hooks) {
    auto wake = std::make_shared<WakeChannel>();
    lock_or_recover(*state)->supervisor_wake = wake;
    auto ports = daemon_supervisor_ports(state, sink, std::move(hooks));
    auto thread = spawn_named_thread(
        "",
        [sink, state, first_game = std::move(first_game), wake, ports]() mutable {
            run_capture_supervisor(sink, state, std::move(first_game), wake, ports);
        },
        DEFAULT_THREAD_STACK_BYTES);
    if (!thread.ok()) return Err("failed to spawn thread");
    thread->detach();
    return Ok();
}

}  // namespace vantle::capture
