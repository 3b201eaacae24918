/*
 * Connects a save to the rest of the program: SaveNeighbours turns the daemon's state into the
 * plain facts a save works from, and passes its requests for sound, disk, bin, sidecars and probes
 * on to the functions that do them. The save gets its instance from save_neighbours(), and
 * install_save_neighbours() can put another in its place. That instance and the clip-day recorder
 * are process-wide, each guarded by a mutex of its own.
 */
#include "pipeline/neighbours.h"

#include "audio/audio_capture.h"
#include "audio/chime.h"
#include "buffer/spill.h"
#include "capture/control.h"
#include "capture/encoder_failures.h"
#include "capture/session_recording.h"
#include "encoder/start_probe.h"
#include "platform/disk_space.h"
#include "core/log.h"
#include "core/recent_auto_events.h"
#include "hotkeys/tap.h"
#include "input_overlay/sidecar.h"
#include "library/bookmarks.h"
#include "mp4/probes.h"
#include "pipeline/save.h"
#include "platform/platform.h"
#include "core/services.h"
#include "detection/game_context.h"
#include "webcam/recorder.h"

namespace vantle {

namespace fs = std::filesystem;

CaptureFacts SaveNeighbours::capture_facts(const DaemonState& st) {
    CaptureFacts f;
    // The run itself, not the status: a save holds "saving" while a capture ends or a
    // new one starts.
    f.capture_running = capture::capture_run_live(st);
    // Without a start time elapsed_ms keeps its default.
    if (st.capture_started_at) {
        // The start instant is on the machine's clock, which capture start read.
        const auto now = platform::current_platform()->clock->now();
        const auto started = *st.capture_started_at;
        // The difference is cast to an unsigned type, so a start later than now must become 0
        // here; a negative value would turn into an enormous elapsed time.
        f.elapsed_ms = now > started ? static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count())
                                     : 0;
    }
    f.cfr_skips = st.gap_count;
    f.cfr_discarded_ms = st.gap_ms;
    f.paused = st.user_stopped;
    // A screen recording the user started records while no game is set; with a game
    // the capture follows the game.
    f.screen_target = st.screen.has_value() && !st.game.has_value();
    f.session_recording = session_recording_on().load();
    // The sound tracks the save expects: the game's sound has a track of its own when
    // the process taps are wanted.
    if (st.audio && st.audio->tracks()) {
        f.has_audio_tracks = true;
        f.game_track_of_its_own = st.audio->tracks()->taps_wanted;
    }
    return f;
}

CaptureStatus SaveNeighbours::capture_status(const DaemonState& st) {
    CaptureStatus c;
    c.keyboard_access = hotkeys::tap_status();
    c.session = capture::session_status_member(st);
    c.cam = webcam::webcam_status_json(st);
    return c;
}

std::optional<CamCut> SaveNeighbours::camera_cut(const DaemonState& st, std::int64_t start_ms, std::int64_t end_ms) {
    if (!st.webcam) return std::nullopt;
    const webcam::WebcamRecorder& rec = *st.webcam;
    // Both parameter sets must be present before going on, since their values are dereferenced
    // below. A camera ring that has not received them yet gives no cut.
    if (!rec.ring.sps() || !rec.ring.pps()) return std::nullopt;
    // The ring is a deque; the cut reads a contiguous copy of its records (the bytes
    // are shared, not copied).
    const std::vector<BufferedFrame> frames(rec.ring.frames().begin(), rec.ring.frames().end());
    CameraRing ring;
    ring.frames = frames;
    ring.sps = &*rec.ring.sps();
    ring.pps = &*rec.ring.pps();
    // A width or height of 0 in the ring means it is not known there, so the recorder's own figure
    // stands in, each side decided separately.
    ring.width = rec.ring.width() ? rec.ring.width() : rec.width;
    ring.height = rec.ring.height() ? rec.ring.height() : rec.height;
    ring.fps = rec.fps;
    ring.device = rec.device_name;
    return make_cam_cut(ring, start_ms, end_ms);
}

void SaveNeighbours::reply_nothing_buffered(const NothingBuffered& info, const StateHandle& state,
                                            const SinkHandle& sink, const SaveDone& on_done) {
    capture::EmptySaveRefusal refusal;
    refusal.game_name = info.game;
    refusal.pid = info.pid;
    // The flag tells a capture with no start time from one that has only just started, as both
    // give 0 seconds below. The division drops the remainder: 2999 ms counts as 2 seconds.
    refusal.has_start = info.elapsed_ms.has_value();
    refusal.seconds_since_start = info.elapsed_ms.value_or(0) / 1000;
    refusal.state = state;
    refusal.sink = sink;
    // The callback is handed on with the refusal and is not called in this method.
    refusal.on_done = on_done;
    refusal.screen = info.screen_target;
    refusal.new_size = info.started_for_new_size;
    refusal.picture_came = info.picture_came;
    capture::refuse_empty_save(refusal, *platform::current_platform());
}

// The vantle:: prefix is needed here and in the forwarders below that share a name with their
// target: inside the class the bare name finds the member first, which would call itself without
// end.
void SaveNeighbours::journal_finish_sessions(std::uint64_t session_id) { vantle::journal_finish_sessions(session_id); }

// The cue travels as its enumerator's number, so renumbering SoundCue changes what the audio
// service is asked to play.
void SaveNeighbours::play_cue(SoundCue cue) { services().audio->play_cue(static_cast<int>(cue)); }
void SaveNeighbours::play_chime_preset(ChimePreset preset) { audio::play_chime_preset(preset); }

std::vector<RecycleEntry> SaveNeighbours::list_recycle_entries(const fs::path& clip_folder) {
    return vantle::list_recycle_entries(clip_folder);
}
void SaveNeighbours::append_cleanup_log(const std::string& line) { vantle::append_cleanup_log(line); }
std::uint64_t SaveNeighbours::write_marks_sidecar(const fs::path& clip, std::uint64_t length_ms,
                                                  std::chrono::steady_clock::time_point taken_at) {
    return vantle::write_marks_sidecar(clip, length_ms, taken_at);
}
std::optional<std::uint64_t> SaveNeighbours::free_disk_bytes(const fs::path& folder) {
    return vantle::free_disk_bytes(folder.string());
}

std::optional<json::Json> SaveNeighbours::inputs_sidecar(std::int64_t first_pts_ms, std::uint64_t length_ms) {
    const auto samples = input_overlay::take_input_samples(first_pts_ms, length_ms);
    // No input during the clip means no sidecar at all, rather than one with an empty list.
    if (samples.empty()) return std::nullopt;
    return input_overlay::inputs_sidecar_build(samples);
}

std::optional<std::pair<std::string, std::string>> SaveNeighbours::game_context() { return game_context_current(); }
std::vector<GameEvent> SaveNeighbours::recent_game_events() {
    std::vector<GameEvent> out;
    for (auto& ev : recent_auto_events())
        out.push_back(GameEvent{std::move(ev.label), static_cast<std::int64_t>(ev.at_ms), ev.priority});
    return out;
}

void SaveNeighbours::probe_clip_video_start(const fs::path& clip, const std::string& encoder_path) {
    // The arguments swap places: the probe takes the encoder's path first and the clip second.
    probe_video_start(encoder_path, clip);
}
std::optional<double> SaveNeighbours::read_mp4_duration_secs(const fs::path& clip) {
    return mp4::read_mp4_duration_secs(clip);
}
Status SaveNeighbours::write_cam_meta(const fs::path& clip, const CamMeta& meta) {
    return vantle::write_cam_meta(clip, meta);
}

namespace {

std::mutex g_clip_day_mu;
std::function<void(const fs::path&)> g_clip_day_recorder;

}  // namespace

void install_clip_day_recorder(std::function<void(const fs::path& clip_folder)> recorder) {
    std::lock_guard<std::mutex> lk(g_clip_day_mu);
    // Replaces the earlier recorder; passing an empty function turns the recording of clip days
    // off.
    g_clip_day_recorder = std::move(recorder);
}

void SaveNeighbours::record_clip_day(const fs::path& clip_folder) {
    std::function<void(const fs::path&)> recorder;
    {
        std::lock_guard<std::mutex> lk(g_clip_day_mu);
        // The recorder is copied under the lock and called after it is released, so a slow one
        // does not block an install, and one that installs another recorder does not deadlock on
        // this non-recursive mutex. A call already past this point still runs the old recorder
        // after a replacement.
        recorder = g_clip_day_recorder;
    }
    // Nothing may be installed, and calling an empty std::function throws.
    if (recorder) recorder(clip_folder);
}

namespace {

std::mutex g_neighbours_mu;
std::shared_ptr<SaveNeighbours> g_neighbours;

}  // namespace

std::shared_ptr<SaveNeighbours> save_neighbours() {
    std::lock_guard<std::mutex> lk(g_neighbours_mu);
    // The default instance is made on first use, under the lock, so two threads asking at once get
    // the same one. The returned shared_ptr keeps it alive for its holder even if another is
    // installed meanwhile.
    if (!g_neighbours) g_neighbours = std::make_shared<SaveNeighbours>();
    return g_neighbours;
}

void install_save_neighbours(std::shared_ptr<SaveNeighbours> n) {
    std::lock_guard<std::mutex> lk(g_neighbours_mu);
    // Null brings back a fresh default instance, so the pointer handed out by save_neighbours() is
    // not null. Callers that fetched the earlier instance go on using it.
    g_neighbours = n ? std::move(n) : std::make_shared<SaveNeighbours>();
}

}  // namespace vantle
