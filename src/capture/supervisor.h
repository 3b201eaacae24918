// The capture supervisor: the daemon's long-running watcher of games. Every two
// seconds, or at once when a capture run ends, it runs one tick: it samples GPU loads,
// credits play time, decides which running program is the game the user plays, starts
// capture when a game appears and stops it when the game exits, is excluded or is left
// by the user's pin, hands capture over when the game's work moves to another process,
// and applies the recovery rules (supervisor_rules.h).
//
// The supervisor decides; it does not capture. Everything it asks of the rest of the
// daemon goes through `SupervisorPorts`, so a tick runs in tests with a manual clock
// and fakes. `daemon_supervisor_ports` is the daemon's own implementation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/capture_job.h"
#include "capture/control.h"
#include "capture/screen_recording.h"
#include "capture/stream.h"
#include "capture/supervisor_rules.h"
#include "core/state.h"
#include "core/event_sink.h"
#include "core/detected_game.h"
#include "detection/installed_apps.h"
#include "platform/clock.h"
#include "platform/processes.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::audio {
class AudioCapture;
struct AudioTracks;
}  // namespace vantle::audio

namespace vantle::capture {

// ---------------------------------------------------------------------------------
// What game detection is asked with and answers.

// GPU load in percent of one sampling interval, by process id (may exceed 100).
using GpuLoads = std::unordered_map<std::uint32_t, double>;
// Lower-case executable names of the installed game apps.
using InstalledApps = detection::InstalledExeSet;
// The supervisor's process table, by process id.
using ProcessSnapshot = std::map<std::uint32_t, platform::ProcessInfo>;

struct DetectionInput {
    const ProcessSnapshot& processes;
    const InstalledApps& installed_apps;
    const CustomGameList& custom_games;
    const StringList& excluded_processes;
    const GpuLoads* gpu = nullptr;  // none without a GPU probe
};

// Which rule accepted the frontmost application: a fullscreen game is taken after 2
// identical answers in a row, a windowed one after 5.
enum class ForegroundRule : std::uint8_t { Fullscreen, Windowed };
struct ForegroundVerdict {
    DetectedGame game;
    ForegroundRule rule = ForegroundRule::Windowed;
};

// One running process the classifier did not reject; the class is the classifier's.
struct ClassifiedProcess {
    std::uint8_t cls = 0;
    std::uint32_t pid = 0;
};

// ---------------------------------------------------------------------------------
// The worker started when a game appears: it emits `game-started`.

struct GameStartedJob {
    DetectedGame game;
    StringList wrapper_dismissed_games;
    bool delay = false;  // wait 1.5 s first (the UI asked for it)
    bool fresh = true;   // a new session of the game: the overlay is shown
};
// Waits when asked, shows the overlay for a fresh game, emits `game-started` and runs
// the compatibility-wrapper check (`wrapper_check`, when given).
void game_started_task(const GameStartedJob& job, const SinkHandle& sink, const platform::Clock& clock,
                       const std::function<void(const DetectedGame&, const StringList&)>& wrapper_check);

// ---------------------------------------------------------------------------------
// Everything a tick asks of the rest of the daemon.

class SupervisorPorts {
public:
    virtual ~SupervisorPorts() = default;

    // Time, the program log and standard error (one line each, no line break given).
    virtual const platform::Clock& clock() = 0;
    virtual void log(const std::string& line) = 0;
    virtual void stderr_line(const std::string& line) = 0;

    // Capture control.
    virtual Status start_game_capture(bool keep) = 0;
    virtual Status stop_game_capture() = 0;
    virtual Status restart_capture() = 0;
    virtual void emit_game_stopped(const DetectedGame& game) = 0;

    // Screen and session recording.
    virtual Status stop_screen_recording(std::string_view reason) = 0;
    virtual ScreenRestartHistory& screen_restart_history() = 0;
    // Ends and saves the running session recording because capture stops.
    virtual void end_session_recording() = 0;
    // Drops the running session recording without saving it (the game moved to
    // another process); `session_recording_on` is already off.
    virtual void drop_session_recording() = 0;

    // Windows, processes and capture targets.
    virtual std::optional<std::uint32_t> frontmost_window_pid() = 0;
    virtual bool has_no_visible_window(std::uint32_t pid) = 0;
    // The process has a window listed but not shown (minimised, or on another desktop).
    virtual bool has_minimised_window(std::uint32_t pid) = 0;
    virtual bool capture_target_exists(const CaptureTarget& target) = 0;
    // For each pid, the pixel area of its largest real on-screen window (pids without
    // one may be left out).
    virtual std::map<std::uint32_t, std::uint64_t> window_pixel_areas_by_pid(const std::vector<std::uint32_t>& pids) = 0;
    // The same for every process that shows a real on-screen window, from one window list.
    virtual std::map<std::uint32_t, std::uint64_t> shown_window_areas() = 0;
    virtual std::vector<platform::ProcessInfo> all_processes() = 0;
    virtual std::optional<platform::ProcessInfo> process(std::uint32_t pid) = 0;

    // The GPU load probe: opened once; sampled once per tick while open.
    virtual bool gpu_probe_open() = 0;
    virtual GpuLoads gpu_probe_sample() = 0;

    // Game detection.
    // The index of the installed game apps, as the capture service hands it out
    // (`detection::installed_apps_json`'s form).
    virtual json::Json installed_apps_index() = 0;
    // The size of the classifier's curated list (for the start-up line).
    virtual std::size_t curated_count() = 0;
    virtual std::optional<DetectedGame> detect_game(const DetectionInput& in) = 0;
    virtual std::optional<ForegroundVerdict> foreground_verdict(const DetectionInput& in) = 0;
    virtual std::vector<ClassifiedProcess> classify_running_processes(const DetectionInput& in) = 0;
    // The display name of a running process's game.
    virtual std::string known_game_name(const platform::ProcessInfo& process) = 0;
    virtual bool is_denylisted_exe(const std::string& exe) = 0;
    // The game the user pinned (0: none), and the request to look again that comes
    // with a pin (taken: reading clears it).
    virtual std::uint32_t pinned_pid() = 0;
    virtual bool take_redetect_request() = 0;

    // Game fixes, icons and art, and the game-start worker.
    virtual bool game_fix_on(std::string_view flag) = 0;
    virtual void save_icon_and_art(const DetectedGame& game) = 0;
    virtual void start_game_started_task(GameStartedJob job) = 0;

    // Play time: one tick of the play clock with the game in front while it is
    // recorded, or none.
    virtual void play_tick(const std::optional<std::string>& game, platform::Clock::MonoTime now) = 0;

    // Audio reopen. Both are called with the daemon state lock held and must not take
    // it: what the running recording's audio is started with (none without a
    // recording), and a new audio thread on the recording's tracks.
    virtual std::optional<AudioStartInputs> audio_inputs(const DaemonState& st) = 0;
    virtual std::shared_ptr<audio::AudioCapture> spawn_audio_thread(platform::Clock::MonoTime start,
                                                                    std::shared_ptr<audio::AudioTracks> tracks,
                                                                    const AudioStartInputs& inputs) = 0;
    // The webcam's own reopen rule, run at its place in the tick.
    virtual void webcam_reopen() = 0;
};

// The parts of other subsystems that the daemon's ports reach through slots, because
// those subsystems install them. An empty slot keeps the stand-in named beside it.
struct SupervisorHooks {
    // GPU load probe. Empty: no probe (ranking on window size alone).
    std::function<bool()> gpu_probe_open;
    std::function<GpuLoads()> gpu_probe_sample;
    // Game detection. Empty `detect_game` / `foreground_verdict`: the detection
    // service (its foreground answer counts as the windowed rule); empty
    // `classify_running_processes`: no hand-over candidates; empty `known_game_name`:
    // the process name; empty `is_denylisted_exe`: false; empty `curated_count`: 0;
    // empty `window_pixel_areas_by_pid`: the window list, scaled by the main display.
    std::function<std::optional<DetectedGame>(const DetectionInput&)> detect_game;
    std::function<std::optional<ForegroundVerdict>(const DetectionInput&)> foreground_verdict;
    std::function<std::vector<ClassifiedProcess>(const DetectionInput&)> classify_running_processes;
    std::function<std::string(const platform::ProcessInfo&)> known_game_name;
    std::function<bool(const std::string&)> is_denylisted_exe;
    std::function<std::size_t()> curated_count;
    std::function<std::map<std::uint32_t, std::uint64_t>(const std::vector<std::uint32_t>&)> window_pixel_areas_by_pid;
    // The user's pin (`set_active_game`). Empty: no pin, no request.
    std::function<std::uint32_t()> pinned_pid;
    std::function<bool()> take_redetect_request;
    // Icons and art of a game that appears; the wrapper check after `game-started`.
    std::function<void(const std::string& name, const std::optional<std::string>& path)> save_icon_and_art;
    std::function<void(const DetectedGame&, const StringList& dismissed)> wrapper_check;
    // Play hours: one tick of the play clock (the game in front while it is recorded,
    // or none). Empty: play time is not counted.
    std::function<void(const std::optional<std::string>& game, platform::Clock::MonoTime now)> play_tick;
    // A session recording dropped without saving: forget its start and finish its
    // journal (`owner`: the dropped session's owner number).
    std::function<void(std::uint64_t owner)> finish_dropped_session;
    // The webcam reopen rule.
    std::function<void()> webcam_reopen;
};

std::shared_ptr<SupervisorPorts> daemon_supervisor_ports(StateHandle state, SinkHandle sink, SupervisorHooks hooks);

// ---------------------------------------------------------------------------------
// The supervisor of one daemon.

class CaptureSupervisor {
public:
    CaptureSupervisor(StateHandle state, SinkHandle sink, SupervisorPorts& ports,
                      std::optional<DetectedGame> first_game);

    // Once, before the first tick: the installed applications, the start-up lines and
    // the GPU probe.
    void begin();
    // One tick.
    void tick();

    const std::optional<DetectedGame>& tracked_game() const { return tracked_; }

private:
    struct ExitedGame {
        std::string name;
        platform::Clock::MonoTime at;
    };
    struct ForegroundCandidate {
        ForegroundVerdict verdict;
        std::uint32_t count = 0;
    };

    // The tracked game changes: the per-game timers start over.
    void set_tracked(std::optional<DetectedGame> game);
    void refresh_all();
    void refresh_tracked();
    void refresh_installed();
    DetectionInput detection_input() const;

    void play_time();
    void gpu_sample();
    bool settings_snapshot();
    void expire_exited_game();
    void exit_check();
    void stop_following(const DetectedGame& game, std::string_view stop_failed);
    void idle_handover();
    void child_handover();
    void note_windows_beside(platform::Clock::MonoTime now);
    bool shown_beside(std::uint32_t pid) const;
    void retarget();
    void exclusion_check();
    void pin_and_detect();
    void detect();
    bool shell_script_starting(const DetectedGame& candidate);
    void game_appears(const DetectedGame& game);

    StateHandle state_;
    SinkHandle sink_;
    SupervisorPorts& ports_;
    RecoveryRules rules_;

    InstalledApps installed_;
    platform::Clock::MonoTime installed_read_at_{};
    bool has_probe_ = false;
    ProcessSnapshot snapshot_;
    std::optional<DetectedGame> tracked_;
    std::optional<ExitedGame> exited_;
    std::optional<ForegroundCandidate> foreground_;
    std::optional<platform::Clock::MonoTime> idle_since_;
    std::optional<platform::Clock::MonoTime> child_since_;
    // The last tick the tracked game showed a window of its own, and since when each
    // other process showed a big window beside it then (for the hand-over to a child:
    // one shown beside the shown game is another program it started, not the game).
    std::optional<platform::Clock::MonoTime> shown_at_;
    std::map<std::uint32_t, platform::Clock::MonoTime> beside_;
    std::set<std::uint32_t> beside_told_;  // whose window beside the game the log told of
    bool kept_told_ = false;               // the log told why the hidden game was kept
    std::optional<std::pair<std::uint32_t, platform::Clock::MonoTime>> shell_script_since_;
    std::optional<std::string> announced_;

    // This tick's values.
    std::optional<GpuLoads> gpu_;
    bool refreshed_all_ = false;
    CustomGameList custom_games_;
    StringList excluded_;
};

// The thread body: waits up to 2 s for a message on `wake`, then ticks; never returns.
void run_capture_supervisor(SinkHandle sink, StateHandle state, std::optional<DetectedGame> first_game,
                            std::shared_ptr<WakeChannel> wake, std::shared_ptr<SupervisorPorts> ports);

// Start-up: makes the wake channel, stores it in the state as `supervisor_wake`, and
// starts the supervisor on an unnamed detached thread with the daemon's ports. Fails
// with "failed to spawn thread" when no thread could be started.
Status start_capture_supervisor(const StateHandle& state, const SinkHandle& sink,
                                std::optional<DetectedGame> first_game, SupervisorHooks hooks = {});

}  // namespace vantle::capture
