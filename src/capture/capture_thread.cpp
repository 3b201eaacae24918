#include "capture/capture_thread.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "buffer/frame.h"
#include "buffer/replay_buffer.h"
#include "audio/audio_capture.h"
#include "capture/control.h"
#include "capture/encoder_choice.h"
#include "capture/encoder_failures.h"
#include "capture/save_port.h"
#include "capture/frame_shaping.h"
#include "capture/picture_backlog.h"
#include "capture/session_upkeep.h"
#include "capture/shared_state.h"
#include "core/state.h"
#include "core/event_sink.h"
#include "input_overlay/samples.h"
#include "core/log.h"
#include "core/perf.h"
#include "platform/user_texts.h"
#include "util/fd_io.h"
#include "util/saturating.h"
#include "util/threads.h"

namespace vantle::capture {

namespace {

using namespace std::chrono_literals;
using MonoTime = platform::Clock::MonoTime;

std::int64_t whole_seconds(MonoTime from, MonoTime to) {
    if (to < from) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

// ---------------------------------------------------------------------------------
// Process-wide switches.

std::atomic<bool> g_active{false};

struct Hooks {
    std::mutex mu;
    HotkeyModeHooks hotkeys;
    EncoderFactory encoder_factory;
};
Hooks& hooks() {
    static Hooks* h = new Hooks();  // lives for the whole process
    return *h;
}

// The screen-recording permission is asked for once per process.
std::atomic<bool> g_permission_asked{false};

// ---------------------------------------------------------------------------------
// The recording-clock times of submitted frames, consumed in order as encoded frames
// come out. A ring that only grows, so the steady state allocates nothing.
struct ClockPair {
    bool has = false;
    std::uint64_t ms = 0;
};

class ClockQueue {
public:
    ClockQueue() : ring_(64) {}
    void push(ClockPair p) {
        if (size_ == ring_.size()) grow();
        ring_[(head_ + size_) % ring_.size()] = p;
        ++size_;
    }
    void pop_back() {
        if (size_ > 0) --size_;
    }
    std::optional<ClockPair> pop_front() {
        if (size_ == 0) return std::nullopt;
        const ClockPair p = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return p;
    }
    void clear() { head_ = size_ = 0; }

private:
    void grow() {
        std::vector<ClockPair> bigger(ring_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
        ring_ = std::move(bigger);
        head_ = 0;
    }
    std::vector<ClockPair> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// How long the pending frame lasts, known once the next one is out: until the next
// frame's own time. Encoders hand frames back several submissions late, so the spacing
// of the submission that brought a frame out belongs to a later frame (most often a
// repeat one slot long), and would shorten every picture held longer than a slot. A
// pause lasts in the frame before it (one of more than 5 s is where a clip may start
// over). Without a later time (never, on a steady run): the encoder's frame length.
std::uint64_t pending_duration(std::int64_t new_pts, std::int64_t pending_pts, std::uint64_t frame_duration) {
    if (new_pts > pending_pts) return static_cast<std::uint64_t>(new_pts - pending_pts);
    return frame_duration;
}

// A window that sent no new picture for this long is taken as still: its last picture
// goes into the buffer and lasts there (a display's capture repeats the picture instead).
constexpr std::chrono::milliseconds kStillAfter{250};
// How often a still window's stream saying its picture is unchanged counts as frames
// arriving, for the watch that starts a capture over when none arrive.
constexpr std::chrono::seconds kStillAliveEvery{1};

// The pictures kept while an encoder starts: as many as fit in this much memory, at
// least a few and at most this many (thinned evenly beyond that).
constexpr std::size_t kStartBacklogBytes = std::size_t(128) << 20;
constexpr std::size_t kStartBacklogLeast = 4;
constexpr std::size_t kStartBacklogMost = 64;

std::string size_text(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& size) {
    if (!size) return "None";
    return fmt::format("Some(({}, {}))", size->first, size->second);
}

// A screenshot's copy of a picture; a picture whose fourth byte is padding is opaque in
// it (the picture's own memory is shared and stays as it is).
ScreenshotPicture screenshot_of(const FrameRef& pixels, std::uint32_t width, std::uint32_t height,
                                bool alpha_is_padding) {
    ScreenshotPicture shot;
    if (pixels) shot.bgra.assign(pixels.data(), pixels.data() + pixels.size());
    if (alpha_is_padding)
        for (std::size_t i = 3; i < shot.bgra.size(); i += 4) shot.bgra[i] = 255;
    shot.width = width;
    shot.height = height;
    return shot;
}

}  // namespace

bool run_end_wakes(RunEnd end) {
    switch (end) {
        case RunEnd::SessionLocked:
        case RunEnd::RestartRequested:
        case RunEnd::SessionEnded:
        case RunEnd::DeviceLost:
            return true;
        case RunEnd::StartFailed:
        case RunEnd::Stopped:
        case RunEnd::TargetGone:
        case RunEnd::EncoderStartFailed:
        case RunEnd::EncoderGaveUp:
            return false;
    }
    return false;
}

// ---------------------------------------------------------------------------------

struct CaptureRun::Impl {
    Impl(CaptureJob j, std::shared_ptr<const platform::Platform> p)
        : job(std::move(j)), platform(std::move(p)), clock(*platform->clock) {}

    CaptureJob job;
    std::shared_ptr<const platform::Platform> platform;
    const platform::Clock& clock;
    EncoderFactory factory;

    std::unique_ptr<ScreenSession> session;
    bool started = false;
    bool finished = false;
    std::optional<RunEnd> end;

    // Pacing constants.
    std::uint64_t fps = 1;  // requested rate, at least 1
    std::uint64_t interval_ms = 8;
    std::chrono::nanoseconds frame_period{};
    std::uint64_t cap_slots = 2;
    std::optional<MonoTime> clock_origin;
    WatchdogSettings wd;

    // Loop state.
    std::uint64_t base_ts = 0;
    bool has_base = false;
    std::uint64_t next_slot = 0;
    std::uint64_t pts_offset_ms = 0;
    std::optional<Picture> held;
    std::optional<BufferedFrame> pending;
    ClockQueue clock_queue;
    std::optional<std::uint64_t> last_submit_clock_ms;
    std::uint64_t last_submit_rel_ms = 0;
    bool previous_submit_ok = true;

    // A window that stopped drawing (still_step). When the held picture came, and the
    // pts of the newest picture sent to the encoder.
    std::optional<MonoTime> last_picture_at;
    std::int64_t last_picture_pts = 0;
    // The held picture came in a slot already filled and was not sent yet.
    bool held_waiting = false;
    // The repeat sent to bring the last picture out of an encoder that finishes a
    // picture only once the next one begins (its pts while it is inside), and where it
    // goes once the still picture's time is known: just before the picture that ended it.
    struct Placed {
        std::int64_t pts = 0;
        std::optional<std::int64_t> source_ms;
    };
    std::optional<std::int64_t> drain_pts;
    std::optional<Placed> drain_to;
    // The last picture is in the buffer as a still picture whose time runs on.
    bool still_pushed = false;
    bool picture_told = false;
    std::uint64_t unchanged_seen = 0;
    std::optional<MonoTime> alive_told_at;

    std::unique_ptr<VideoEncoder> encoder;
    std::uint32_t enc_w = 0, enc_h = 0;
    // The buffer is believed to hold this encoder's parameter sets (then they are only
    // asked for again at keyframes).
    bool params_given = false;
    // This encoder has brought a picture out.
    bool encoder_gave = false;
    EncodeErrorCount errors;

    // Submit timing over one-minute windows.
    std::uint64_t window_submits = 0, window_slow = 0;
    std::chrono::nanoseconds window_worst{0};
    MonoTime window_start{};

    // Watchdogs and the stats second.
    BlackFrameWatch black;
    FrozenWatch frozen;
    MonoTime stats_start{};
    std::uint32_t stats_frames = 0;
    std::optional<MonoTime> last_stall_line;
    std::optional<MonoTime> last_idle_tick;
    MonoTime last_device_test{};

    FramePool pool{8};

    // While an encoder starts (and until what came meanwhile is encoded), a thread of its
    // own takes the stream's pictures into the backlog, which the loop then works
    // through before it reads the stream again. A message that ends the stream stops
    // the intake and waits for the backlog's end.
    PictureBacklog<CapturedFrame> backlog;
    Thread intake;
    std::atomic<bool> intake_stop{false};
    std::mutex intake_mu;
    std::optional<std::string> intake_ended;  // why the stream ended, under intake_mu
    bool intake_closed = false;                // the channel closed, under intake_mu
    bool intake_draining = false;              // the encoder takes pictures: catching up
    // The run is driven by its own loop (`step`), which reads the stream.
    bool looping = false;

    ~Impl() { stop_intake(); }

    // ---- Small helpers ----------------------------------------------------------------
    SharedState& state() { return *job.state; }
    EventSink& sink() { return *job.sink; }
    bool is_current(const DaemonState& st) const { return st.generation == job.generation; }

    std::optional<std::uint64_t> clock_ms(MonoTime now) const {
        if (!clock_origin) return std::nullopt;
        if (now < *clock_origin) return 0;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *clock_origin).count());
    }
    std::uint64_t slot_of(std::uint64_t rel_ms) const { return sat_add(sat_mul(rel_ms, fps), 500) / 1000; }
    std::uint64_t slot_ms(std::uint64_t slot) const { return sat_mul(slot, 1000) / fps; }
    std::uint64_t slot_pts(std::uint64_t slot) const { return sat_add(slot_ms(slot), pts_offset_ms); }

    std::string game_name() {
        auto st = lock_or_recover(state());
        return st->game ? st->game->name : std::string("this game");
    }

    // ---- Start ------------------------------------------------------------------------
    bool start() {
        session = std::make_unique<ScreenSession>(platform, job.target);
        session->max_height = job.max_height;
        session->last_check = clock.now();
        session->last_hdr_check = session->last_check;
        session->fps = std::clamp<std::uint32_t>(job.fps, 1, 240);
        session->show_cursor = job.cursor;
        session->over = false;
        session->own_app_excluded = false;
        session->hdr_allowed = job.hdr;
        session->hdr_mode = HdrMode::Off;
        auto opened = open_stream(*session);
        if (!opened.ok()) {
            start_failed(opened.error());
            session.reset();
            end = RunEnd::StartFailed;
            return false;
        }
        started = true;

        fps = std::max<std::uint32_t>(job.fps, 1);
        interval_ms = std::max<std::uint64_t>(1000 / fps, 8);
        frame_period = std::chrono::nanoseconds(1'000'000'000 / fps);
        cap_slots = 2 * fps;
        {
            auto st = lock_or_recover(state());
            if (st->audio) clock_origin = st->audio->started_at();
        }
        wd = watchdog_settings(job.target, job.bitrate_kbps, job.fps);
        frozen = FrozenWatch(wd.frozen_after, wd.frozen_threshold, wd.frozen_restart);
        restart_request().store(0);
        (void)take_frozen_sample();  // what an earlier run left counts for nothing here
        // The scheduling boost of `mmcss_capture` has no counterpart here: the thread
        // keeps the system's default scheduling.

        {
            std::lock_guard lk(hooks().mu);
            factory = hooks().encoder_factory;
        }
        if (!factory) {
            auto platform_clock = platform->clock;
            factory = [platform_clock](std::uint32_t f, std::uint32_t w, std::uint32_t h, std::uint32_t kbps,
                                       const std::string& path) {
                return select_capture_encoder(f, w, h, kbps, path, platform_clock);
            };
        }
        const auto now = clock.now();
        stats_start = now;
        window_start = now;
        last_device_test = now;
        return true;
    }

    void start_failed(const StreamError& error) {
        const std::string text = error.with_causes();
        write_stderr_line("capture start failed: " + text);
        const bool exists = capture_target_exists(*platform, job.target);
        bool current = false, unwanted = false;
        std::optional<StopSender> stop;
        {
            auto st = lock_or_recover(state());
            current = is_current(*st);
            unwanted = !current || !st->capture_stop;
            if (current) {
                stop = std::move(st->capture_stop);
                st->capture_stop.reset();
                if (st->status == StatusName::Capturing) st->status = StatusName::Idle;
                st->capture_started_at.reset();
                st->last_frame_at.reset();
                st->measured_fps.reset();
            }
        }
        if (current) set_capture_active_flag(false);

        if (unwanted || !exists || (job.keep && text == "No capturable window")) {
            const std::uint32_t pid = job.target.kind == CaptureTarget::Kind::Window ? job.target.pid : 0;
            write_log_line(fmt::format("capture: start for pid {} gave up, no longer wanted ({})", pid, text));
            return;
        }
        if (job.target.kind == CaptureTarget::Kind::Window || job.keep) {
            report_capture_error(state(), sink(), "Could not start screen capture: " + text, std::nullopt);
            return;
        }
        end_screen_recording(text);
    }

    // A screen recording the user started whose capture never came up.
    void end_screen_recording(const std::string& text) {
        write_log_line("screen: capture could not start, ending the screen recording (" + text + ")");
        std::optional<ScreenTarget> screen;
        bool no_game = false;
        {
            auto st = lock_or_recover(state());
            screen = std::move(st->screen);
            st->screen.reset();
            no_game = !st->game.has_value();
        }
        if (!screen) return;
        if (no_game) {
            if (session_recording_on().exchange(false)) {
                const std::uint64_t owner = set_shared_session(nullptr);
                finish_session_journals(owner);
                write_log_line("session: dropped, its capture never started");
            }
            // The run cannot stop itself: capture control does it from a thread of its own.
            auto state_handle = job.state;
            auto stopper = spawn_named_thread(
                "", [state_handle] { (void)stop_game_capture(state_handle); }, DEFAULT_THREAD_STACK_BYTES);
            if (stopper.ok()) stopper->detach();
        }
        std::string user_text;
        if (platform->displays->preflight_screen_capture_access()) {
            if (job.target.kind == CaptureTarget::Kind::Monitor)
                user_text = job.target.display ? "Vantle could not record this display."
                                               : "The desktop did not share a screen. Try again and pick one in its dialog.";
            else
                user_text = "Vantle could not record this window.";
        } else {
            user_text = std::string(platform::system_text(
                "Vantle needs the Screen Recording permission. Turn Vantle on under System Settings, Privacy & "
                "Security, Screen & System Audio Recording, then start Vantle again."));
            if (!g_permission_asked.exchange(true)) {
                write_log_line("screen: asking macOS for the Screen Recording permission");
                (void)platform->displays->request_screen_capture_access();
            }
        }
        (void)sink().emit("screen-recording", json::Json{{"on", false}, {"reason", "error"}, {"error", user_text}});
        sink().overlay_show();
    }

    // ---- Loop -------------------------------------------------------------------------
    bool step() {
        if (!started || end) return false;
        if (job.stop.stopped()) {
            end = RunEnd::Stopped;
            return false;
        }
        if (session_locked().load()) {
            write_log_line("capture: session locked, standing down until it is unlocked");
            end = RunEnd::SessionLocked;
            return false;
        }
        if (auto why = take_restart_request()) {
            write_log_line("capture: starting over because " + std::string(*why));
            end = RunEnd::RestartRequested;
            return false;
        }
        looping = true;
        // The intake reads the stream until the encoder has brought a picture out (its
        // program runs and takes what it is given) and what it took is worked through
        // but for the newest one, so no picture that comes meanwhile is lost to a full
        // channel. From the first picture out on it keeps every picture again (until
        // it is full once more).
        if (intake.joinable() && encoder_gave && encoder) {
            if (!intake_draining) backlog.restart_thinning();
            intake_draining = true;
            if (backlog.size() <= 1) stop_intake();
        }
        if (auto queued = backlog.pop()) {
            handle_frame(std::move(*queued));
            return !end;
        }
        if (intake.joinable()) {
            idle_step();
            clock.sleep_for(4ms);
            return !end;
        }
        take_intake_end();
        NextFrame next;
        {
            PerfStageTimer t(PerfStage::WaitingForFrame);
            next = next_frame(*session);
        }
        if (std::holds_alternative<SessionEnded>(next)) {
            backend_error(SessionEnded::kMessage);
        } else if (auto* frame = std::get_if<CapturedFrame>(&next)) {
            handle_frame(std::move(*frame));
        } else {
            idle_step();
        }
        return !end;
    }

    void backend_error(const std::string& error) {
        write_stderr_line("capture error: " + error);
        write_log_line("capture: backend error: " + error);
        clock.sleep_for(250ms);
        const std::string target = target_debug(job.target);
        if (capture_target_exists(*platform, job.target)) {
            // The only error the stream hands over is the end of the session.
            write_log_line("capture: WGC session ended for live " + target + ", leaving restart to the detector");
            end = RunEnd::SessionEnded;
            return;
        }
        write_stderr_line("capture: target " + target + " gone, treating as a clean close");
        write_log_line("capture: " + target + " gone, stopping");
        std::shared_ptr<WakeChannel> wake;
        {
            auto st = lock_or_recover(state());
            wake = st->supervisor_wake;
        }
        if (wake) wake->send();
        end = RunEnd::TargetGone;
    }

    void handle_frame(CapturedFrame frame) {
        if (!started || end) return;
        const auto now = clock.now();

        tell_picture_came();
        // Stats second.
        ++stats_frames;
        if (now - stats_start >= 1s) {
            const double secs = std::chrono::duration<double>(now - stats_start).count();
            const float measured = static_cast<float>(stats_frames / std::max(secs, 0.001));
            {
                auto st = lock_or_recover(state());
                if (is_current(*st)) st->measured_fps = measured;
            }
            if (wd.frozen_watch) frozen.second(stats_frames, clock);
            stats_start = now;
            stats_frames = 0;
        }

        if (frame.nv12) {
            handle_nv12_frame(std::move(frame), now);
            return;
        }

        // A waiting screenshot gets this frame as it came.
        answer_screenshot(frame.pixels, frame.width, frame.height, frame.alpha_is_padding);

        {
            PerfStageTimer t(PerfStage::BlackFrameCheck);
            const bool is_black = frame_is_black(frame.pixels.data(), frame.pixels.size(), frame.width, frame.height);
            black.observe(is_black, now, [this] { return game_name(); }, sink());
        }

        Picture pic{std::move(frame.pixels), frame.width, frame.height};
        {
            PerfStageTimer t(PerfStage::DownscaleCpu);
            if (auto capped = downscale_to_cap(pic.pixels, job.max_height, pic.width, pic.height, pool))
                pic = std::move(*capped);
        }
        if (encoder && encoder->accepts_padded_frames() && wd.resize_keeps_replay && pic.width >= 32 &&
            pic.height >= 32 && pic.width <= enc_w && pic.height <= enc_h &&
            !(even_size(pic.width) == enc_w && even_size(pic.height) == enc_h)) {
            pic.pixels = letterbox_into(pic.pixels, pic.width, pic.height, enc_w, enc_h, pool);
            pic.width = enc_w;
            pic.height = enc_h;
        }
        pic.alpha_is_padding = frame.alpha_is_padding;
        const std::uint32_t ew = even_size(pic.width);
        const std::uint32_t eh = even_size(pic.height);

        if (job.resume && ew >= 128 && eh >= 128) hand_over(ew, eh, picture_clock_ms(frame.timestamp_ms, now));

        if (!encoder || encoder->width() != ew || encoder->height() != eh) {
            if (encoder) restart_for_new_size(ew, eh);
            // The pictures that come while the encoder starts (seconds, on a busy machine
            // or with a slow encoder program) are kept, to follow this one at their own
            // times: the clip moves from its start, and its picture keeps its sound's time.
            start_intake(pic.pixels.size());
            if (!open_encoder(ew, eh)) return;
        }
        pace(pic, frame.timestamp_ms);
        update_direct_nv12();
    }

    // Where a picture shown at `ts` (the host clock's milliseconds) lies on the recording
    // clock, as `pace` places it: its own time when usable, else `now`.
    std::optional<std::uint64_t> picture_clock_ms(std::uint64_t ts, MonoTime now) const {
        const auto shown = MonoTime(std::chrono::milliseconds(ts));
        const bool usable = ts != 0 && shown <= now && clock_origin && shown >= *clock_origin;
        return clock_ms(usable ? shown : now);
    }

    // ---- Pictures taken while an encoder starts -----------------------------------------
    void start_intake(std::size_t picture_bytes) {
        if (!looping || intake.joinable() || !session || !session->frames) return;
        backlog.reserve(PictureBacklog<CapturedFrame>::capacity_for(picture_bytes, kStartBacklogBytes,
                                                                    kStartBacklogLeast, kStartBacklogMost));
        backlog.restart_thinning();
        intake_draining = false;
        intake_stop.store(false);
        FrameChannel::Receiver* frames = &*session->frames;
        auto started = spawn_named_thread(
            "vantle-capture-intake", [this, frames] { intake_loop(*frames); }, DEFAULT_THREAD_STACK_BYTES);
        if (started.ok()) intake = std::move(started).value();
    }

    // Pictures that come while the encoder starts count as frames arriving (told once a
    // second), as a still window's word that it has not changed does: the watch that
    // starts a capture without frames over leaves a slow encoder start alone.
    void intake_loop(FrameChannel::Receiver& frames) {
        std::optional<MonoTime> told;
        while (!intake_stop.load()) {
            StreamMessage msg;
            const auto got = frames.recv_for(20ms, msg);
            if (got == FrameChannel::Receiver::Status::Timeout) continue;
            if (got == FrameChannel::Receiver::Status::Closed) {
                std::lock_guard lk(intake_mu);
                intake_closed = true;
                return;
            }
            if (msg.kind != StreamMessage::Kind::Frame) {
                std::lock_guard lk(intake_mu);
                intake_ended = std::move(msg.reason);
                return;
            }
            (void)backlog.push(std::move(msg.frame));
            const auto now = clock.now();
            if (told && now - *told < kStillAliveEvery) continue;
            told = now;
            auto st = lock_or_recover(state());
            if (is_current(*st)) st->last_frame_at = now;
        }
    }

    void stop_intake() {
        if (!intake.joinable()) return;
        intake_stop.store(true);
        intake.join();
    }

    // The stream ended while the intake read it: the session is over, as `next_frame`
    // would have found.
    void take_intake_end() {
        std::lock_guard lk(intake_mu);
        if (intake_ended) write_log_line("capture: session over (" + *intake_ended + ")");
        if ((intake_ended || intake_closed) && session) session->over = true;
        intake_ended.reset();
        intake_closed = false;
    }

    // The first picture of the run: a save that finds nothing buffered knows the source
    // gives pictures.
    void tell_picture_came() {
        if (picture_told) return;
        picture_told = true;
        auto st = lock_or_recover(state());
        if (is_current(*st)) st->picture_came = true;
    }

    // A picture the stream converted straight into the encoder's input.
    void handle_nv12_frame(CapturedFrame frame, MonoTime now) {
        {
            PerfStageTimer t(PerfStage::BlackFrameCheck);
            black.observe(frame.black, now, [this] { return game_name(); }, sink());
        }
        update_direct_nv12();
        // Converted for an encoder that has gone since (a new size, a restart): the
        // picture is left out, as one the stream did not send.
        if (!encoder || !encoder->takes_nv12() || encoder->width() != frame.width ||
            encoder->height() != frame.height)
            return;
        pace(Picture{std::move(frame.nv12), frame.width, frame.height, true}, frame.timestamp_ms);
    }

    // The stream converts pictures straight into NV12 while they need nothing done to
    // them here: an encoder that takes NV12 at their very size, no height cap below
    // them, and no screenshot waiting for a picture as it came.
    void update_direct_nv12() {
        if (!session || !session->stream || !session->stream->output) return;
        std::uint32_t w = 0, h = 0;
        if (encoder && encoder->takes_nv12() && !screenshot_waiting() &&
            !(job.max_height && *job.max_height > 1 && *job.max_height < encoder->height())) {
            w = encoder->width();
            h = encoder->height();
        }
        session->stream->output->set_direct_nv12(w, h);
    }

    bool screenshot_waiting() {
        auto st = lock_or_recover(state());
        return st->screenshot_request != nullptr;
    }

    void answer_screenshot(const FrameRef& pixels, std::uint32_t width, std::uint32_t height,
                           bool alpha_is_padding) {
        std::shared_ptr<ScreenshotReply> reply;
        {
            auto st = lock_or_recover(state());
            reply = std::move(st->screenshot_request);
        }
        if (reply) reply->send(screenshot_of(pixels, width, height, alpha_is_padding));
    }

    // ---- Buffer replacement and hand-over ----------------------------------------------
    // A new empty replay buffer for the current settings, when this run is still the
    // current one; the input time line starts over with it. `for_new_size`: because the
    // picture changed size.
    void replace_replay_buffer(bool for_new_size) {
        Settings settings;
        {
            auto st = lock_or_recover(state());
            if (!is_current(*st)) return;
            settings = st->settings;
        }
        auto fresh = new_video_buffer(settings);
        if (for_new_size) fresh->mark_started_for_new_size();
        std::unique_ptr<ReplayBuffer> old;
        {
            auto st = lock_or_recover(state());
            if (!is_current(*st)) return;
            old = std::exchange(st->buffer, std::move(fresh));
        }
        params_given = false;
        input_overlay::input_samples_reset(sat_add_u32(hold_seconds(settings), 2));
    }

    // The kept buffer goes on with this run, whose first picture was shown at `shown_ms`
    // on the recording clock: the newest kept picture lasts until then, and this run's
    // pictures lie as far past the kept ones' end on the picture's line as they were
    // shown past it (a capture thread that waited for a core, or an encoder that took
    // long to start, moves no picture against its sound).
    void hand_over(std::uint32_t ew, std::uint32_t eh, std::optional<std::uint64_t> shown_ms) {
        const ResumePoint resume = *job.resume;
        job.resume.reset();
        std::uint64_t gap = 0;
        if (shown_ms && resume.has_clock) gap = sat_sub(*shown_ms, resume.clock_end_ms);
        bool dims_mismatch = false, resized = false, keep = false;
        std::uint64_t max_gap = 0, total = 0;
        {
            auto st = lock_or_recover(state());
            if (!is_current(*st)) return;
            ReplayBuffer& buffer = *st->buffer;
            // Frames of an unknown size (none was ever set) match no picture.
            dims_mismatch = buffer.width() != ew || buffer.height() != eh;
            resized = dims_mismatch && buffer.width() != 0;
            max_gap = std::min<std::uint64_t>(std::uint64_t(hold_seconds(st->settings)) * 500, 60'000);
            keep = !dims_mismatch && gap <= max_gap;
            if (keep) {
                // A spilling buffer would also note the gap in its journal; the buffer has
                // no journal yet, so the stretched frame is the whole record of it.
                if (gap > 0 && buffer.frame_count() > 0) buffer.stretch_newest(gap);
                total = buffer.held_ms();
            }
        }
        if (keep) {
            write_stderr_line(fmt::format("capture: preserved {}s of buffer across a {}ms gap", sat_add(total, 500) / 1000, gap));
            pts_offset_ms = sat_add(resume.end_pts_ms, gap);
            return;
        }
        write_stderr_line(fmt::format("capture: discarding preserved buffer (dims_mismatch={}, gap={}ms, max={}ms)",
                              dims_mismatch, gap, max_gap));
        replace_replay_buffer(resized);
    }

    // ---- Encoder ----------------------------------------------------------------------
    void restart_for_new_size(std::uint32_t ew, std::uint32_t eh) {
        write_stderr_line(fmt::format("capture: window dimensions changed {} → {}x{}, restarting encoder",
                              size_text(std::make_pair(enc_w, enc_h)), ew, eh));
        encoder.reset();
        replace_replay_buffer(true);
        pending.reset();
        clock_queue.clear();
        held.reset();
        held_waiting = false;
        last_picture_at.reset();
        drain_pts.reset();
        drain_to.reset();
        still_pushed = false;
        has_base = false;
        next_slot = 0;
        pts_offset_ms = 0;
        black.encoder_restarted(sink());
    }

    bool open_encoder(std::uint32_t ew, std::uint32_t eh) {
        auto made = factory(job.fps, ew, eh, job.bitrate_kbps, job.encoder_path);
        if (!made.ok()) {
            report_encoder_start_failure(state(), sink(), made.error());
            end = RunEnd::EncoderStartFailed;
            return false;
        }
        encoder = std::move(*made);
        encoder_gave = false;
        intake_draining = false;
        enc_w = encoder->width();
        enc_h = encoder->height();
        params_given = false;
        const std::string name(encoder->name());
        {
            auto st = lock_or_recover(state());
            if (is_current(*st)) st->encoder_name = name;
        }
        count_encoder_start(name);
        return true;
    }

    // ---- Pacing -----------------------------------------------------------------------
    void pace(const Picture& pic, std::uint64_t ts) {
        const auto began = clock.now();
        std::uint64_t rel = 0;
        if (!has_base)
            base_ts = ts;
        else
            rel = sat_sub(ts, base_ts);
        // The picture's time on the capture clock is when it was shown (its presentation
        // time, on the machine's monotonic clock), as the sound's is when it was
        // captured: a capture thread that waited for a core must not move the picture
        // away from its sound. Without a usable presentation time (none, later than now,
        // or before the recording began): now.
        const auto shown = MonoTime(std::chrono::milliseconds(ts));
        const bool usable = ts != 0 && shown <= began && clock_origin && shown >= *clock_origin;
        const std::optional<std::uint64_t> clk = clock_ms(usable ? shown : began);
        std::uint64_t slot = slot_of(rel);

        if (slot < next_slot && !still_pushed) {
            // That slot is filled already: the picture waits for the next duplicate.
            held = pic;
            last_submit_clock_ms = clk;
            last_submit_rel_ms = rel;
            has_base = true;
            last_picture_at = began;
            held_waiting = true;
            return;
        }
        if (still_pushed) {
            // The still picture lasted until this one, which nothing fills before: it
            // takes its own slot, or the next free one.
            slot = std::max(slot, next_slot);
            end_still_spell(static_cast<std::int64_t>(slot_pts(slot)),
                            clk ? std::optional<std::int64_t>(static_cast<std::int64_t>(*clk)) : std::nullopt);
        } else if (slot - next_slot > cap_slots) {
            stalled(slot, began);
        }

        if (held && pending) {
            std::uint64_t b = 0;
            if (clk && last_submit_clock_ms) b = sat_sub(*clk, *last_submit_clock_ms) * 3 / 4;
            const std::uint64_t budget_ms = std::max(interval_ms, std::min<std::uint64_t>(b, 250));
            const auto budget = std::chrono::milliseconds(budget_ms);
            const Picture dup = *held;
            // Out of time, the rest of the gap goes unfilled: the last repeat lasts until
            // this picture, which keeps its own slot. (Moved up to the next free slot, it
            // and every picture after it would come early, ahead of their sound, until
            // a later fill caught up.)
            for (std::uint64_t s = next_slot; s < slot; ++s) {
                submit_duplicate(dup, slot_pts(s), repeat_clock(s));
                if (end) return;
                if (clock.now() - began >= budget) break;
            }
        }

        const std::uint64_t pts = slot_pts(slot);
        const auto t0 = clock.now();
        {
            PerfStageTimer t(PerfStage::EncoderSubmitReal);
            submit(pic, pts, ClockPair{clk.has_value(), clk.value_or(0)}, false);
        }
        submit_timing(clock.now() - t0);

        held = pic;
        last_submit_clock_ms = clk;
        last_submit_rel_ms = rel;
        has_base = true;
        next_slot = slot + 1;
        last_picture_at = began;
        last_picture_pts = static_cast<std::int64_t>(pts);
        held_waiting = false;
    }

    void stalled(std::uint64_t slot, MonoTime now) {
        const std::uint64_t past_ms = sat_mul(slot - next_slot - cap_slots, 1000) / fps;
        std::uint32_t count = 0;
        std::uint64_t held_ms = 0;
        {
            auto st = lock_or_recover(state());
            if (is_current(*st)) {
                st->gap_count = sat_add_u32(st->gap_count, 1);
                st->gap_ms = sat_add(st->gap_ms, past_ms);
            }
            count = st->gap_count;
            held_ms = st->gap_ms;
        }
        if (!last_stall_line || whole_seconds(*last_stall_line, now) > 4) {
            last_stall_line = now;
            write_log_line(fmt::format(
                "capture: source stalled {}ms past the {}ms CFR fill cap, holding the last picture for it (skip #{}, "
                "{}ms held so far)",
                past_ms, 2000, count, held_ms));
        }
        next_slot = slot - cap_slots;
    }

    void submit_timing(std::chrono::nanoseconds took) {
        ++window_submits;
        if (took > frame_period) ++window_slow;
        window_worst = std::max(window_worst, took);
        const auto now = clock.now();
        if (now - window_start < 60s) return;
        if (sat_mul(window_slow, 20) >= window_submits && window_slow > 0)
            write_log_line(fmt::format(
                "encoder: {} of {} submits took over a frame in the last minute, worst {} ms ({})", window_slow,
                window_submits, std::chrono::duration_cast<std::chrono::milliseconds>(window_worst).count(),
                encoder ? std::string(encoder->name()) : std::string()));
        window_submits = window_slow = 0;
        window_worst = std::chrono::nanoseconds(0);
        window_start = now;
    }

    // A repeat of the held picture in `slot` stands for the moment of that slot: as far
    // past the held picture's time on the recording clock as the slot lies past the
    // picture's own place. (Given the held picture's time, a clip ending on a repeat
    // would take its sound from where the picture came, up to a fill's length early.)
    ClockPair repeat_clock(std::uint64_t slot) const {
        if (!last_submit_clock_ms) return ClockPair{};
        return ClockPair{true, sat_add(*last_submit_clock_ms, sat_sub(slot_ms(slot), last_submit_rel_ms))};
    }

    void submit_duplicate(const Picture& pic, std::uint64_t pts, ClockPair clk) {
        PerfStageTimer t(PerfStage::EncoderSubmitCfrDup);
        if (perf_enabled()) perf_count_frame(PerfFrameCounter::CfrDuplicates);
        submit(pic, pts, clk, previous_submit_ok);
    }

    // One submission and the hand-off of what came out. False on an encode error.
    bool submit(const Picture& pic, std::uint64_t pts, ClockPair clk, bool repeat) {
        if (perf_enabled()) perf_count_frame(PerfFrameCounter::SubmittedToEncoder);
        clock_queue.push(clk);
        input_overlay::record_input_sample(static_cast<std::int64_t>(pts));
        EncodeResult out = std::optional<EncodedFrame>();
        if (pic.nv12) {
            out = encoder->encode_nv12(std::span<const std::uint8_t>(pic.pixels.data(), pic.pixels.size()),
                                       static_cast<std::int64_t>(pts));
        } else {
            const Picture even = even_crop_frame(pic.pixels, pic.width, pic.height, pool);
            const std::span<const std::uint8_t> bytes(even.pixels.data(), even.pixels.size());
            out = repeat ? encoder->encode_repeat(bytes, static_cast<std::int64_t>(pts))
                         : encoder->encode(bytes, static_cast<std::int64_t>(pts));
        }
        previous_submit_ok = out.ok();
        if (!out.ok()) {
            clock_queue.pop_back();
            encode_failed(out.error());
            return false;
        }
        errors.succeeded();
        if (!*out) return true;
        take_out(std::move(**out), clk);
        return true;
    }

    // A frame out of the encoder: it takes the clock pair of the oldest submission still
    // inside (`fallback` when none is kept) and is handed off.
    void take_out(EncodedFrame&& frame, ClockPair fallback) {
        if (perf_enabled()) perf_count_frame(PerfFrameCounter::EncodedFramesOut);
        encoder_gave = true;
        if (!frame.keyframe) add_frozen_sample(frame.data.size());
        const ClockPair pair = clock_queue.pop_front().value_or(fallback);
        frame.source_ms = pair.has ? std::optional<std::int64_t>(static_cast<std::int64_t>(pair.ms)) : std::nullopt;
        hand_off(std::move(frame));
    }

    // The frames the encoder finished meanwhile, without a new picture.
    void collect_ready() {
        while (encoder && !end) {
            EncodeResult out = encoder->take_ready();
            if (!out.ok()) {
                encode_failed(out.error());
                return;
            }
            if (!*out) return;
            take_out(std::move(**out), ClockPair{});
        }
    }

    void encode_failed(const std::string& error) {
        if (!errors.failed(error)) return;
        if (wd.device_loss_restart && graphics_device_lost()) {
            end = RunEnd::DeviceLost;
            return;
        }
        give_up_encoder(state(), sink(), *encoder, errors.count(), error);
        end = RunEnd::EncoderGaveUp;
    }

    void log_new_parameter_sets() {
        write_log_line(fmt::format(
            "encoder: {} brought different parameter sets; dropped the buffered frames encoded against the old ones",
            encoder->name()));
    }

    // The pending frame goes into the buffer with its duration; the new one waits.
    void hand_off(EncodedFrame&& encoded) {
        PerfStageTimer t(PerfStage::RingBufferPush);
        BufferedFrame fresh = buffered_frame(std::move(encoded));
        place_drain(fresh);
        if (pending)
            pending->duration_ms = pending_duration(fresh.pts_ms, pending->pts_ms, encoder->frame_duration_ms());
        std::optional<Bytes> sps, pps;
        bool fetched = false;
        if (fresh.keyframe || !params_given) {
            sps = encoder->sps();
            pps = encoder->pps();
            fetched = true;
        }
        const auto now = clock.now();
        bool dropped = false;
        {
            auto st = lock_or_recover(state());
            if (is_current(*st)) {
                st->last_capture_error.reset();
                ReplayBuffer& buffer = *st->buffer;
                if (!buffer.sps() || fresh.keyframe) {
                    if (!fetched) {
                        sps = encoder->sps();
                        pps = encoder->pps();
                    }
                    dropped = buffer.set_param_sets(sps, pps);
                    params_given = buffer.sps().has_value();
                }
                buffer.set_size(enc_w, enc_h);
                if (pending && !dropped) {
                    buffer.push(std::move(*pending));
                    st->last_frame_at = now;
                }
            }
        }
        if (dropped) log_new_parameter_sets();
        pending = std::move(fresh);
    }

    // ---- Idle -------------------------------------------------------------------------
    void idle_step() {
        if (!started || end) return;
        const auto now = clock.now();
        if (job.target.kind != CaptureTarget::Kind::Window &&
            (!last_idle_tick || now - *last_idle_tick > std::chrono::nanoseconds(249'999'999))) {
            last_idle_tick = now;
            idle_screenshot();
            idle_fill(now);
            if (end) return;
        }
        if (job.target.kind == CaptureTarget::Kind::Window) {
            still_step(now);
            if (end) return;
        }
        if (wd.device_loss_restart && whole_seconds(last_device_test, now) >= 2) {
            last_device_test = now;
            if (graphics_device_lost()) {
                end = RunEnd::DeviceLost;
                return;
            }
        }
        clock.sleep_for(1ms);
    }

    void idle_screenshot() {
        std::shared_ptr<ScreenshotReply> reply;
        {
            auto st = lock_or_recover(state());
            reply = std::move(st->screenshot_request);
        }
        if (!reply) return;
        if (held && !held->nv12) {
            reply->send(screenshot_of(held->pixels, held->width, held->height, held->alpha_is_padding));
            return;
        }
        // Nothing to show yet (or the held picture went to the encoder as NV12, and the
        // next one comes as it was captured): the request waits for the next picture,
        // unless a newer one took its place (then this one is dropped and its requester
        // told so).
        {
            auto st = lock_or_recover(state());
            if (!st->screenshot_request) st->screenshot_request = std::move(reply);
        }
        if (held) update_direct_nv12();
    }

    // Without new frames (a still desktop sends none) the time line keeps moving with
    // repeats of the held picture, so the recording clock and the video stay together.
    void idle_fill(MonoTime now) {
        const auto clk = clock_ms(now);
        if (!clk || !pending || !held || !last_submit_clock_ms) return;
        const std::uint64_t idle = sat_sub(*clk, *last_submit_clock_ms);
        if (idle <= 150) return;
        const std::uint64_t target = slot_of(sat_add(last_submit_rel_ms, idle - 150));
        const Picture dup = *held;
        for (std::uint64_t n = 0; next_slot < target && n < cap_slots; ++n) {
            submit_duplicate(dup, slot_pts(next_slot), repeat_clock(next_slot));
            if (end) return;
            ++next_slot;
        }
    }

    // ---- A window that stopped drawing -------------------------------------------------
    // A window's stream sends a picture only when it changed. Once none came for a while,
    // the last picture goes into the buffer as its newest frame, which lasts until a save
    // (or the next picture) asks how long: no repeats are added for it. An encoder that
    // finishes a picture only once the next one begins (the encoder program) is sent one
    // repeat of it; that repeat stays inside until the next picture, before which it is
    // then placed, a moment long.
    void still_step(MonoTime now) {
        if (!encoder || !held || !last_picture_at) return;
        if (now - *last_picture_at < kStillAfter) return;
        if (held_waiting) {
            send_waiting_picture();
            return;
        }
        if (still_pushed) {
            tell_alive(now);
            return;
        }
        collect_ready();
        if (end) return;
        if (!pending || pending->pts_ms < last_picture_pts) {
            // One repeat is enough to finish the picture; the next turns collect it.
            if (!drain_pts) send_drain(now);
            return;
        }
        push_still(now);
    }

    // The picture that came in a filled slot, with no repeat after it to carry it: it
    // goes in the next slot, as a picture of its own.
    void send_waiting_picture() {
        held_waiting = false;
        const std::uint64_t pts = slot_pts(next_slot);
        const Picture pic = *held;
        submit(pic, pts, ClockPair{last_submit_clock_ms.has_value(), last_submit_clock_ms.value_or(0)}, false);
        if (end) return;
        last_picture_pts = static_cast<std::int64_t>(pts);
        ++next_slot;
    }

    // The slot of the moment `now`, as far past the held picture's place as `now` lies
    // past its coming.
    std::uint64_t slot_at(MonoTime now) const {
        const auto since = now > *last_picture_at ? now - *last_picture_at : MonoTime::duration::zero();
        return slot_of(sat_add(last_submit_rel_ms,
                               static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(since).count())));
    }

    void send_drain(MonoTime now) {
        const std::uint64_t slot = std::max(next_slot, slot_at(now));
        const Picture dup = *held;
        drain_pts = static_cast<std::int64_t>(slot_pts(slot));
        submit_duplicate(dup, slot_pts(slot), repeat_clock(slot));
        if (end) return;
        next_slot = slot + 1;
    }

    // The last picture into the buffer: its own frame's length, then still.
    void push_still(MonoTime now) {
        BufferedFrame still = std::move(*pending);
        pending.reset();
        still.duration_ms = encoder->frame_duration_ms();
        const auto length = std::chrono::milliseconds(still.duration_ms);
        const MonoTime ends_at = clock_origin && still.source_ms
                                     ? *clock_origin + std::chrono::milliseconds(*still.source_ms) + length
                                     : *last_picture_at + length;
        {
            auto st = lock_or_recover(state());
            if (!is_current(*st)) return;
            ReplayBuffer& buffer = *st->buffer;
            buffer.set_size(enc_w, enc_h);
            buffer.push(std::move(still));
            buffer.set_newest_still(ends_at);
            st->last_frame_at = now;
        }
        still_pushed = true;
        alive_told_at = now;
        if (session && session->stream && session->stream->output)
            unchanged_seen = session->stream->output->unchanged_pictures();
    }

    // The still picture's time is known: it lasted until `end_pts` (a new picture's, or
    // the run's end), less the moment of the repeat inside the encoder, which goes there.
    void end_still_spell(std::int64_t end_pts, std::optional<std::int64_t> end_source) {
        if (!still_pushed) return;
        still_pushed = false;
        std::int64_t picture_end = end_pts;
        if (drain_pts) {
            const auto moment = static_cast<std::int64_t>(kHeldFrameMs);
            picture_end -= moment;
            drain_to = Placed{picture_end, end_source ? std::optional<std::int64_t>(*end_source - moment) : std::nullopt};
        }
        auto st = lock_or_recover(state());
        if (is_current(*st)) (void)st->buffer->end_still(picture_end);
    }

    // The repeat that brought a still picture out comes out itself: at its place.
    void place_drain(BufferedFrame& frame) {
        if (!drain_pts || frame.pts_ms != *drain_pts) return;
        drain_pts.reset();
        if (!drain_to) return;
        frame.pts_ms = drain_to->pts;
        if (frame.source_ms && drain_to->source_ms) frame.source_ms = drain_to->source_ms;
        drain_to.reset();
    }

    // While the picture is still, the stream says now and then that it has not changed:
    // the window is there and recorded, as if frames came.
    void tell_alive(MonoTime now) {
        if (!session || !session->stream || !session->stream->output) return;
        const std::uint64_t told = session->stream->output->unchanged_pictures();
        if (told == unchanged_seen) return;
        unchanged_seen = told;
        if (alive_told_at && now - *alive_told_at < kStillAliveEvery) return;
        alive_told_at = now;
        auto st = lock_or_recover(state());
        if (is_current(*st)) st->last_frame_at = now;
    }

    // ---- End of run -------------------------------------------------------------------
    // The frames the encoder still held go in as every frame does: with its parameter
    // sets (a run that ended before its first frame came out gave none yet) and the
    // picture size. True when the parameter sets differed from those of the frames held.
    bool push_flushed(ReplayBuffer& buffer, std::vector<BufferedFrame>& tail, const std::optional<Bytes>& sps,
                      const std::optional<Bytes>& pps) {
        bool dropped = false;
        for (auto& f : tail) {
            if (!buffer.sps() || f.keyframe) dropped = buffer.set_param_sets(sps, pps) || dropped;
            buffer.set_size(enc_w, enc_h);
            buffer.push(std::move(f));
        }
        return dropped;
    }

    void finish() {
        if (!started || finished) return;
        finished = true;
        stop_intake();
        std::vector<BufferedFrame> tail;
        std::optional<Bytes> sps, pps;
        if (still_pushed && last_picture_at) {
            // A still picture lasted until the run's end.
            const std::uint64_t slot = slot_at(clock.now());
            const ClockPair c = repeat_clock(slot);
            end_still_spell(static_cast<std::int64_t>(slot_pts(slot)),
                            c.has ? std::optional<std::int64_t>(static_cast<std::int64_t>(c.ms)) : std::nullopt);
        }
        if (encoder) {
            const std::uint64_t duration = encoder->frame_duration_ms();
            for (EncodedFrame& f : encoder->flush()) {
                const auto pair = clock_queue.pop_front();
                f.source_ms = pair && pair->has ? std::optional<std::int64_t>(static_cast<std::int64_t>(pair->ms))
                                                : std::nullopt;
                BufferedFrame fresh = buffered_frame(std::move(f));
                place_drain(fresh);
                if (pending) {
                    pending->duration_ms = pending_duration(fresh.pts_ms, pending->pts_ms, duration);
                    tail.push_back(std::move(*pending));
                }
                pending = std::move(fresh);
            }
            if (pending) {
                pending->duration_ms = duration;
                tail.push_back(std::move(*pending));
                pending.reset();
            }
            sps = encoder->sps();
            pps = encoder->pps();
            // Frames no parameter sets describe could never be saved: they stay out.
            if (!sps) tail.clear();
        }
        stop_stream(*session);

        bool current = false, dropped = false;
        std::optional<StopSender> stop;
        std::shared_ptr<WakeChannel> wake;
        {
            auto st = lock_or_recover(state());
            current = is_current(*st);
            if (current) {
                dropped = push_flushed(*st->buffer, tail, sps, pps);
                stop = std::move(st->capture_stop);
                st->capture_stop.reset();
                if (st->status == StatusName::Capturing) st->status = StatusName::Idle;
                st->capture_started_at.reset();
                st->last_frame_at.reset();
                st->measured_fps.reset();
                st->encoder_name.reset();
                wake = st->supervisor_wake;
            }
        }
        if (dropped) log_new_parameter_sets();
        if (current) {
            set_capture_active_flag(false);
            if (end && run_end_wakes(*end) && wake) wake->send();
        }
        encoder.reset();
        session.reset();
    }

    RunProbe probe() const {
        RunProbe p;
        p.has_base = has_base;
        p.next_slot = next_slot;
        p.pts_offset_ms = pts_offset_ms;
        p.encoder_open = encoder != nullptr;
        p.encoder_width = enc_w;
        p.encoder_height = enc_h;
        p.has_pending = pending.has_value();
        if (held) {
            p.held = held->pixels;
            p.held_width = held->width;
            p.held_height = held->height;
        }
        p.black_tripped = black.tripped();
        if (session && session->stream && session->stream->output)
            std::tie(p.direct_nv12_width, p.direct_nv12_height) = session->stream->output->direct_nv12();
        p.frozen_secs = frozen.frozen_secs();
        p.consecutive_errors = errors.count();
        p.watchdogs = wd;
        return p;
    }
};

// ---------------------------------------------------------------------------------

CaptureRun::CaptureRun(CaptureJob job, std::shared_ptr<const platform::Platform> platform)
    : impl_(std::make_unique<Impl>(std::move(job), std::move(platform))) {}
CaptureRun::~CaptureRun() = default;
bool CaptureRun::start() { return impl_->start(); }
bool CaptureRun::step() { return impl_->step(); }
void CaptureRun::handle_frame(CapturedFrame frame) { impl_->handle_frame(std::move(frame)); }
void CaptureRun::idle_step() { impl_->idle_step(); }
void CaptureRun::finish() { impl_->finish(); }
std::optional<RunEnd> CaptureRun::end() const { return impl_->end; }
RunProbe CaptureRun::probe() const { return impl_->probe(); }

void run_capture_thread(CaptureJob job) {
    CaptureRun run(std::move(job), platform::current_platform());
    if (!run.start()) return;
    try {
        while (run.step()) {
        }
    } catch (...) {
        // The panic is reported by the thread's top; the shared state must not keep a
        // run that no longer exists.
        run.finish();
        throw;
    }
    run.finish();
}

Status spawn_capture_thread(CaptureJob job) {
    auto shared = std::make_shared<CaptureJob>(std::move(job));
    auto thread = spawn_named_thread(
        "", [shared] { run_capture_thread(std::move(*shared)); }, DEFAULT_THREAD_STACK_BYTES);
    if (!thread.ok()) return Err(thread.error());
    thread->detach();
    return Ok();
}

void set_capture_active_flag(bool active) {
    if (g_active.exchange(active) == active) return;
    HotkeyModeHooks h;
    {
        std::lock_guard lk(hooks().mu);
        h = hooks().hotkeys;
    }
    if (!h.apply) return;
    auto t = spawn_named_thread(
        "",
        [h, active] {
            const bool listen_idle = (h.override_set && h.override_set()) || !active;
            h.apply(listen_idle);
        },
        DEFAULT_THREAD_STACK_BYTES);
    if (t.ok()) t->detach();
}

bool capture_active_flag() { return g_active.load(); }

void set_hotkey_mode_hooks(HotkeyModeHooks h) {
    std::lock_guard lk(hooks().mu);
    hooks().hotkeys = std::move(h);
}

void set_encoder_factory_for_testing(EncoderFactory factory) {
    std::lock_guard lk(hooks().mu);
    hooks().encoder_factory = std::move(factory);
}

}  // namespace vantle::capture
