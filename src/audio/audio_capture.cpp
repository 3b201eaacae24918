/*
 * Starts the audio thread, carries its stop signal, and sets up the spill and session of the
 * tracks. A start fills one set of parameters, shares the control, live mask and tracks in it with
 * an `AudioCapture` handle, and runs the installed body on a new thread. Destroying the handle
 * sends the stop and then waits for the thread. Each start takes its own copy of the body, so a
 * replacement has to be installed before the capture it is meant for.
 */
#include "audio/audio_capture.h"

#include <array>
#include <limits>
#include <utility>

#include "game_fixes/flags.h"
#include "core/recording_session.h"
#include "library/clip_paths.h"
#include "core/log.h"
#include "settings/record.h"

namespace vantle::audio {

// ---- Control channel -----------------------------------------------------------------

void AudioControl::send_stop() {
    {
        // Setting the flag under the lock keeps a waiter that has just tested it, but does not
        // sleep yet, from missing the wake-up.
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

bool AudioControl::stop_received() const {
    std::lock_guard lk(mu_);
    return stop_;
}

void AudioControl::wait_for_stop() const {
    std::unique_lock lk(mu_);
    // A stop sent before the wait returns at once, and a spurious wake-up goes back to sleep.
    cv_.wait(lk, [&] { return stop_; });
}

bool AudioControl::wait_for_stop(std::chrono::nanoseconds timeout) const {
    std::unique_lock lk(mu_);
    // True if a stop has come, even right at the deadline, and false if the time ran out without
    // one.
    return cv_.wait_for(lk, timeout, [&] { return stop_; });
}

// Runs on the new thread ahead of the body, so that the handle's destructor can tell whether it is
// being called from that thread.
void detail::enter_audio_thread(AudioControl& control) {
    std::lock_guard lk(control.mu_);
    control.thread_ = std::this_thread::get_id();
}

// ---- The thread body -------------------------------------------------------------------

namespace {

std::mutex g_body_mu;
AudioThreadBody g_body;

AudioThreadBody installed_body() {
    std::lock_guard lk(g_body_mu);
    // An empty body selects the default one, so installing an empty function restores it.
    return g_body ? g_body : AudioThreadBody(default_audio_thread_body);
}

}  // namespace

void set_audio_thread_body(AudioThreadBody body) {
    std::lock_guard lk(g_body_mu);
    g_body = std::move(body);
}

// Captures no sound: it marks the thread as started, then blocks until the stop.
void default_audio_thread_body(AudioThreadParams params) {
    params.live_mask->fetch_or(LIVE_STARTED);
    params.control->wait_for_stop();
}

// ---- The handle ------------------------------------------------------------------------

AudioCapture::AudioCapture(std::shared_ptr<AudioControl> control, platform::Clock::MonoTime started_at,
                           std::shared_ptr<AudioTracks> tracks, std::shared_ptr<std::atomic<std::uint8_t>> live_mask,
                           Thread thread)
    : control_(std::move(control)),
      started_at_(started_at),
      tracks_(std::move(tracks)),
      live_mask_(std::move(live_mask)),
      thread_(std::move(thread)) {}

AudioCapture::~AudioCapture() {
    // The stop has to come before the join, which would otherwise wait for a body that was never
    // told to end.
    control_->send_stop();
    // A handle whose thread could not be started holds an empty `Thread`, with nothing to wait
    // for.
    if (!thread_.joinable()) return;
    bool on_audio_thread;
    {
        std::lock_guard lk(control_->mu_);
        on_audio_thread = control_->thread_ == std::this_thread::get_id();
    }
    // Joining itself would never return; the thread ends on its own after the stop.
    if (on_audio_thread)
        thread_.detach();
    else
        thread_.join();
}

// ---- Starting ----------------------------------------------------------------------------

std::shared_ptr<AudioCapture> start_audio_capture(platform::Clock::MonoTime start, std::uint32_t keep_seconds,
                                                  bool desktop, bool game, bool mic,
                                                  const std::optional<std::string>& mic_device,
                                                  std::optional<std::uint32_t> target_pid,
                                                  std::shared_ptr<EventSink> sink) {
    // The same condition sets `taps_wanted` in `spawn_audio_thread`, and the two must stay alike.
    // A microphone alone wants no taps, even with a target process.
    const bool taps_wanted = target_pid.has_value() && (desktop || game);
    auto tracks = std::make_shared<AudioTracks>(keep_seconds, taps_wanted);
    return spawn_audio_thread(start, std::move(tracks), desktop, game, mic, mic_device, target_pid, std::move(sink),
                              false);
}

std::shared_ptr<AudioCapture> spawn_audio_thread(platform::Clock::MonoTime start, std::shared_ptr<AudioTracks> tracks,
                                                 bool desktop, bool game, bool mic,
                                                 const std::optional<std::string>& mic_device,
                                                 std::optional<std::uint32_t> target_pid,
                                                 std::shared_ptr<EventSink> sink, bool reopen) {
    AudioThreadParams p;
    p.control = std::make_shared<AudioControl>();
    p.start = start;
    p.tracks = tracks;
    p.sink = std::move(sink);
    p.live_mask = std::make_shared<std::atomic<std::uint8_t>>(0);
    p.desktop = desktop;
    p.game = game;
    p.mic = mic;
    p.target_pid = target_pid;
    // An empty device name counts as none. A named device turns off following the default
    // microphone; otherwise the `default_mic_follow` switch decides.
    if (mic_device && !mic_device->empty()) {
        p.mic_device = mic_device;
        p.follow_default_mic = false;
    } else {
        p.follow_default_mic = capture::game_fix_on("default_mic_follow");
    }
    p.taps_wanted = target_pid.has_value() && (desktop || game);
    p.reopen = reopen;

    // Copied out before `p` moves into the thread's function, because the handle needs the same
    // control and mask.
    auto control = p.control;
    auto live_mask = p.live_mask;
    auto body = installed_body();
    auto thread = spawn_named_thread("", [body = std::move(body), p = std::move(p)]() mutable {
        detail::enter_audio_thread(*p.control);
        body(std::move(p));
    });
    if (!thread) {
        write_log_line("audio: could not start the audio thread: " + thread.error());
        // A failed start still gives a handle, not null; no body ran, so its live mask stays 0.
        return std::make_shared<AudioCapture>(std::move(control), start, std::move(tracks), std::move(live_mask),
                                              Thread());
    }
    return std::make_shared<AudioCapture>(std::move(control), start, std::move(tracks), std::move(live_mask),
                                          std::move(*thread));
}

// ---- Long buffer and session -----------------------------------------------------------

void apply_audio_buffer_config(AudioTracks& tracks, const Settings& settings) {
    std::optional<std::filesystem::path> folder;
    // Without a long buffer or a session recording the tracks get no folder.
    if (settings.long_buffer_minutes > 0 || session_recording_on().load())
        folder = clip_folder_or_default(settings);
    constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
    // Two seconds more than the setting, held at the maximum instead of wrapping: 30 gives 32, and
    // the two highest settings both give `U32_MAX`.
    const std::uint32_t keep = settings.buffer_seconds > U32_MAX - 2 ? U32_MAX : settings.buffer_seconds + 2;

    const std::array<std::pair<LockedTrack*, std::uint8_t>, 3> order{
        {{&tracks.game, GAME_TRACK}, {&tracks.desktop, DESKTOP_TRACK}, {&tracks.microphone, MICROPHONE_TRACK}}};
    for (const auto& entry : order) {
        // Each track lock ends with its pass, so two are never held together here.
        auto t = entry.first->lock();
        audio_track_set_spill(*t, folder, keep);
    }
    // The session slot has its own lock: read it before any track lock is taken.
    const auto session = current_shared_session();
    for (auto [track, index] : order) {
        auto t = track->lock();
        audio_track_set_session(*t, session, index);
    }
}

}  // namespace vantle::audio
