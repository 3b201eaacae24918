// Capture control: starts and stops the recorder (the capture run, the audio thread,
// the webcam recorder and the replay buffer) for the active game or the screen target.
//
// Start and stop run on the caller's thread under the daemon state lock; the capture
// thread is started, and the audio thread and webcam recorder are stopped, only after
// the lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_job.h"
#include "game_fixes/catalog.h"
#include "core/state.h"
#include "core/detected_game.h"
#include "platform/platform.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle {
class EventSink;
}

namespace vantle::capture {

inline constexpr const char* kNoGameDetected =
    "No game detected. Vantle starts recording automatically when a supported game launches.";

// Starts the recorder for the active game, else the screen target. `keep` is true
// only for a restart that keeps the replay buffer and the running audio. A start while
// a capture run is live is skipped. A save that runs keeps its "saving" status over a
// start (one save at a time); its end finds the new run and gives "capturing".
Status start_game_capture(const StateHandle& state, const std::shared_ptr<EventSink>& sink, bool keep);
// Stops the recorder (a running session recording is ended and saved first). A save that
// runs keeps its "saving" status; its end finds no run and gives "idle".
Status stop_game_capture(const StateHandle& state);
// Whether a capture run is live (call with the state lock held): the run holds the
// stop channel's sending end from its start until it ends or is stopped, whatever the
// status says while a save runs.
bool capture_run_live(const DaemonState& st);
// Stop, then a fresh start, keeping the microphone mute.
Status restart_capture(const StateHandle& state, const std::shared_ptr<EventSink>& sink);
// What the stream of a screen target captures (a window number past 32 bits names no
// window).
CaptureTarget screen_capture_target(const ScreenTarget& t);
// The settings a screen recording records with.
Settings recorder_config_from_settings(const Settings& settings);
// Emits `game-stopped` with the game's JSON form.
void emit_game_stopped(EventSink& sink, const DetectedGame& game);

// ---------------------------------------------------------------------------------
// What a start records.

struct CapturePlan {
    CaptureTarget target;
    // For the start log: "Game (game.exe)", "the screen (Display 1)", ...
    std::string description;
    // The game's process id; 0 for a screen target.
    std::uint32_t pid = 0;
    // The settings in force for it: the game's own entry applied, or the screen
    // recording's overrides.
    Settings effective;
};
// The active game, else the screen target; none when there is neither.
std::optional<CapturePlan> capture_plan(const DaemonState& st);

// What the audio thread of a recording is started with. Capture start and every audio
// reopen take it from here, so a reopen never turns on a source the recording has off.
struct AudioStartInputs {
    std::uint32_t keep_seconds = 0;  // hold_seconds + 2
    bool desktop = false, game = false, mic = false;
    std::optional<std::string> mic_device;  // none when the setting is empty
    // Whose sound is the game's: the game, or the owner of a recorded window.
    std::optional<std::uint32_t> target_pid;
    bool operator==(const AudioStartInputs&) const = default;
};
AudioStartInputs audio_start_inputs(const platform::Platform& p, const Settings& effective,
                                    const CaptureTarget& target);
// The inputs of what the state records now (call with the state lock held); none when
// there is neither a game nor a screen target.
std::optional<AudioStartInputs> current_audio_start_inputs(const platform::Platform& p, const DaemonState& st);

// ---------------------------------------------------------------------------------
// The game-fix catalog's capture tuning for one executable; on this platform it is
// only logged: "CaptureOverride { wgc_interval_mult: Some(2), readback_sync: None }".
using game_fixes::CaptureOverride;
using game_fixes::capture_override_text;

// ---------------------------------------------------------------------------------
// The parts of the recorder owned by other subsystems. Start-up installs them; an
// empty slot does nothing (and answers false / none). Slots marked "locked" run with
// the daemon state lock held and must not take it.
using WebcamHandle = std::shared_ptr<void>;  // dropping it stops the recorder

struct RecorderHooks {
    // Session recording. Locked: an automatic start (with the game, or without one for
    // a record-mode screen target) and its settings.
    std::function<void(const std::optional<DetectedGame>& game, const Settings& settings)> start_session_for_game;
    // Ends and saves the running session because capture stops (takes the lock itself).
    std::function<void(const StateHandle& state)> end_session_recording;
    // The game-fix catalog's capture override for a lower-case executable name.
    std::function<std::optional<CaptureOverride>(std::string_view exe)> capture_override;
    // Clears the supervisor's audio-reopen record (request time 0, flags off).
    std::function<void()> reset_audio_reopen;
    // Webcam recorder: whether start-up made it ready (set once), whether one runs
    // (locked), take it out of the state (locked; dropped after the unlock), start one
    // and keep it in the state (locked), and set its frame queue's hold (locked).
    std::function<bool()> webcam_ready;
    std::function<bool(const DaemonState&)> webcam_running;
    std::function<WebcamHandle(DaemonState&)> take_webcam;
    std::function<void(DaemonState&, const StateHandle&, const std::shared_ptr<EventSink>&,
                       platform::Clock::MonoTime audio_started, const Settings&, const std::string& encoder_path)>
        start_webcam;
    std::function<void(DaemonState&, std::uint64_t hold_ms)> set_webcam_hold_ms;
};
void set_recorder_hooks(RecorderHooks hooks);
RecorderHooks recorder_hooks();

// Tests: how the capture thread is started (default `spawn_capture_thread`). An empty
// function restores the default.
void set_capture_thread_launcher_for_testing(std::function<Status(CaptureJob)> launcher);

}  // namespace vantle::capture
