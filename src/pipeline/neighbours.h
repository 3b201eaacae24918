// What the clip save asks of the neighbouring subsystems (capture, sound, clip library,
// game detection, automatic clipping, editing, input overlay, account), in one
// interface. What the daemon does not install is answered by the default
// implementation, which does what the save needs without that subsystem (no marks,
// no camera, silence). Tests install their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/state.h"
#include "core/event_sink.h"
#include "library/recycle.h"
#include "pipeline/camera.h"
#include "core/settings_enums.h"
#include "util/result.h"

namespace vantle {

// The feedback sounds a save plays.
enum class SoundCue : int { AutoClip = 0, DiskFull = 1, GameStart = 2, GameStop = 3 };

// One recent game event of the auto-clip engine.
struct GameEvent {
    std::string text;
    std::int64_t wall_ms = 0;
    std::uint32_t priority = 0;
};

// Facts of the running capture that the save reads under the state lock.
struct CaptureFacts {
    // A capture run is live and feeds the buffer (a save's end gives "capturing").
    bool capture_running = false;
    // Milliseconds since the capture started, when a start time is kept.
    std::optional<std::uint64_t> elapsed_ms;
    // The capture follows a screen target the user chose, without a game.
    bool screen_target = false;
    // The user paused recording for the game.
    bool paused = false;
    // A session recording runs.
    bool session_recording = false;
    // The frame-rate gate's counters (diagnostic).
    std::uint32_t cfr_skips = 0;
    std::uint64_t cfr_discarded_ms = 0;
    // Sound tracks of the recording: none (no audio capture), else whether the game's
    // sound is a track of its own.
    bool has_audio_tracks = false;
    bool game_track_of_its_own = false;
};

// What the status reply shows of the capture, read under the state lock.
struct CaptureStatus {
    // The screen-recording target as the status shows it (null: none).
    json::Json screen = nullptr;
    // The frame rate a screen recording records at, when one is set up.
    std::optional<std::uint32_t> screen_fps;
    // The session recording's status object (null: none runs).
    json::Json session = nullptr;
    std::optional<float> source_fps;
    std::optional<std::string> encoder_backend;
    // The camera recorder's object (null: none active).
    json::Json cam = nullptr;
    bool capture_permission = true;
    // 1 none, 2 listen, 3 full; anything else: no level reached yet.
    std::uint8_t keyboard_access = 0;
};

// What the nothing-buffered responder is told.
struct NothingBuffered {
    std::optional<std::string> game;
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> elapsed_ms;
    bool screen_target = false;
    // The buffer began anew for a new picture size.
    bool started_for_new_size = false;
    // The capture had a picture from its source.
    bool picture_came = false;
};

// The saved clip's path, or the failure message.
using SaveDone = std::function<void(const Result<std::string>&)>;

class SaveNeighbours {
public:
    virtual ~SaveNeighbours() = default;

    // ---- Capture sources (the state lock is held by the caller) ----------------------
    // What the capture is doing now: whether a run is live, how long it has run and
    // its frame-rate gaps.
    virtual CaptureFacts capture_facts(const DaemonState& st);
    virtual CaptureStatus capture_status(const DaemonState& st);
    // The camera frames for the clip window, when a webcam records.
    virtual std::optional<CamCut> camera_cut(const DaemonState& st, std::int64_t start_ms, std::int64_t end_ms);
    // Chooses why nothing is buffered, calls `on_done` with it, logs, shows the overlay
    // (with save feedback on) and emits `clip-save-failed`. Runs on its own thread.
    virtual void reply_nothing_buffered(const NothingBuffered& info, const StateHandle& state,
                                        const SinkHandle& sink, const SaveDone& on_done);
    // The session journals of a finished session recording are no longer offered.
    virtual void journal_finish_sessions(std::uint64_t owner);

    // ---- Sound ---------------------------------------------------------------------
    virtual void play_cue(SoundCue cue);
    virtual void play_chime_preset(ChimePreset preset);

    // ---- Clip library --------------------------------------------------------------
    // Newest deletion first, ties by id.
    virtual std::vector<RecycleEntry> list_recycle_entries(const std::filesystem::path& clip_folder);
    virtual void append_cleanup_log(const std::string& line);
    // Returns the number of marks written to `<stem>.marks.json`.
    virtual std::uint64_t write_marks_sidecar(const std::filesystem::path& clip, std::uint64_t length_ms,
                                              std::chrono::steady_clock::time_point taken_at);
    // Free bytes on the volume of a folder (none: unknown).
    virtual std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& folder);

    // ---- Input overlay ---------------------------------------------------------------
    // The inputs sidecar value for the clip window, when samples were recorded.
    virtual std::optional<json::Json> inputs_sidecar(std::int64_t first_pts_ms, std::uint64_t length_ms);

    // ---- Game detection and automatic clipping ------------------------------------------
    // (game text, context text)
    virtual std::optional<std::pair<std::string, std::string>> game_context();
    virtual std::vector<GameEvent> recent_game_events();

    // ---- Editing ---------------------------------------------------------------------
    virtual void probe_clip_video_start(const std::filesystem::path& clip, const std::string& encoder_path);
    virtual std::optional<double> read_mp4_duration_secs(const std::filesystem::path& clip);
    virtual Status write_cam_meta(const std::filesystem::path& clip, const CamMeta& meta);

    // ---- Account (clip streak) -----------------------------------------------------------
    // After a successful save: today's stats day becomes a clip day (the recorder
    // installed with `install_clip_day_recorder`; none: nothing is recorded).
    virtual void record_clip_day(const std::filesystem::path& clip_folder);
};

// The clip streak's recorder, installed at start-up by the daemon.
void install_clip_day_recorder(std::function<void(const std::filesystem::path& clip_folder)> recorder);

// The process-wide set (the defaults until something is installed).
std::shared_ptr<SaveNeighbours> save_neighbours();
void install_save_neighbours(std::shared_ptr<SaveNeighbours> n);

}  // namespace vantle
