/*
 * Recovers capture that has gone wrong: audio sources that drop out, a machine that slept, a
 * screen or game run that ended by itself, and frames that stop arriving. Audio recovery works
 * through one shared record of atomics: requests are filed there, and a tick's audio step either
 * judges the attempt in flight or decides whether the next is due. The other rules copy what they
 * need from the daemon state under its lock, let go, and then query windows or start capture
 * through the ports. A running capture that must start over gets only a stored restart request.
 * Time windows and counters keep a lasting fault from causing endless restarts or repeated
 * warnings.
 */
#include "capture/supervisor_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "audio/audio_capture.h"
#include "audio/tracks.h"
#include "capture/health_port.h"
#include "capture/shared_state.h"
#include "capture/supervisor.h"
#include "core/event_mirrors.h"

namespace vantle::capture {

namespace {

using MonoTime = platform::Clock::MonoTime;

// How long the attempt count stays valid after the latest attempt started, and how old a reconnect
// may be for the final warning to speak of dropouts.
constexpr std::uint64_t kTenMinutesMs = 600'000;
constexpr std::uint64_t kAttemptSilentMs = 30'000;
constexpr std::uint64_t kMicSilentMs = 5'000;
constexpr std::uint64_t kDeviceResetEveryMs = 120'000;
// Top bit of the live mask: the audio thread has reported. The low seven bits tell which sources
// came up, so a mask of just 0x80 means it started with none.
constexpr std::uint8_t kLiveStarted = 0x80;
constexpr auto kWakeGap = std::chrono::seconds(20);
constexpr std::uint64_t kWakeRestartEvery = 20;
constexpr std::uint64_t kRestartFailureToastAfter = 8;
constexpr std::uint64_t kScreenRestartWindow = 60;
// The fifth time a screen recording's capture ends by itself within a minute, it ends.
constexpr std::size_t kScreenRestartsBeforeGivingUp = 4;
constexpr std::uint64_t kFramesRecent = 12;
// A run that has delivered a frame, or that follows a recent restart, is judged after 12 s. One
// that has not framed yet gets 45 s, since a starting game may take that long to draw.
constexpr std::uint64_t kStallAfterFrames = 12;
constexpr std::uint64_t kStallNeverFramed = 45;
constexpr std::uint64_t kRestartedRecently = 120;
constexpr std::uint64_t kStalledRestartQuiet = 20;
constexpr std::uint64_t kNoFramesRestartEvery = 600;

constexpr const char* kScreenKeptStopping = "Screen recording kept stopping, so Vantle stopped it.";

// Whole seconds, rounded down: 7.9 s gives 7, so a test for 8 passes only after the full 8 s. A
// `then` in the future gives 0.
std::uint64_t secs_between(MonoTime now, MonoTime then) {
    if (now <= then) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// Clamped at 0, because another thread may store a time slightly later than the caller's `now_ms`,
// and the unsigned difference would wrap to a huge age.
std::uint64_t ms_since(std::uint64_t now_ms, std::uint64_t then_ms) { return now_ms > then_ms ? now_ms - then_ms : 0; }

// Forgets the request and the running attempt but keeps the attempt count and its start time, so
// dropping a request does not buy a new series of attempts.
void clear_request(AudioReopen& r) {
    r.requested_at.store(0);
    r.sources.store(0);
    r.in_flight.store(false);
}


}  // namespace

// ---------------------------------------------------------------------------------
// The audio reopen record.

AudioReopen& audio_reopen() {
    // One record for the whole process, so device notifications can reach it without a supervisor
    // at hand.
    static AudioReopen r;
    return r;
}

// Files a request without reopening anything; the supervisor's next audio step picks it up.
// Repeated calls merge their source bits.
void request_audio_reopen(std::uint8_t sources, std::uint64_t now_ms) {
    auto& r = audio_reopen();
    // The supervisor reads the request time first: the sources must be there before it.
    r.sources.fetch_or(sources);
    // Compared with `seen` in `check_attempt`, this count reveals a request that came in after the
    // running attempt began.
    r.requests.fetch_add(1);
    std::uint64_t none = 0;
    // Zero means no request, so only the first one sets the time. Later ones keep it, or a device
    // that fails repeatedly would keep pushing the back-off ahead of itself.
    r.requested_at.compare_exchange_strong(none, now_ms);
}

// A changed device list may mean the device is back, so the attempts start over, at most once in
// two minutes: a change at 100 s resets the count, one at 150 s is ignored, one at 220 s resets it
// again. It files no request itself.
void audio_reopen_device_list_changed(std::uint64_t now_ms) {
    auto& r = audio_reopen();
    std::uint64_t last = r.device_reset_at.load();
    if (last != 0 && ms_since(now_ms, last) < kDeviceResetEveryMs) return;
    // When two notifications race, only the one that swaps in its time goes on to the reset.
    if (!r.device_reset_at.compare_exchange_strong(last, now_ms)) return;
    r.attempt.store(0);
}

void connect_audio_source_changes() {
    audio::SourceChangePort port;
    port.device_lost = &request_audio_reopen;
    port.device_list_changed = &audio_reopen_device_list_changed;
    audio::install_source_change_port(port);
}

// Withdraws the request and lets a later failure warn again. The attempt count and its start time
// stay, so attempts made shortly before still count.
void reset_audio_reopen() {
    auto& r = audio_reopen();
    r.requested_at.store(0, std::memory_order_release);
    r.sources.store(0, std::memory_order_release);
    r.in_flight.store(false, std::memory_order_release);
    r.gave_up.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------------

RecoveryRules::RecoveryRules(StateHandle state, SinkHandle sink, SupervisorPorts& ports)
    : state_(std::move(state)), sink_(std::move(sink)), ports_(ports) {}

// The stall check comes before the decision, so a request it files is considered in the same tick.
void RecoveryRules::audio_reopen_step() {
    const std::uint64_t now = reopen_clock_ms(ports_.clock().now());
    // One audio step per tick: a running attempt is looked at, and nothing else.
    if (audio_reopen().in_flight.load(std::memory_order_acquire)) {
        check_attempt(now);
        return;
    }
    microphone_stall(now);
    attempt_decision(now);
}

// Judges the attempt in flight by the new thread's live mask. Until the thread reports, the
// attempt stays open, for at most 30 s; a failed one leaves the request standing for another try.
void RecoveryRules::check_attempt(std::uint64_t now) {
    auto& r = audio_reopen();
    std::uint8_t mask = 0;
    {
        auto st = lock_or_recover(*state_);
        // Without an audio capture there is nothing left to reconnect, so the request goes too.
        if (!st->audio) {
            st.unlock();
            clear_request(r);
            return;
        }
        mask = st->audio->live_mask();
    }
    const std::uint32_t attempt = r.attempt.load();
    if (mask & kLiveStarted) {
        const std::uint8_t ok = mask & 0x7f;
        // A request withdrawn meanwhile leaves nothing wanted, which passes the test below as a
        // success.
        const std::uint8_t wanted = r.requested_at.load() != 0 ? r.sources.load() : 0;
        r.in_flight.store(false, std::memory_order_release);
        // Every wanted source must be up. With wanted 0b11 and only 0b01 live, the result 0b01
        // differs from 0b11 and the attempt has failed.
        if ((wanted & ok) == wanted) {
            r.last_success_at.store(now);
            // Equal counts mean nobody asked again since the attempt began, so the request is
            // done. Otherwise its sources stay and the back-off starts from now.
            if (r.requests.load() == r.seen.load()) {
                r.requested_at.store(0);
                r.sources.store(0);
            } else {
                r.requested_at.store(now);  // a newer request is handled next
            }
            ports_.log(fmt::format("audio: {} reconnected (attempt {} of {})", audio::audio_source_names(wanted), attempt,
                                   kAudioReopenMaxAttempts));
        } else {
            // The next back-off runs from the moment of failure, not from the original request.
            r.requested_at.store(now);
            ports_.log(fmt::format("audio: {} did not come back (attempt {} of {}; live mask {:#x})",
                                   audio::audio_source_names(wanted), attempt, kAudioReopenMaxAttempts, mask));
        }
        return;
    }
    if (ms_since(now, r.attempt_started_at.load()) >= kAttemptSilentMs) {
        ports_.log(fmt::format("audio: reopen attempt {} never reported; counting it as failed", attempt));
        r.in_flight.store(false, std::memory_order_release);
        r.requested_at.store(now);
    }
}

// Catches a microphone that is marked live but has delivered nothing for 5 s, and turns that into
// an ordinary reopen request. It stands back while a request is pending, as that one will replace
// the audio thread anyway.
void RecoveryRules::microphone_stall(std::uint64_t now) {
    auto& r = audio_reopen();
    if (r.requested_at.load() != 0) return;
    if (!ports_.game_fix_on("mic_stall_reopen")) return;
    bool stalled = false;
    {
        auto st = lock_or_recover(*state_);
        const auto& capture = st->audio;
        if (!capture || !capture->tracks()) return;
        const std::uint8_t mask = capture->live_mask();
        if (!(mask & kLiveStarted) || !(mask & audio::SOURCE_MICROPHONE)) return;
        auto& last = capture->tracks()->mic_last_delivery_ms;
        const std::uint64_t at = last.load();
        // Zero means no delivery time to judge by. The `now >= at` test guards the unsigned
        // subtraction against a delivery stamped after `now` was read.
        if (at != 0 && now >= at && now - at >= kMicSilentMs) {
            // Cleared so that the same old timestamp cannot trigger another reopen; a new delivery
            // time is needed before a stall can be found again.
            last.store(0);
            stalled = true;
        }
    }
    if (!stalled) return;
    ports_.log("audio: microphone stopped delivering, reopening it");
    request_audio_reopen(audio::SOURCE_MICROPHONE, now);
}

// Decides what becomes of a pending request: wait, give up with one warning, or replace the audio
// thread. An attempt is marked in flight before the old thread is taken down, and its outcome is
// read by `check_attempt` on later ticks.
void RecoveryRules::attempt_decision(std::uint64_t now) {
    auto& r = audio_reopen();
    const std::uint64_t requested_at = r.requested_at.load();
    if (requested_at == 0) return;
    {
        auto st = lock_or_recover(*state_);
        if (!st->audio) {
            st.unlock();
            clear_request(r);
            return;
        }
        if (st->status != StatusName::Capturing) return;  // the request waits
    }

    const std::uint32_t attempt = r.attempt.load();
    const std::uint64_t started = r.attempt_started_at.load();
    // Measured from the latest attempt, not the first: ten quiet minutes make the old count void.
    const bool recent = started != 0 && ms_since(now, started) < kTenMinutesMs;

    // The request is dropped here, so later ticks stay idle until a new one is filed. That one is
    // dropped as well until ten minutes have passed or a device list change has reset the count.
    if (attempt >= kAudioReopenMaxAttempts && recent) {
        const std::uint8_t sources = r.sources.load();
        r.requested_at.store(0);
        r.sources.store(0);
        // Only the first give-up of a series warns; the flag is cleared when a new series starts.
        if (r.gave_up.exchange(true)) return;
        const std::string names = audio::audio_source_names(sources);
        const std::uint64_t success = r.last_success_at.load();
        std::string suffix;
        if (success != 0) suffix = fmt::format(" (last reconnect {} s ago)", ms_since(now, success) / 1000);
        std::string text;
        // A recent reconnect means the device comes and goes; without one it did not come back at
        // all. The user is told which.
        if (success != 0 && ms_since(now, success) < kTenMinutesMs) {
            text = fmt::format(
                "{} keeps dropping out. After {} reconnects in ten minutes Vantle has stopped trying; check the "
                "device, then toggle the source in Settings or restart capture.",
                names, kAudioReopenMaxAttempts);
        } else {
            text = fmt::format(
                "{} could not be reconnected after {} attempts. Check the device, then toggle the source in "
                "Settings or restart capture to try again.",
                names, kAudioReopenMaxAttempts);
        }
        if (sources & audio::SOURCE_MICROPHONE) text += " A microphone that is plugged back in is picked up by itself.";
        ports_.log(fmt::format("audio: giving up on {} after {} attempts{}", names, kAudioReopenMaxAttempts, suffix));
        (void)sink_->emit("audio-warning", json::Json(text));
        return;
    }

    // The number of the attempt about to be made, which picks its delay: after 2 recent attempts
    // the index is 3 and the wait is entry 2 of the table. An outdated count starts at 1 again.
    const std::uint32_t index = recent ? std::min(attempt + 1, kAudioReopenMaxAttempts) : 1;
    if (ms_since(now, requested_at) < kAudioReopenBackoffMs[index - 1]) return;

    std::uint32_t next = 1;
    if (attempt != 0 && recent) {
        next = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
    } else {
        r.gave_up.store(false);
    }
    r.attempt.store(next);
    r.attempt_started_at.store(now);
    // Noted before the old thread is stopped, so a device lost during the exchange counts as a
    // newer request.
    r.seen.store(r.requests.load());
    r.in_flight.store(true, std::memory_order_release);

    // The old thread is stopped and joined without the lock.
    std::shared_ptr<audio::AudioCapture> taken;
    {
        auto st = lock_or_recover(*state_);
        taken = std::move(st->audio);
        st->audio.reset();
    }
    std::optional<MonoTime> started_at;
    std::shared_ptr<audio::AudioTracks> tracks;
    if (taken) {
        // The start time and the tracks are taken over before the old capture is let go: the new
        // thread continues the same recording on the same timeline.
        started_at = taken->started_at();
        tracks = taken->tracks();
        taken.reset();
    }

    const std::string names = audio::audio_source_names(r.sources.load());
    bool reopened = false;
    if (started_at && tracks) {
        auto st = lock_or_recover(*state_);
        // The lock was free while the old thread ended, so capture may have stopped or been given
        // new audio since. Spawning regardless would attach a thread to the wrong run or replace a
        // live one.
        if (st->capture_stop && st->status != StatusName::Idle && !st->audio) {
            if (auto inputs = ports_.audio_inputs(*st)) {
                st->audio = ports_.spawn_audio_thread(*started_at, tracks, *inputs);
                reopened = st->audio != nullptr;
            }
        }
    }
    if (reopened) {
        ports_.log(fmt::format("audio: {} lost its device, reopening (attempt {} of {})", names, next,
                               kAudioReopenMaxAttempts));
    } else {
        // The abandoned attempt still counts towards the limit, but the request is gone and
        // nothing waits for a report.
        clear_request(r);
        ports_.log(fmt::format("audio: capture changed while {} was being reopened; attempt abandoned", names));
    }
}

// ---------------------------------------------------------------------------------

void RecoveryRules::session_lock_and_wake() {
    // Clearing the flag lets `screen_recording_watchdog` and `capture_died` act again, as both
    // hold back while it is set.
    if (session_locked().exchange(false)) ports_.log(fmt::format("session: {}", "unlocked, capture comes back"));

    const auto& clock = ports_.clock();
    const auto wall = clock.wall_now();
    const auto mono = clock.now();
    // With no earlier tick to compare, the first one is not taken for a wake. Later, a wall clock
    // 62 s ahead and a monotonic clock 2 s ahead differ by 60 s, well over the 20 s needed.
    bool wake = false;
    // A slow tick moves both clocks alike; only sleep moves the wall clock alone.
    if (last_tick_wall_ && last_tick_mono_) {
        const auto wall_gap = wall - *last_tick_wall_;
        const auto mono_gap = mono - *last_tick_mono_;
        wake = wall_gap - std::chrono::duration_cast<platform::Clock::WallTime::duration>(mono_gap) >= kWakeGap;
    }
    // Stored before any return, so the next tick compares with this one and a single sleep is seen
    // once.
    last_tick_wall_ = wall;
    last_tick_mono_ = mono;
    if (!wake) return;

    ports_.log("session: detector tick came after a long gap, treating it as a wake");
    if (last_wake_restart_ && secs_between(mono, *last_wake_restart_) < kWakeRestartEvery) return;
    // A request left while nothing captures would end the next run at its first step.
    if (lock_or_recover(*state_)->status == StatusName::Idle) return;
    // Set even when the game fix is off; it spaces out the wakes that get this far.
    last_wake_restart_ = mono;
    if (ports_.game_fix_on("wake_restart"))
        restart_request().store(static_cast<std::uint8_t>(RestartRequest::MachineWoke));
}

// ---------------------------------------------------------------------------------

void RecoveryRules::screen_recording_watchdog() {
    // Handles a screen recording whose capture ended by itself: restart it, or end it when its
    // target is gone or it keeps stopping. The state is copied first, so the port calls below run
    // without the lock.
    std::optional<ScreenTarget> screen;
    StatusName status = StatusName::Idle;
    bool game = false;
    {
        auto st = lock_or_recover(*state_);
        if (!st->screen) return;
        screen = st->screen;
        status = st->status;
        game = st->game.has_value();
    }
    // A run that is still going needs no help, a locked session is waited out, and with a game
    // present the restart belongs to `capture_died`.
    if (status != StatusName::Idle || session_locked().load() || game) return;

    if (!ports_.capture_target_exists(screen_capture_target(*screen))) {
        (void)ports_.stop_screen_recording(screen->kind == ScreenTarget::Kind::Window ? "window" : "display");
        return;
    }

    const auto now = ports_.clock().now();
    bool give_up = false;
    {
        auto& history = ports_.screen_restart_history();
        std::lock_guard lk(history.mu);
        auto& list = history.restarts;
        // Only restarts of the last minute count. After restarts at 0, 10, 20 and 30 s, a stop at
        // 40 s gives up, while one at 60 s finds the first expired and restarts.
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](MonoTime t) { return secs_between(now, t) >= kScreenRestartWindow; }),
                   list.end());
        if (list.size() >= kScreenRestartsBeforeGivingUp)
            give_up = true;
        else
            list.push_back(now);
    }

    // The restart was recorded before it is tried, so failed starts use up the limit too.
    if (!give_up) {
        ports_.log("screen: capture ended by itself, starting it again");
        if (auto started = ports_.start_game_capture(true); !started.ok())
            ports_.log("screen: restart failed, " + started.error());
        return;
    }

    ports_.log("screen: capture keeps stopping, ending the screen recording");
    // The session recording is ended and saved first, while the stopped run's audio and buffer
    // still exist.
    if (session_recording_on().load()) ports_.end_session_recording();
    // Without a screen target the next tick's watchdog returns at once instead of restarting what
    // was just given up.
    lock_or_recover(*state_)->screen.reset();
    // The run has ended, but its audio thread and buffer are still in place.
    if (auto stopped = ports_.stop_game_capture(); !stopped.ok())
        ports_.log("screen: stop failed, " + stopped.error());
    (void)sink_->emit("screen-recording",
                      json::Json{{"on", false}, {"reason", "error"}, {"error", kScreenKeptStopping}});
    sink_->overlay_show();
}

// ---------------------------------------------------------------------------------

void RecoveryRules::capture_died(const DetectedGame& tracked) {
    {
        // Only a run that ended without the user asking is brought back.
        auto st = lock_or_recover(*state_);
        if (st->status != StatusName::Idle || st->user_stopped) return;
    }
    if (session_locked().load()) return;

    ports_.stderr_line(fmt::format("game detector: capture died for {} (pid {}), restarting", tracked.name, tracked.pid));
    auto started = ports_.start_game_capture(true);
    if (started.ok()) {
        // A success ends the failing spell, so the next failure gets its full grace period again.
        restart_failed_since_.reset();
        return;
    }
    ports_.stderr_line("capture restart failed: " + started.error());
    const auto now = ports_.clock().now();
    // Only the first failure starts the timer. With ticks 2 s apart, failures at 0, 2, 4 and 6 s
    // stay out of the user's sight, and one at 8 s is reported.
    if (!restart_failed_since_) {
        restart_failed_since_ = now;
        ports_.log(fmt::format("detector: capture restart failed ({}); holding the toast until it persists",
                               started.error()));
    }
    if (secs_between(now, *restart_failed_since_) >= kRestartFailureToastAfter)
        report_capture_error(*state_, *sink_, started.error(), std::nullopt);
}

// ---------------------------------------------------------------------------------

void RecoveryRules::stalls() {
    const bool flag = ports_.game_fix_on("no_frames_restart");
    const auto& clock = ports_.clock();
    const auto now = clock.now();

    // Copied under the lock for a decision made without it; `generation` later tells whether it is
    // still the same run.
    std::optional<MonoTime> started_at, last_frame;
    std::optional<DetectedGame> game;
    bool stalled = false;
    std::uint64_t generation = 0;
    {
        auto st = lock_or_recover(*state_);
        if (st->status != StatusName::Capturing || !st->capture_started_at) return;
        // A screen recording without a game is not judged by its frames.
        if (!st->game && st->screen) return;
        started_at = st->capture_started_at;
        last_frame = st->last_frame_at;
        game = st->game;
        stalled = st->stalled;
        generation = st->generation;
    }

    auto& limiter = supervisor_restart_cell();
    bool restarted_recently = false;
    {
        std::lock_guard lk(limiter.mu);
        restarted_recently = limiter.at && secs_between(now, *limiter.at) < kRestartedRecently;
    }
    const bool frames_recent = last_frame && secs_between(now, *last_frame) < kFramesRecent;
    const std::uint64_t timeout = (last_frame || restarted_recently) ? kStallAfterFrames : kStallNeverFramed;
    const std::uint64_t running = secs_between(now, *started_at);
    // Counted from the run's start when no frame has come yet, so a run that never framed has a
    // quiet time too.
    const std::uint64_t quiet = secs_between(now, last_frame ? *last_frame : *started_at);
    // Window queries only when a branch needs them.
    std::optional<bool> in_front_cache;
    // Asked at most once per call, so the decision and the warning text rest on the same answer.
    // Without a game it is false, which rules out a restart.
    auto in_front = [&] {
        if (!in_front_cache) in_front_cache = game && ports_.frontmost_window_pid() == std::optional(game->pid);
        return *in_front_cache;
    };

    enum class Outcome { None, Recovered, Warn, Restart } outcome = Outcome::None;
    // A stall already reported either ends with fresh frames or, after 20 s of quiet with the game
    // in front, earns a restart. `allow_once_per` is asked last, so the limiter is consulted only
    // when everything else agrees.
    if (stalled) {
        if (frames_recent)
            outcome = Outcome::Recovered;
        else if (in_front() && flag && quiet >= kStalledRestartQuiet && !restarted_recently &&
                 allow_once_per(limiter, clock, kNoFramesRestartEvery))
            outcome = Outcome::Restart;
    } else {
        // Both must hold for a stall: the run is old enough and the last frame is not recent. At
        // 100 s into a run, a last frame 11 s ago passes and one 12 s ago does not.
        if (running < timeout || frames_recent) return;
        // A game without a visible window (minimised) is not reported.
        if (game && ports_.has_no_visible_window(game->pid)) return;
        // Where a restart is ruled out, by the game's place, the fix flag or the limiter, the user
        // gets a warning instead.
        if (in_front() && flag && allow_once_per(limiter, clock, kNoFramesRestartEvery))
            outcome = Outcome::Restart;
        else
            outcome = Outcome::Warn;
    }
    if (outcome == Outcome::None) return;

    // The decision was made without the lock: it stands only for the same run.
    {
        auto st = lock_or_recover(*state_);
        const bool same_run = st->generation == generation && st->status == StatusName::Capturing;
        switch (outcome) {
            case Outcome::Recovered:
                // Whoever clears the flag first announces the recovery; a flag already cleared
                // means nothing is left to tell.
                if (!st->stalled) return;
                st->stalled = false;
                break;
            case Outcome::Warn:
                // Setting the flag under the lock makes this one warning per stall: later ticks
                // take the stalled branch above.
                if (!same_run || st->stalled) return;
                st->stalled = true;
                break;
            case Outcome::Restart:
                if (!same_run) return;
                break;
            case Outcome::None:
                return;
        }
    }

    // Events and log lines go out after the lock is released.
    switch (outcome) {
        case Outcome::Recovered:
            ports_.log("capture: recovered, frames flowing");
            (void)sink_->emit("capture-recovered", json::Json(nullptr));
            break;
        case Outcome::Warn: {
            const std::string name = game ? game->name : "the game";
            const bool front = in_front();
            const std::string text =
                front ? "Couldn't capture " + name +
                            "'s window: no frames are arriving. If it runs in exclusive fullscreen, switch it to "
                            "borderless or windowed in the game's video settings, or check whether anti-cheat is "
                            "blocking screen capture."
                      : name + " is in the background, so no frames are arriving. Recording picks up again when it "
                               "has focus.";
            ports_.log("capture: stall warning — " + text);
            // A game in the background is expected to send no frames, so only a stall in front
            // counts as capture trouble, and only while the health mirror is on.
            if (front && event_mirrors().capture_health.load())
                count_capture_trouble(CaptureTrouble::Stall);
            emit_capture_stalled(*sink_, text);
            break;
        }
        case Outcome::Restart:
            ports_.log(fmt::format("capture: no frames for {} s with the game in front (d3d fullscreen: {}), starting over",
                                   quiet, false));
            // Only a request: this function does not stop the run itself, and the `stalled` flag
            // is left as it was.
            restart_request().store(static_cast<std::uint8_t>(RestartRequest::NoFramesInFront));
            break;
        case Outcome::None:
            break;
    }
}

}  // namespace vantle::capture
