/*
 * Starts and stops the recorder as one unit: the capture run, its audio, the webcam and the replay
 * buffer, all tracked in the shared daemon state. A start turns that state into a plan of target
 * and settings, updates the state under its lock, and hands a filled job to a new thread after the
 * unlock. The stop sender kept in the state marks a run as live, and dropping it is how a stop
 * reaches the run. Parts owned by other subsystems are called through a copied set of hooks, where
 * an empty slot is skipped.
 */
#include "capture/control.h"

#include <charconv>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "audio/audio_capture.h"
#include "capture/capture_flags.h"
#include "capture/capture_thread.h"
#include "capture/shared_state.h"
#include "capture/window_wait.h"
#include "core/event_sink.h"
#include "input_overlay/samples.h"
#include "library/bookmarks.h"
#include "core/log.h"
#include "util/text.h"

namespace vantle::capture {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Stops at the maximum instead of wrapping: 4294967294 gives 4294967295, where the plain sum would
// be 0 and ask for a hold of nothing.
std::uint32_t plus_two(std::uint32_t v) { return v > kU32Max - 2 ? kU32Max : v + 2; }

// Writes a value as Some(1080) and an absent one as None, the same form the capture override text
// uses in the log.
template <class T>
std::string optional_text(const std::optional<T>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

const char* quality_title(Quality q) {
    switch (q) {
        case Quality::Auto: return "Auto";
        case Quality::Low: return "Low";
        case Quality::Medium: return "Medium";
        case Quality::High: return "High";
        case Quality::Ultra: return "Ultra";
        case Quality::Custom: return "Custom";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that checks switches can point out a new quality without a title.
    return "Medium";
}

// The status as the capture log names it.
const char* status_title(StatusName s) {
    switch (s) {
        case StatusName::Capturing: return "Capturing";
        case StatusName::Saving: return "Saving";
        case StatusName::Idle: break;
    }
    return "Idle";
}


// Guards g_hooks only while it is replaced or copied; the hooks themselves run without this mutex.
std::mutex g_hooks_mu;
RecorderHooks g_hooks;

std::mutex g_launcher_mu;
std::function<Status(CaptureJob)> g_launcher;

// Copies the launcher under its mutex and calls the copy after the release, so a launcher that
// runs for long, or replaces itself, does not block on that mutex.
Status launch_capture_thread(CaptureJob job) {
    std::function<Status(CaptureJob)> launcher;
    {
        std::lock_guard lk(g_launcher_mu);
        launcher = g_launcher;
    }
    return launcher ? launcher(std::move(job)) : spawn_capture_thread(std::move(job));
}

// A region reads like "the screen (Display 1 1280x720)"; a window whose app is not known shows "?"
// in its place.
std::string screen_description(const ScreenTarget& t) {
    switch (t.kind) {
        case ScreenTarget::Kind::Monitor:
            return "the screen (" + t.name + ")";
        case ScreenTarget::Kind::Region:
            return fmt::format("the screen ({} {}x{})", t.name, t.width, t.height);
        case ScreenTarget::Kind::Window:
            return fmt::format("the screen (window \"{}\" of {})", t.name, t.app.value_or("?"));
    }
    return "the screen";
}

// The rate cell of a restart limiter starts over with the recording.
void clear_cell(RateCell& cell) {
    // A start calls this with the daemon state lock held, so code that holds a cell's mutex must
    // not then wait for the state lock.
    std::lock_guard lk(cell.mu);
    cell.at.reset();
}

// The link from the newest kept frame to the run that continues the buffer.
ResumePoint resume_from(const BufferedFrame& newest) {
    ResumePoint r;
    // The end of the frame, not its start, is where the next run goes on: a frame at 9000 ms
    // lasting 16 ms gives 9016. A negative end becomes 0, since the cast to unsigned would turn it
    // into a huge time.
    const std::int64_t end = newest.pts_ms + static_cast<std::int64_t>(newest.duration_ms);
    r.end_pts_ms = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    // A frame without a source time leaves has_clock unset here, so the link then rests on the
    // buffer's own times alone.
    if (newest.source_ms) {
        r.has_clock = true;
        const std::int64_t clock_end = *newest.source_ms + static_cast<std::int64_t>(newest.duration_ms);
        r.clock_end_ms = clock_end > 0 ? static_cast<std::uint64_t>(clock_end) : 0;
    }
    return r;
}

}  // namespace

CaptureTarget screen_capture_target(const ScreenTarget& t) {
    switch (t.kind) {
        case ScreenTarget::Kind::Monitor:
            return CaptureTarget::monitor(t.display_id);
        case ScreenTarget::Kind::Region: {
            std::optional<Region> region;
            if (t.region) region = Region{t.region->x, t.region->y, t.region->w, t.region->h};
            return CaptureTarget::monitor(t.display_id, region);
        }
        case ScreenTarget::Kind::Window:
            // The range check comes before the cast because the cast alone would turn window
            // number 4294967297 into 1 and name a different window.
            return CaptureTarget::hwnd(t.window_number <= std::numeric_limits<std::uint32_t>::max()
                                           ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(t.window_number))
                                           : std::nullopt);
    }
    return CaptureTarget::monitor(t.display_id);
}

// ---------------------------------------------------------------------------------

void set_recorder_hooks(RecorderHooks hooks) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(hooks);
}

// Returns a copy, so a start or stop works with one set of hooks from beginning to end even if
// another is installed meanwhile.
RecorderHooks recorder_hooks() {
    std::lock_guard lk(g_hooks_mu);
    return g_hooks;
}

void set_capture_thread_launcher_for_testing(std::function<Status(CaptureJob)> launcher) {
    std::lock_guard lk(g_launcher_mu);
    g_launcher = std::move(launcher);
}

// Works on a copy, so the stored settings keep their own values. Each override counts only when it
// is set: a frame rate of 0, an empty or unknown quality word, or an audio word other than "on"
// and "off" leaves the general setting in force. The cursor has no such unset state and is taken
// over as it is.
Settings recorder_config_from_settings(const Settings& settings) {
    Settings s = clone_settings(settings);
    if (settings.screen_fps != 0) s.fps = settings.screen_fps;
    if (!settings.screen_quality.empty())
        if (auto q = enum_from_word<Quality>(settings.screen_quality)) s.quality = *q;
    if (settings.screen_desktop_audio == "on") s.desktop_audio_enabled = true;
    if (settings.screen_desktop_audio == "off") s.desktop_audio_enabled = false;
    if (settings.screen_microphone == "on") s.microphone_enabled = true;
    if (settings.screen_microphone == "off") s.microphone_enabled = false;
    s.capture_cursor = settings.screen_cursor;
    return s;
}

std::optional<CapturePlan> capture_plan(const DaemonState& st) {
    // The game is looked at first, so with both a game and a screen target set, the game is
    // recorded.
    if (st.game) {
        const DetectedGame& g = *st.game;
        return CapturePlan{CaptureTarget::game(g.pid), fmt::format("{} ({})", g.name, g.executable), g.pid,
                           settings_for_game(st.settings, g.executable)};
    }
    if (st.screen)
        return CapturePlan{screen_capture_target(*st.screen), screen_description(*st.screen), 0,
                           recorder_config_from_settings(st.settings)};
    return std::nullopt;
}

AudioStartInputs audio_start_inputs(const platform::Platform& p, const Settings& effective,
                                    const CaptureTarget& target) {
    AudioStartInputs in;
    in.keep_seconds = plus_two(hold_seconds(effective));
    in.desktop = effective.desktop_audio_enabled;
    in.game = effective.game_audio_enabled;
    in.mic = effective.microphone_enabled;
    if (!effective.microphone_device.empty()) in.mic_device = effective.microphone_device;
    // A monitor target leaves target_pid empty, as no single process owns its sound.
    switch (target.kind) {
        case CaptureTarget::Kind::Window:
            in.target_pid = target.pid;
            break;
        // The owner is looked up at the time of the call; a window that is not found leaves
        // target_pid empty rather than failing the start.
        case CaptureTarget::Kind::Hwnd:
            if (target.window)
                if (auto w = find_window(p, *target.window)) in.target_pid = w->owner_pid;
            break;
        case CaptureTarget::Kind::Monitor:
            break;
    }
    return in;
}

std::optional<AudioStartInputs> current_audio_start_inputs(const platform::Platform& p, const DaemonState& st) {
    auto plan = capture_plan(st);
    if (!plan) return std::nullopt;
    // Goes through the same plan as a start, so a game's own entry or the screen overrides apply
    // here too.
    return audio_start_inputs(p, plan->effective, plan->target);
}

// ---------------------------------------------------------------------------------

Status start_game_capture(const StateHandle& state, const std::shared_ptr<EventSink>& sink, bool keep) {
    const auto platform = platform::current_platform();
    const RecorderHooks hooks = recorder_hooks();

    // The sender goes into the state and the receiver into the job. A start that is skipped or
    // finds no plan drops both ends here, and the state stays without a live run.
    auto [stop_sender, stop_receiver] = make_stop_channel();

    // Stopped only after the lock is released.
    std::shared_ptr<audio::AudioCapture> old_audio;
    WebcamHandle old_webcam;
    CaptureJob job;
    {
        auto st = lock_or_recover(*state);

        // Both tests are needed: during a save the status says saving although a run may be live,
        // and then only the stop sender shows it. The skip answers Ok, so a caller cannot tell it
        // from a real start.
        if (st->status == StatusName::Capturing || capture_run_live(*st)) {
            write_log_line(fmt::format("capture: start skipped — already {} for {} (requested pid {})",
                                       status_title(st->status), st->game ? st->game->name : "<none>",
                                       optional_text(st->game ? std::optional<std::uint32_t>(st->game->pid)
                                                              : std::nullopt)));
            return Ok();
        }

        // A restart with keep goes on with the same recording, so it leaves the mute, the queued
        // markers and the restart limiters as they are; the limiters thus still count the earlier
        // restarts.
        if (!keep) {
            mic_muted().store(false);
            clear_cell(frozen_restart_cell());
            clear_cell(supervisor_restart_cell());
            marker_queue_clear();
            if (st->settings.session_record_auto && st->game && hooks.start_session_for_game)
                hooks.start_session_for_game(st->game, st->settings);
        }

        auto plan = capture_plan(*st);
        if (!plan) return Err(kNoGameDetected);

        // Without a game the plan can only have come from the screen target, so st->screen is set
        // and may be dereferenced. A session that already runs is left alone.
        if (!keep && !st->game && st->screen->record && !session_recording_on().load() &&
            hooks.start_session_for_game)
            hooks.start_session_for_game(std::nullopt, plan->effective);

        if (st->game && hooks.capture_override) {
            const std::string exe = text::ascii_lower(st->game->executable);
            if (auto o = hooks.capture_override(exe))
                write_log_line(fmt::format("capture: approved list overrides {}: {}", exe, capture_override_text(*o)));
        }

        const Settings& eff = plan->effective;
        // The per-game entries are looked up by lower-case executable name, so "Game.EXE" and
        // "game.exe" find the same one.
        const bool own_entry =
            st->game && st->settings.game_recording.count(text::ascii_lower(st->game->executable)) > 0;
        write_log_line(fmt::format("capture: start requested for {} pid={} fps={} quality={} max_h={}{}",
                                   plan->description, plan->pid, eff.fps, quality_title(eff.quality),
                                   optional_text(eff.max_resolution_height),
                                   own_entry ? " (this game's own settings)" : ""));

        st->capture_stop.reset();
        // From here on capture_run_live answers true and other starts are skipped, so a path that
        // ends without a running thread must drop this sender again.
        st->capture_stop.emplace(std::move(stop_sender));

        // A save that runs keeps its status until it ends: no second save may start on
        // this run's frames meanwhile.
        if (st->status != StatusName::Saving) st->status = StatusName::Capturing;
        set_capture_active_flag(true);
        // The new number lets a launch that fails later see whether the state still belongs to it.
        st->generation += 1;

        std::optional<ResumePoint> resume;
        // An empty kept buffer has no last frame to continue from, so it is replaced just as on a
        // fresh start, and the gap counts start over with it.
        if (keep && st->buffer && st->buffer->frame_count() > 0) {
            resume = resume_from(st->buffer->frames().back());
        } else {
            st->buffer = new_video_buffer(st->settings);
            st->gap_count = 0;
            st->gap_ms = 0;
            input_overlay::input_samples_reset(plus_two(hold_seconds(st->settings)));
        }

        input_overlay::arm_input_overlay(st->settings.input_overlay_enabled);

        captured_pid().store(plan->pid);
        input_overlay::clear_foreground_check();

        // One clock reading serves as the start of both the capture and the audio, so the two are
        // measured from the same instant.
        const auto now = platform->clock->now();
        st->capture_started_at = now;
        st->last_frame_at.reset();
        st->picture_came = false;
        st->measured_fps.reset();
        st->stalled = false;

        // With keep, running audio is left untouched; it is started only when there is none.
        const bool audio_started = !keep || !st->audio;
        if (audio_started) {
            if (hooks.reset_audio_reopen) hooks.reset_audio_reopen();
            const AudioStartInputs in = audio_start_inputs(*platform, eff, plan->target);
            auto fresh = audio::start_audio_capture(now, in.keep_seconds, in.desktop, in.game, in.mic,
                                                    in.mic_device, in.target_pid, sink);
            // The audio capture may be missing or have no tracks. The start then goes on without
            // applying the buffer configuration.
            if (fresh && fresh->tracks()) audio::apply_audio_buffer_config(*fresh->tracks(), eff);
            // The exchange moves the previous capture out of the state, so it is not destroyed
            // here while the lock is held.
            old_audio = std::exchange(st->audio, std::move(fresh));
        }

        // The webcam recorder is timed from the start of the audio, so new audio needs a new
        // recorder, while kept audio lets a running one continue. Without audio there is no start
        // time to give it, and no recorder is started.
        if (st->settings.webcam_enabled && hooks.webcam_ready && hooks.webcam_ready() &&
            (audio_started || !(hooks.webcam_running && hooks.webcam_running(*st)))) {
            if (hooks.take_webcam) old_webcam = hooks.take_webcam(*st);
            if (st->audio && hooks.start_webcam)
                hooks.start_webcam(*st, state, sink, st->audio->started_at(), st->settings, st->encoder_program);
        }

        hide_own_app().store(st->settings.screen_hide_vantle);

        // The job is filled under the lock, so its target, settings and generation all describe
        // the same state.
        job.stop = std::move(stop_receiver);
        job.resume = resume;
        job.encoder_path = st->encoder_program;
        job.max_height = eff.max_resolution_height;
        job.target = plan->target;
        job.sink = sink;
        job.state = state;
        job.generation = st->generation;
        job.fps = eff.fps;
        job.bitrate_kbps = effective_bitrate_kbps(eff);
        job.cursor = eff.capture_cursor;
        job.hdr = st->settings.hdr_tonemap;
        job.keep = keep;
    }
    old_webcam.reset();
    old_audio.reset();

    // Read before the move on the next line, after which the job's fields are no longer to be
    // relied on.
    const std::uint64_t generation = job.generation;
    if (auto launched = launch_capture_thread(std::move(job)); !launched.ok()) {
        // No run will ever clear the status: give the start back, so the next start
        // (the supervisor's, or the user's) is not skipped as "already capturing".
        write_log_line("capture: could not start the capture thread: " + launched.error());
        auto st = lock_or_recover(*state);
        // The lock was free during the launch, so a stop or a newer start may have come in
        // between. If this start was generation 7 and the state now says 8, the sender belongs to
        // the other run and must stay.
        if (st->generation == generation && capture_run_live(*st)) {
            // Only the capturing status is taken back; a save that runs still owns its own.
            if (st->status == StatusName::Capturing) st->status = StatusName::Idle;
            st->capture_stop.reset();
            set_capture_active_flag(false);
        }
        return launched;
    }
    return Ok();
}

Status stop_game_capture(const StateHandle& state) {
    const RecorderHooks hooks = recorder_hooks();
    // Ending the session saves it and takes the state lock itself: never under ours.
    if (session_recording_on().load() && hooks.end_session_recording) hooks.end_session_recording(state);

    std::optional<StopSender> stop;
    std::shared_ptr<audio::AudioCapture> audio;
    WebcamHandle webcam;
    {
        auto st = lock_or_recover(*state);
        stop = std::move(st->capture_stop);
        // Needed although the value was moved out: a moved-from optional still counts as holding a
        // value, so capture_run_live would go on answering true.
        st->capture_stop.reset();
        stop.reset();  // the run sees its channel closed and ends by itself

        audio = std::move(st->audio);
        st->audio.reset();
        if (hooks.take_webcam) webcam = hooks.take_webcam(*st);

        // A running save gives the status back itself when it ends.
        if (st->status != StatusName::Saving) st->status = StatusName::Idle;
        set_capture_active_flag(false);
        st->capture_started_at.reset();
        st->last_frame_at.reset();
        st->picture_came = false;
        st->measured_fps.reset();

        const std::uint32_t hold = hold_seconds(st->settings);
        // The frames held so far go with the old buffer; the new one starts empty and is sized by
        // the hold setting.
        st->buffer = std::make_unique<ReplayBuffer>(replay_hold_ms(hold), next_buffer_id());
        input_overlay::input_samples_reset(plus_two(hold));

        captured_pid().store(0);
        input_overlay::clear_foreground_check();
    }
    webcam.reset();
    audio.reset();
    return Ok();
}

bool capture_run_live(const DaemonState& st) { return st.capture_stop.has_value(); }

Status restart_capture(const StateHandle& state, const std::shared_ptr<EventSink>& sink) {
    // Read before the stop and start because a fresh start clears the mute. It is only ever set
    // back to true below, so an unmuted microphone stays as the start left it.
    const bool muted = mic_muted().load();
    VANTLE_TRY(stop_game_capture(state));
    Status started = start_game_capture(state, sink, false);
    if (muted) mic_muted().store(true);
    return started;
}

void emit_game_stopped(EventSink& sink, const DetectedGame& game) {
    (void)emit_json_value(sink, "game-stopped", [&] { return detected_game_json(game); });
}

}  // namespace vantle::capture
