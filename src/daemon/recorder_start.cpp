/*
 * Connects the recorder to detection, audio, webcam, games and statistics, then starts its
 * workers. connect_recorder sets the process-wide hooks once; start_recorder_workers builds a
 * second set for the capture supervisor, which needs the state and sink of this run. The
 * supervisor's hooks mostly turn its input into detection calls and the answers back into
 * capture's own types. The GPU probe is the one piece of state they share.
 */
#include "daemon/recorder_start.h"

#include <memory>
#include <mutex>

#include "audio/audio_thread.h"
#include "capture/control.h"
#include "detection/gpu_probe.h"
#include "detection/known_games.h"
#include "game_fixes/lookups.h"
#include "capture/screen_recording.h"
#include "capture/session_recording.h"
#include "pipeline/save.h"
#include "capture/supervisor.h"
#include "capture/supervisor_rules.h"
#include "detection/classify.h"
#include "detection/detector.h"
#include "detection/names.h"
#include "detection/pinned.h"
#include "detection/process_facts.h"
#include "games/game_art.h"
#include "games/game_icons.h"
#include "games/wrapper_status.h"
#include "pipeline/neighbours.h"
#include "platform/platform.h"
#include "stats/hours.h"
#include "stats/streak.h"
#include "util/threads.h"
#include "webcam/recorder.h"
#include "daemon/daemon.h"

namespace vantle {

namespace {

// What the supervisor asks of game detection, the GPU probe and the games page, over
// this machine.
capture::SupervisorHooks supervisor_hooks(const SinkHandle& sink) {
    capture::SupervisorHooks h;
    // The open and sample hooks each hold this pointer, so both use one probe, which lives as long
    // as either hook does. The mutex covers opening and sampling, so a sample never meets a
    // half-opened probe.
    auto probe = std::make_shared<std::pair<std::mutex, std::optional<capture::GpuProbe>>>();
    h.gpu_probe_open = [probe] {
        std::lock_guard lk(probe->first);
        // An open that failed leaves the optional empty, so the next call tries again; once open,
        // the probe is kept and later calls just return true.
        if (!probe->second) probe->second = capture::gpu_probe_open(*platform::current_platform());
        return probe->second.has_value();
    };
    h.gpu_probe_sample = [probe] {
        std::lock_guard lk(probe->first);
        // Before a successful open the answer is a default GpuLoads, not an error.
        return probe->second ? capture::gpu_probe_sample(*probe->second) : capture::GpuLoads{};
    };
    h.curated_count = [] { return detection::curated_exe_count(); };
    h.detect_game = [](const capture::DetectionInput& in) {
        const auto p = platform::current_platform();
        return detection::detect_game(*p, detection::snapshot_of(in.processes), in.installed_apps,
                                      in.custom_games, in.excluded_processes, in.gpu);
    };
    h.foreground_verdict = [](const capture::DetectionInput& in) -> std::optional<capture::ForegroundVerdict> {
        const auto p = platform::current_platform();
        auto v = detection::foreground_verdict(*p, in.custom_games, in.excluded_processes, in.gpu);
        if (!v) return std::nullopt;
        // Capture has its own rule enum, so the value is translated: Fullscreen stays Fullscreen
        // and every other detection rule becomes Windowed.
        return capture::ForegroundVerdict{
            std::move(v->game), v->rule == detection::ForegroundRule::Fullscreen ? capture::ForegroundRule::Fullscreen
                                                                                : capture::ForegroundRule::Windowed};
    };
    // The evidence crosses as a plain number, so a change to the order of its enum values changes
    // what the supervisor receives.
    h.classify_running_processes = [](const capture::DetectionInput& in) {
        const auto p = platform::current_platform();
        std::vector<capture::ClassifiedProcess> out;
        for (const auto& c : detection::classify_running_processes(*p->processes, detection::snapshot_of(in.processes),
                                                                   in.installed_apps, in.custom_games,
                                                                   in.excluded_processes))
            out.push_back({static_cast<std::uint8_t>(c.evidence), c.pid});
        return out;
    };
    // The custom list is empty here, so the user's own game entries play no part in this name.
    h.known_game_name = [](const platform::ProcessInfo& process) {
        const auto p = platform::current_platform();
        CustomGameList custom;
        return detection::detected_game_of(*p->processes, process, custom).name;
    };
    h.pinned_pid = [] { return detection::pinned_game_pid.load(); };
    h.take_redetect_request = [] { return detection::take_redetect_request(); };
    h.play_tick = [](const std::optional<std::string>& game, platform::Clock::MonoTime now) {
        stats::hours_tick(game, now);
    };
    h.save_icon_and_art = [](const std::string& name, const std::optional<std::string>& path) {
        games::save_running_app_icon(name, path);
        games::game_art_image(name, path);
    };
    // The sink is captured by value, so the hook keeps its own handle after supervisor_hooks
    // returns.
    h.wrapper_check = [sink](const DetectedGame& game, const StringList& dismissed) {
        games::announce_wrapper_eligible(*sink, game.executable, game.path, dismissed);
    };
    return h;
}

}  // namespace

void connect_recorder() {
    static std::once_flag once;
    // Later calls do nothing. If a step throws, the flag stays unset and the next call runs the
    // whole list again.
    std::call_once(once, [] {
        // Audio threads open the machine's taps and microphone from now on.
        audio::install_audio_thread_body();
        // Lost sound devices are reported to the supervisor's reopen rule.
        capture::connect_audio_source_changes();
        capture::install_session_recording_hooks();
        // A session recording's final save goes through the clip save.
        connect_capture_saves();
        // Every successful save marks today in the clip streak.
        install_clip_day_recorder([](const std::filesystem::path& clips) { stats::record_clip_day(clips); });
        // Starts from the hooks already in place and replaces single fields, so those not assigned
        // below keep their values when the set is stored again.
        auto hooks = capture::recorder_hooks();
        hooks.reset_audio_reopen = [] { capture::reset_audio_reopen(); };
        // The webcam records beside the game from the audio thread's start instant.
        hooks.webcam_ready = [] { return webcam_available(); };
        hooks.webcam_running = [](const DaemonState& st) { return webcam::webcam_running(st); };
        // The exchange hands the handle to the caller and leaves null in the state, so the two
        // never hold it together.
        hooks.take_webcam = [](DaemonState& st) -> capture::WebcamHandle { return std::exchange(st.webcam, nullptr); };
        hooks.start_webcam = [](DaemonState& st, const StateHandle& state, const SinkHandle& sink,
                                platform::Clock::MonoTime audio_started, const Settings& settings,
                                const std::string& encoder_path) {
            st.webcam = webcam::start_webcam(state, sink, audio_started, settings, encoder_path);
        };
        hooks.set_webcam_hold_ms = [](DaemonState& st, std::uint64_t hold_ms) {
            webcam::set_webcam_ring_limit(st, hold_ms);
        };
        hooks.capture_override = [](std::string_view exe) { return game_fixes::game_fix_capture_override(exe); };
        capture::set_recorder_hooks(std::move(hooks));
    });
}

Status start_recorder_workers(const StateHandle& state, const SinkHandle& sink,
                              const std::optional<DetectedGame>& game_at_start) {
    // Only a start without a game tries the screen recording. It runs on a detached thread with
    // its own copies of the handles, so the supervisor's start does not wait for it. If that
    // thread cannot be started, the function returns before the supervisor is started.
    if (!game_at_start) {
        auto t = spawn_named_thread("", [state, sink] { capture::screen_recording_on_start(state, sink); });
        if (!t.ok()) return Err("failed to spawn thread");
        t->detach();
    }
    auto hooks = supervisor_hooks(sink);
    // Added here because it needs the state, which supervisor_hooks is not given. The inner
    // callback borrows state and sink by reference from this hook, so it is good only during the
    // tick and must not be stored.
    hooks.webcam_reopen = [state, sink] {
        webcam::webcam_reopen_tick(state, platform::current_platform()->clock->now(), webcam_available(),
                                   [&] { webcam::restart_webcam(state, sink, webcam_available()); });
    };
    return capture::start_capture_supervisor(state, sink, game_at_start, std::move(hooks));
}

}  // namespace vantle
