// Fakes for the capture supervisor: an event sink that records what it is told, and
// ports whose answers the test sets and whose calls it can read back. Capture control
// is played on the real daemon state: a start sets `Capturing`, a stop `Idle`.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/tracks.h"
#include "capture/shared_state.h"
#include "capture/supervisor.h"
#include "capture/supervisor_rules.h"
#include "core/state.h"
#include "core/event_sink.h"
#include "platform/clock.h"
#include "core/services.h"

namespace vantle::testing {

using json::Json;
using namespace std::chrono_literals;

// Overlay calls go into the same list as emitted events, so a test can check their order against
// each other. Only `mark_overlay_shown` stays out of the list and is merely counted.
struct SupervisorSink final : EventSink {
    std::vector<std::pair<std::string, Json>> events;
    bool delay_answer = false;
    int marked = 0;

    // The name is copied out of the view, so the record outlives the caller's buffer. Emitting
    // never reports failure here.
    Status emit(std::string_view name, const Json& payload) override {
        events.emplace_back(std::string(name), payload);
        return Ok();
    }
    bool default_query() override { return delay_answer; }
    void overlay_show() override { events.emplace_back("overlay-show", nullptr); }
    void overlay_destroy() override { events.emplace_back("overlay-destroy", nullptr); }
    void mark_overlay_shown() override { ++marked; }
    bool clone_handle() override { return true; }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.first);
        return out;
    }
    std::size_t count(std::string_view name) const {
        return static_cast<std::size_t>(
            std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; }));
    }
    // Searches from the newest event back. The pointer refers into `events`, so read it before
    // anything else is recorded: a growing vector may move its elements. Null means no such event,
    // while an overlay event gives a non-null pointer to its empty payload.
    const Json* last(std::string_view name) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->first == name) return &it->second;
        return nullptr;
    }
};

inline DetectedGame game_named(std::string name, std::string exe, std::uint32_t pid) {
    return DetectedGame{std::move(name), std::move(exe), std::nullopt, pid};
}

// The game most supervisor tests run.
inline const DetectedGame kGame = game_named("Fake Game", "fakegame", 4242);

// An audio thread handle without a thread; its live mask is the test's to set.
inline std::shared_ptr<audio::AudioCapture> fake_audio(platform::Clock::MonoTime start,
                                                       std::shared_ptr<audio::AudioTracks> tracks,
                                                       std::shared_ptr<std::atomic<std::uint8_t>> mask) {
    // The mask is shared, not copied: a caller that keeps its own pointer can change the bits
    // after the handle is made.
    return std::make_shared<audio::AudioCapture>(std::make_shared<audio::AudioControl>(), start, std::move(tracks),
                                                 std::move(mask), Thread{});
}

// Plain fields serve as the answers, and the overrides read them at call time, so a test can
// change one between two ticks. The state and sink are shared with whoever built the ports, so
// effects show up there too.
struct FakePorts final : capture::SupervisorPorts {
    explicit FakePorts(StateHandle st, std::shared_ptr<SupervisorSink> sk) : state(std::move(st)), sink(std::move(sk)) {}

    StateHandle state;
    std::shared_ptr<SupervisorSink> sink;
    platform::ManualClock clk;
    std::vector<std::string> logs, errs;

    // Capture control.
    std::vector<std::string> calls;  // "start", "start keep", "stop", "restart"
    // A set error is not used up by the call that returns it. Each later call fails as well until
    // the test clears it.
    std::optional<std::string> start_error, stop_error, restart_error;
    // Screen and session recording.
    std::vector<std::string> screen_stops;
    capture::ScreenRestartHistory history;
    int sessions_ended = 0, sessions_dropped = 0;
    // Windows and processes.
    std::optional<std::uint32_t> frontmost;
    // A pid in neither this set nor `minimised` passes as having a visible window, even if no
    // process was added for it.
    std::set<std::uint32_t> without_window;
    std::set<std::uint32_t> minimised;  // processes with a window listed but not shown
    bool target_exists = true;
    std::map<std::uint32_t, std::uint64_t> areas;
    // The process table behind `process`, `all_processes` and `detect_game`. Erasing a pid here
    // makes the process look ended to all three.
    std::map<std::uint32_t, platform::ProcessInfo> procs;
    // Detection.
    bool probe = false;
    capture::GpuLoads gpu;
    std::optional<DetectedGame> detected;
    std::optional<capture::ForegroundVerdict> verdict;
    std::vector<capture::ClassifiedProcess> classified;
    std::map<std::uint32_t, std::string> names;
    std::uint32_t pinned = 0;
    bool redetect = false;
    int detect_calls = 0;
    capture::InstalledApps detected_with;  // the installed names detection last had
    // Game fixes, play hours.
    std::map<std::string, bool> flags;
    std::vector<capture::GameStartedJob> jobs;
    std::vector<std::optional<std::string>> ticks;  // the games handed to the play clock
    // Audio.
    std::vector<platform::Clock::MonoTime> audio_spawns;
    // Read at each spawn, so a change affects later threads only.
    std::uint8_t spawn_mask = 0x80;  // started, nothing opened

    // Adding a pid that is already there replaces its entry.
    void add_process(std::uint32_t pid, std::string name, std::uint32_t parent = 1) {
        procs[pid] = platform::ProcessInfo{static_cast<pid_t>(pid), static_cast<pid_t>(parent), std::move(name), {}};
    }
    void advance(std::chrono::nanoseconds d) { clk.advance(d); }
    bool logged(std::string_view needle) const {
        return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
    }
    bool errored(std::string_view needle) const {
        return std::any_of(errs.begin(), errs.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
    }

    const platform::Clock& clock() override { return clk; }
    void log(const std::string& line) override { logs.push_back(line); }
    void stderr_line(const std::string& line) override { errs.push_back(line); }

    Status start_game_capture(bool keep) override {
        // Recorded before any early return, so failed and ignored starts also appear in `calls`.
        calls.push_back(keep ? "start keep" : "start");
        if (start_error) return Err(*start_error);
        auto st = lock_or_recover(*state);
        // Starting when not idle succeeds but changes nothing: with the status at `Capturing` and
        // the generation at 3, a second start leaves both as they are, along with the start time.
        if (st->status != StatusName::Idle) return Ok();
        st->status = StatusName::Capturing;
        ++st->generation;
        st->capture_started_at = clk.now();
        // A frame time left from an earlier capture would make the new one look as if it already
        // had frames.
        st->last_frame_at.reset();
        st->stalled = false;
        return Ok();
    }
    // Leaves the generation, the game and the stalled flag as they were. Of the capture calls on
    // these ports, only a start that takes effect raises the generation.
    Status stop_game_capture() override {
        calls.push_back("stop");
        if (stop_error) return Err(*stop_error);
        auto st = lock_or_recover(*state);
        st->status = StatusName::Idle;
        st->capture_started_at.reset();
        st->last_frame_at.reset();
        return Ok();
    }
    // Only records the request. The daemon state stays untouched, so a test that needs the effects
    // of a restart must set them itself.
    Status restart_capture() override {
        calls.push_back("restart");
        if (restart_error) return Err(*restart_error);
        return Ok();
    }
    void emit_game_stopped(const DetectedGame& game) override {
        (void)sink->emit("game-stopped", detected_game_json(game));
    }

    Status stop_screen_recording(std::string_view reason) override {
        screen_stops.emplace_back(reason);
        return Ok();
    }
    capture::ScreenRestartHistory& screen_restart_history() override { return history; }
    void end_session_recording() override { ++sessions_ended; }
    void drop_session_recording() override { ++sessions_dropped; }

    std::optional<std::uint32_t> frontmost_window_pid() override { return frontmost; }
    bool has_no_visible_window(std::uint32_t pid) override { return without_window.count(pid) > 0; }
    bool has_minimised_window(std::uint32_t pid) override { return minimised.count(pid) > 0; }
    bool capture_target_exists(const capture::CaptureTarget&) override { return target_exists; }
    std::map<std::uint32_t, std::uint64_t> window_pixel_areas_by_pid(const std::vector<std::uint32_t>& pids) override {
        std::map<std::uint32_t, std::uint64_t> out;
        // Pids without an area are left out, not reported as zero: with `areas` holding 10 → 500,
        // asking for 10 and 11 returns only 10 → 500. Windows listed in `without_window` still
        // count here.
        for (auto p : pids)
            if (auto it = areas.find(p); it != areas.end()) out[p] = it->second;
        return out;
    }
    // Every process with an area and a shown window (not in `without_window`).
    std::map<std::uint32_t, std::uint64_t> shown_window_areas() override {
        std::map<std::uint32_t, std::uint64_t> out;
        for (const auto& [p, area] : areas)
            if (!without_window.count(p)) out[p] = area;
        return out;
    }
    std::vector<platform::ProcessInfo> all_processes() override {
        std::vector<platform::ProcessInfo> out;
        // The map is ordered, so processes come out by ascending pid whatever order they were
        // added in.
        for (const auto& [pid, p] : procs) out.push_back(p);
        return out;
    }
    std::optional<platform::ProcessInfo> process(std::uint32_t pid) override {
        if (auto it = procs.find(pid); it != procs.end()) return it->second;
        return std::nullopt;
    }

    bool gpu_probe_open() override { return probe; }
    // Returned whatever `probe` says; the two are set independently.
    capture::GpuLoads gpu_probe_sample() override { return gpu; }

    std::vector<detection::InstalledGameApp> installed{{"a.exe", "C:\\Games\\A\\a.exe"},
                                                      {"b.exe", "C:\\Games\\B\\b.exe"}};
    json::Json installed_apps_index() override { return detection::installed_apps_json(installed); }
    std::size_t curated_count() override { return 7; }
    std::optional<DetectedGame> detect_game(const capture::DetectionInput& in) override {
        // Counts every call, including those that find nothing, so a test can tell that detection
        // ran at all.
        ++detect_calls;
        detected_with = in.installed_apps;
        // Like detection, only a game whose process runs.
        if (detected && procs.count(detected->pid)) return detected;
        return std::nullopt;
    }
    std::optional<capture::ForegroundVerdict> foreground_verdict(const capture::DetectionInput&) override {
        return verdict;
    }
    std::vector<capture::ClassifiedProcess> classify_running_processes(const capture::DetectionInput&) override {
        return classified;
    }
    std::string known_game_name(const platform::ProcessInfo& p) override {
        auto it = names.find(static_cast<std::uint32_t>(p.pid));
        // Without an entry in `names` the process's own name is the answer, so only renamed games
        // need one.
        return it == names.end() ? p.name : it->second;
    }
    bool is_denylisted_exe(const std::string& exe) override { return exe == "crashpad.exe"; }
    std::uint32_t pinned_pid() override { return pinned; }
    // Reading the request clears it: after a test sets `redetect`, the first call returns true and
    // the next returns false.
    bool take_redetect_request() override { return std::exchange(redetect, false); }

    bool game_fix_on(std::string_view flag) override {
        auto it = flags.find(std::string(flag));
        // A flag that was never set counts as on. To switch a fix off, a test must store false
        // under its name.
        return it == flags.end() || it->second;
    }
    void save_icon_and_art(const DetectedGame&) override {}
    // The job is kept for inspection and not run.
    void start_game_started_task(capture::GameStartedJob job) override { jobs.push_back(std::move(job)); }

    void play_tick(const std::optional<std::string>& game, platform::Clock::MonoTime) override {
        // Ticks without a game are recorded too, as empty entries, so the list's length is the
        // number of ticks.
        ticks.push_back(game);
    }

    std::optional<capture::AudioStartInputs> audio_inputs(const DaemonState&) override {
        capture::AudioStartInputs in;
        in.mic = true;
        in.desktop = true;
        return in;
    }
    std::shared_ptr<audio::AudioCapture> spawn_audio_thread(platform::Clock::MonoTime start,
                                                            std::shared_ptr<audio::AudioTracks> tracks,
                                                            const capture::AudioStartInputs&) override {
        // Notes the clock's time at the call, not the `start` argument, so tests can measure the
        // gaps between spawns.
        audio_spawns.push_back(clk.now());
        // Each spawn gets a fresh mask, so threads spawned one after another do not share live
        // bits.
        return fake_audio(start, std::move(tracks), std::make_shared<std::atomic<std::uint8_t>>(spawn_mask));
    }
    void webcam_reopen() override {}
};

// The process-wide values the supervisor shares, back to their start.
inline void reset_supervisor_globals() {
    capture::session_locked().store(false);
    session_recording_on().store(false);
    capture::restart_request().store(0);
    {
        auto& cell = capture::supervisor_restart_cell();
        // The inner block releases the cell's mutex before the remaining resets run.
        std::lock_guard lk(cell.mu);
        cell.at.reset();
    }
    // Must stay a reference; a copy would leave the shared counters unchanged.
    auto& r = capture::audio_reopen();
    r.requested_at = 0;
    r.requests = 0;
    r.seen = 0;
    r.sources = 0;
    r.attempt = 0;
    r.device_reset_at = 0;
    r.attempt_started_at = 0;
    r.last_success_at = 0;
    r.in_flight = false;
    r.gave_up = false;
    install_services(Services::not_built());
}

// The daemon state, a recording sink and fake ports, ready for ticks.
class SupervisorFixture : public ::testing::Test {
protected:
    // Resetting both before and after shields the test from earlier code and later tests from this
    // one. A derived fixture that overrides either method must call this one too.
    void SetUp() override { reset_supervisor_globals(); }
    void TearDown() override { reset_supervisor_globals(); }

    StateHandle state = std::make_shared<SharedState>(Settings{});
    std::shared_ptr<SupervisorSink> sink = std::make_shared<SupervisorSink>();
    // Declared after `state` and `sink` because members are built in declaration order and the
    // ports copy both pointers.
    FakePorts ports{state, sink};

    // A game whose capture has been running since now, in front, without frames yet.
    void capturing(const DetectedGame& game) {
        // Writes the state directly instead of going through the ports, so `ports.calls` stays
        // empty and shows only what the supervisor asked for.
        auto st = lock_or_recover(*state);
        st->game = game;
        st->status = StatusName::Capturing;
        st->capture_started_at = ports.clk.now();
        ++st->generation;
    }
    // Uses the ports' clock, the same one that stamps the capture start, so the two times can be
    // compared.
    void frame_now() { lock_or_recover(*state)->last_frame_at = ports.clk.now(); }
};

}  // namespace vantle::testing
