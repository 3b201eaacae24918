/*
 * Records the camera as encoded frames into a ring that belongs to the current session in the
 * daemon state. Starting a session creates the record and a worker thread, which opens the camera
 * and the encoder and then stores frames under the state lock. The worker finds its record by
 * generation number, so one that outlives its session cannot touch the next. Two signals steer the
 * end: `stop` asks the worker to leave and `done` tells that it has. A lost session stays in the
 * state, marked, until the reopen tick asks for a restart or the session is replaced.
 */
#include "webcam/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <span>

#include "audio/audio_capture.h"
#include "core/log.h"
#include "encoder/select.h"
#include "platform/platform.h"
#include "util/saturating.h"
#include "webcam/camera_session.h"

namespace vantle::webcam {

using json::Json;
using platform::Clock;

namespace {

constexpr std::uint32_t kWebcamRequestedFps = 30;
constexpr std::uint32_t kWebcamReceiveNs = 200'000'000;
constexpr std::uint32_t kWebcamEncodeErrorLimit = 30;
constexpr auto kWebcamStopWait = std::chrono::seconds(6);
constexpr std::uint64_t kWebcamLongestFrameMs = 5000;
constexpr auto kReopenHistoryWindow = std::chrono::seconds(600);
constexpr auto kReopenSpacing = std::chrono::seconds(15);
constexpr std::size_t kReopenLimit = 5;

// Numbers start at 1, because start_webcam adds one to the value it fetched.
std::atomic<std::uint64_t> g_webcam_generation{0};

std::mutex g_factory_mu;
WebcamEncoderFactory g_factory;

std::mutex g_reopen_mu;
std::deque<Clock::MonoTime> g_reopen_history;

void emit_camera_event(const SinkHandle& sink, std::string_view name, const Json& payload) {
    if (sink) (void)emit_json(*sink, name, payload);
}

void emit_camera_error(const SinkHandle& sink, const CameraError& e) {
    emit_camera_event(sink, "camera-error", Json{{"kind", e.kind_word()}, {"message", e.user_text()}});
}

Result<std::unique_ptr<VideoEncoder>> open_webcam_encoder(const WebcamEncoderParams& p, const std::string& path,
                                                          const std::shared_ptr<Clock>& clock) {
    WebcamEncoderFactory f;
    {
        std::lock_guard lk(g_factory_mu);
        // Copied under the lock and called without it, so a slow factory does not block a change
        // of the factory.
        f = g_factory;
    }
    if (f) return f(p, path);
    EncoderSelectionContext ctx;
    if (clock) ctx.clock = clock;
    return select_video_encoder(p.fps, p.width, p.height, p.bitrate_kbps, path, ctx);
}

WebcamRecorder* own_record(DaemonState& st, std::uint64_t generation) {
    // The caller must hold the state lock, and the pointer is good only while it does: another
    // thread may replace the session afterwards. Null means that this generation is no longer the
    // current one.
    return st.webcam && st.webcam->generation == generation ? st.webcam.get() : nullptr;
}

// What one worker is handed.
struct WorkerInput {
    // Shared with the record, so a worker left behind after a stop timeout can still read and
    // raise its signals when the record is gone.
    std::shared_ptr<WebcamSignal> stop, done;
    std::string encoder_path;
    std::optional<std::string> device_id;
    std::uint32_t target_height = 720;
    Clock::MonoTime time_origin{};
    StateHandle state;
    SinkHandle sink;
    std::uint64_t generation = 0;
    std::shared_ptr<const platform::Platform> platform;
};

// The frame held back until the next one tells its duration. A plain frame and a flag
// rather than an optional: the frame is always a constructed object, so moving the next
// one in never reads storage the compiler cannot prove was initialised.
struct HeldFrame {
    EncodedFrame frame;
    bool held = false;
};

// Keeps the even-cropped picture when the width is odd (made once per size).
struct CropScratch {
    std::vector<std::uint8_t> bytes;
};

std::span<const std::uint8_t> cropped_picture(const CameraFrame& f, std::uint32_t w, std::uint32_t h,
                                              CropScratch& scratch) {
    const std::size_t row = std::size_t(w) * 4;
    // With an equal width the picture is used in place; an odd height just makes the span one row
    // shorter.
    if (w == f.width) return std::span<const std::uint8_t>(f.pixels.data(), row * h);
    scratch.bytes.resize(row * h);
    const std::size_t src_row = std::size_t(f.width) * 4;
    // An odd width needs a copy, since the rows must lie without gaps: 641 pixels cut to 640
    // copies 2560 bytes out of each 2564.
    for (std::uint32_t y = 0; y < h; ++y)
        std::copy_n(f.pixels.data() + y * src_row, row, scratch.bytes.data() + y * row);
    return scratch.bytes;
}

WebcamEndReason run_worker(WorkerInput& in, std::unique_ptr<CameraSession>& session) {
    // The session goes out through the reference parameter, so webcam_worker can stop it after a
    // return as well as after an exception.
    auto opened = open_camera(in.platform, in.device_id, in.target_height, kWebcamRequestedFps, in.time_origin);
    if (opened.error) {
        write_log_line("camera: could not open: " + opened.error->user_text());
        {
            auto st = lock_or_recover(*in.state);
            mark_webcam_lost(*st, in.generation);
        }
        // When a stop came during the opening, the failure is logged but not reported as a camera
        // error.
        if (!in.stop->raised()) emit_camera_error(in.sink, *opened.error);
        return WebcamEndReason::OpenFailed;
    }
    session = std::move(opened.session);
    // The opening can take long; a stop raised meanwhile ends the worker before an encoder is
    // created.
    if (in.stop->raised()) return WebcamEndReason::Stopped;

    const WebcamEncoderParams params = webcam_encoder_params(session->width(), session->height(), session->fps());
    auto enc = open_webcam_encoder(params, in.encoder_path, in.platform->clock);
    if (!enc.ok()) {
        write_log_line("camera: encoder init failed: " + enc.error());
        {
            auto st = lock_or_recover(*in.state);
            mark_webcam_lost(*st, in.generation);
        }
        emit_camera_error(in.sink, CameraError::other(kWebcamCouldNotStart));
        return WebcamEndReason::OpenFailed;
    }
    std::unique_ptr<VideoEncoder> encoder = std::move(enc).value();
    write_log_line(fmt::format("camera: {} open at {}x{} {}fps via {} ({} kbps)", session->device_name(), params.width,
                               params.height, params.fps, encoder->name(), params.bitrate_kbps));
    {
        auto st = lock_or_recover(*in.state);
        WebcamRecorder* rec = own_record(*st, in.generation);
        // The session was replaced while the encoder opened, so the worker leaves without
        // announcing a start.
        if (!rec) return WebcamEndReason::Stopped;
        rec->device_name = session->device_name();
        rec->width = params.width;
        rec->height = params.height;
        rec->fps = params.fps;
        rec->running = true;
    }
    emit_camera_event(in.sink, "camera-started",
                      Json{{"device", session->device_name()}, {"height", params.height}, {"width", params.width}});

    // The first picture only told the size; what waits behind it is stale.
    for (;;) {
        // Takes waiting pictures without a timeout until none is left, and gives their buffers
        // back.
        auto r = session->receive(0);
        if (!r.frame) break;
        session->recycle(std::move(r.frame->pixels));
    }

    const std::uint64_t interval = webcam_frame_interval_ms(params.fps);
    RateWindow rate;
    HeldFrame held;
    CropScratch scratch;
    std::uint32_t error_streak = 0;
    // Takes the state lock for the push alone; waiting for pictures and encoding happen outside
    // it, so other users of the state are not held up.
    auto store = [&](EncodedFrame&& f) {
        auto st = lock_or_recover(*in.state);
        return push_camera_frame(*st, in.generation, *encoder, std::move(f), rate);
    };
    auto finish = [&](WebcamEndReason reason) {
        if (session->dropped() > 0)
            write_log_line(fmt::format("camera: {} pictures dropped before the encoder could take them", session->dropped()));
        return reason;
    };
    for (;;) {
        if (in.stop->raised()) return finish(WebcamEndReason::Stopped);
        // The 200 ms limit lets the loop look at the stop signal again when the camera delivers
        // nothing.
        auto got = session->receive(kWebcamReceiveNs);
        if (got.error) {
            write_log_line("camera: lost: " + got.error->user_text());
            emit_camera_event(in.sink, "camera-lost", Json{{"message", got.error->user_text()}});
            // The last frame has no successor to tell its duration, so it gets the nominal
            // interval, 33 ms at 30 fps, and is stored rather than dropped.
            if (held.held) {
                held.frame.duration_ms = interval;
                (void)store(std::move(held.frame));
                held.held = false;
            }
            {
                auto st = lock_or_recover(*in.state);
                mark_webcam_lost(*st, in.generation);
            }
            return finish(WebcamEndReason::Lost);
        }
        if (!got.frame) continue;
        CameraFrame& pic = *got.frame;
        const std::uint32_t w = even_size(pic.width), h = even_size(pic.height);
        // The encoder was opened for one size, so another size ends the session. The even sizes
        // are compared: a change that the cropping removes goes on.
        if (w != params.width || h != params.height) {
            write_log_line(fmt::format("camera: picture size changed to {}x{}; ending the session", w, h));
            emit_camera_error(in.sink, CameraError::other(kWebcamSizeChanged));
            auto st = lock_or_recover(*in.state);
            mark_webcam_lost(*st, in.generation);
            return finish(WebcamEndReason::EncoderDied);
        }
        const auto ts = static_cast<std::int64_t>(pic.timestamp_ms);
        auto encoded = encoder->encode(cropped_picture(pic, w, h, scratch), ts);
        // The buffer may go back only after encoding, because the cropped view can point straight
        // into it.
        session->recycle(std::move(pic.pixels));
        if (!encoded.ok()) {
            // Counts errors in a row, since a success resets it. The first of a row is logged and
            // the 30th ends the session, about one second of failures at 30 fps.
            ++error_streak;
            if (error_streak == 1) write_log_line("camera: first encode error: " + encoded.error());
            if (error_streak >= kWebcamEncodeErrorLimit) {
                write_log_line(fmt::format("camera: giving up after {} encode errors", error_streak));
                if (auto said = encoder->diagnostics())
                    write_log_line(fmt::format("camera: {} said: {}", encoder->name(), *said));
                emit_camera_error(in.sink, CameraError::other(kWebcamStoppedWorking));
                auto st = lock_or_recover(*in.state);
                mark_webcam_lost(*st, in.generation);
                return finish(WebcamEndReason::EncoderDied);
            }
            continue;
        }
        error_streak = 0;
        // The encoder took the picture but has no frame to give yet. This counts as a success for
        // the error count.
        if (!*encoded) continue;
        EncodedFrame frame = std::move(**encoded);
        if (!frame.source_ms) frame.source_ms = frame.pts_ms;
        if (held.held) {
            // The arrival of this frame fixes the duration of the one before, so the ring runs one
            // frame behind the encoder.
            held.frame.duration_ms = held_frame_duration_ms(held.frame.pts_ms, frame.pts_ms, interval);
            const bool kept = store(std::move(held.frame));
            held.held = false;
            // The push found another session, or none, in the state: this worker has been replaced
            // and ends.
            if (!kept) return finish(WebcamEndReason::Stopped);
        }
        held.frame = std::move(frame);
        held.held = true;
    }
}

void webcam_worker(WorkerInput in) {
    std::unique_ptr<CameraSession> session;
    // An exception that left the thread function would terminate the process, so both handlers
    // turn it into a lost session with an error event.
    try {
        const WebcamEndReason reason = run_worker(in, session);
        if (session) session->stop();
        write_log_line(fmt::format("camera: session {} ended ({})", in.generation, end_reason_name(reason)));
    } catch (const std::exception& e) {
        if (session) session->stop();
        write_log_line(fmt::format("camera: session {} panicked: {}", in.generation, e.what()));
        {
            auto st = lock_or_recover(*in.state);
            mark_webcam_lost(*st, in.generation);
        }
        emit_camera_error(in.sink, CameraError::other(kWebcamStoppedUnexpectedly));
    } catch (...) {
        if (session) session->stop();
        write_log_line(fmt::format("camera: session {} panicked: unknown panic", in.generation));
        {
            auto st = lock_or_recover(*in.state);
            mark_webcam_lost(*st, in.generation);
        }
        emit_camera_error(in.sink, CameraError::other(kWebcamStoppedUnexpectedly));
    }
    // Comes last on each path, after the camera session is stopped, because stop_webcam takes it
    // as the sign that a join will be short.
    in.done->raise();
}

}  // namespace

// ---------------------------------------------------------------------------------

const char* end_reason_name(WebcamEndReason r) {
    switch (r) {
        case WebcamEndReason::Stopped: return "Stopped";
        case WebcamEndReason::OpenFailed: return "OpenFailed";
        case WebcamEndReason::Lost: return "Lost";
        case WebcamEndReason::EncoderDied: return "EncoderDied";
    }
    return "Stopped";
}

void WebcamSignal::raise() {
    {
        std::lock_guard lk(mu_);
        // Changed under the mutex, so a waiter cannot test the flag, miss the change and then
        // sleep through the notification.
        raised_ = true;
    }
    cv_.notify_all();
}

bool WebcamSignal::raised() const {
    std::lock_guard lk(mu_);
    return raised_;
}

bool WebcamSignal::wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lk(mu_);
    // True at once if the signal is already raised, false when the limit passes first. The
    // predicate covers spurious wakeups.
    return cv_.wait_for(lk, limit, [&] { return raised_; });
}

WebcamRecorder::WebcamRecorder(std::uint64_t gen, std::uint64_t ring_limit_ms)
    : ring(ring_limit_ms, next_buffer_id()), generation(gen) {}

// Dropping the last reference can therefore block for up to the stop wait. It must not happen
// under the state lock, which the worker may need in order to finish.
WebcamRecorder::~WebcamRecorder() { stop_webcam(*this); }

std::uint32_t webcam_target_height(WebcamQuality q) {
    switch (q) {
        case WebcamQuality::P480: return 480;
        case WebcamQuality::P720: return 720;
        case WebcamQuality::P1080: return 1080;
    }
    return 720;
}

std::uint64_t webcam_ring_limit_ms(std::uint32_t buffer_seconds) {
    // Two seconds more than the buffer setting: 30 s gives 32000 ms. Saturating steps keep a huge
    // setting from wrapping to a short limit.
    return sat_mul(sat_add(buffer_seconds, 2), 1000);
}

WebcamEncoderParams webcam_encoder_params(std::uint32_t picture_width, std::uint32_t picture_height, float session_fps) {
    WebcamEncoderParams p;
    p.width = even_size(picture_width);
    p.height = even_size(picture_height);
    // A rate that is not finite becomes 0 and so ends at the lower bound. 29.97 gives 30, 7.5
    // gives 15 and 120 gives 60.
    const double r = std::isfinite(session_fps) ? std::round(static_cast<double>(session_fps)) : 0.0;
    p.fps = static_cast<std::uint32_t>(std::clamp(r, 15.0, 60.0));
    // The bitrate goes by height: 480 gives 1200 kbps, 720 gives 2500 and 1080 gives 4000.
    p.bitrate_kbps = p.height <= 600 ? 1200 : p.height <= 900 ? 2500 : 4000;
    return p;
}

// 30 fps gives 33 ms. A rate of 0 is treated as 1 to avoid dividing by zero, and the result is at
// least 1 ms.
std::uint64_t webcam_frame_interval_ms(std::uint32_t fps) { return std::max<std::uint64_t>(1000 / std::max(fps, 1u), 1); }

std::uint64_t held_frame_duration_ms(std::int64_t held_ms, std::int64_t next_ms, std::uint64_t interval_ms) {
    const std::int64_t d = next_ms - held_ms;
    // From 1000 to 1040 the duration is 40 ms. A timestamp that goes backwards gives 0, and a gap
    // of 7000 ms is over the 5000 ms limit and gives the nominal interval, so one frame does not
    // stretch across a long pause.
    if (d < 0) return 0;
    if (static_cast<std::uint64_t>(d) > kWebcamLongestFrameMs) return interval_ms;
    return static_cast<std::uint64_t>(d);
}

bool push_camera_frame(DaemonState& st, std::uint64_t generation, const VideoEncoder& encoder, EncodedFrame&& frame,
                       RateWindow& rate) {
    // The caller holds the state lock. False tells the worker that its session is no longer the
    // current one; the frame is then not stored.
    WebcamRecorder* rec = own_record(st, generation);
    if (!rec) return false;
    // The parameter sets are taken with the first frame and refreshed at each keyframe.
    if (!rec->ring.sps() || frame.keyframe) (void)rec->ring.set_param_sets(encoder.sps(), encoder.pps());
    rec->ring.set_size(encoder.width(), encoder.height());
    // Read before the push, which moves the frame away.
    const std::int64_t t = frame.source_ms.value_or(frame.pts_ms);
    rec->ring.push(std::move(frame));
    rec->frames_stored += 1;
    if (!rate.started) {
        rate = RateWindow{true, t, 1};
    } else {
        // The count before this frame equals the number of intervals since the window began.
        // Frames 40 ms apart from 0 on give c = 25 at 1000 ms, so 25 fps; this frame then opens
        // the next window as its first.
        const std::uint64_t c = rate.count;
        rate.count += 1;
        // A timestamp before the window start counts as no time passed.
        const std::int64_t elapsed = std::max<std::int64_t>(t - rate.window_start, 0);
        if (elapsed >= 1000) {
            rec->measured_fps = static_cast<float>(static_cast<double>(c) * 1000.0 / static_cast<double>(elapsed));
            rec->measured_rate_valid = true;
            rate.window_start = t;
            rate.count = 1;
        }
    }
    return true;
}

void mark_webcam_lost(DaemonState& st, std::uint64_t generation) {
    // Does nothing for an outdated generation, so a late worker cannot mark its successor as lost.
    if (WebcamRecorder* rec = own_record(st, generation)) {
        rec->running = false;
        rec->lost = true;
        rec->measured_rate_valid = false;
    }
}

std::shared_ptr<WebcamRecorder> start_webcam(const StateHandle& state, const SinkHandle& sink,
                                             Clock::MonoTime time_origin, const Settings& settings,
                                             const std::string& encoder_path) {
    // Does not take the state lock, so it can be called with the lock held, as restart_webcam
    // does. The record should be in the state before that lock is released: a worker that does not
    // find its generation there takes itself for replaced and ends.
    const std::uint64_t generation = g_webcam_generation.fetch_add(1) + 1;
    WorkerInput in;
    if (!settings.webcam_device.empty()) in.device_id = settings.webcam_device;
    in.target_height = webcam_target_height(settings.webcam_quality);
    auto rec = std::make_shared<WebcamRecorder>(generation, webcam_ring_limit_ms(settings.buffer_seconds));
    rec->time_origin = time_origin;
    in.stop = rec->stop;
    in.done = rec->done;
    in.encoder_path = encoder_path;
    in.time_origin = time_origin;
    in.state = state;
    in.sink = sink;
    in.generation = generation;
    in.platform = platform::current_platform();
    // Read now, because `in` is moved into the thread below and the log line still needs it.
    const bool chosen = in.device_id.has_value();
    auto t = spawn_named_thread("vantle-webcam", [in = std::move(in)]() mutable { webcam_worker(std::move(in)); });
    if (t.ok()) {
        rec->worker = std::move(t).value();
    } else {
        // Without a thread the record looks like a session that was lost and has ended, so the
        // reopen tick can see it and a stop does not wait.
        rec->lost = true;
        rec->done->raise();
    }
    write_log_line(fmt::format("camera: session {} starting ({}p requested, device {})", generation,
                               webcam_target_height(settings.webcam_quality), chosen ? "chosen" : "first"));
    return rec;
}

void stop_webcam(WebcamRecorder& rec) {
    // Makes a second call harmless, such as the destructor after an explicit stop.
    if (rec.stopped) return;
    rec.stopped = true;
    rec.stop->raise();
    if (!rec.worker.joinable()) {
        // No worker was started (or it was left to finish before): nothing to wait for.
    } else if (rec.done->wait_for(kWebcamStopWait)) {
        // The worker has raised its signal as its last step, so this join does not wait for the
        // camera.
        rec.worker.join();
    } else {
        write_log_line(fmt::format("camera: session {} did not stop within {} s; leaving its thread to finish",
                                   rec.generation, kWebcamStopWait.count()));
        // A camera call that hangs must not block the caller for good. The worker owns its input
        // and reaches the state by generation, so it can end later without this record.
        rec.worker.detach();
    }
    (void)rec.ring.take_all();
    rec.device_name.clear();
}

void restart_webcam(const StateHandle& state, const SinkHandle& sink, bool ready) {
    std::shared_ptr<WebcamRecorder> old;
    {
        auto st = lock_or_recover(*state);
        // When no capture is under way, the session in the state is left as it is.
        if (!st->capture_stop || st->status == StatusName::Idle) return;
        old = std::move(st->webcam);
        st->webcam.reset();
    }
    // The worker needs the state lock to store a frame or to mark a loss. Waiting for it with the
    // lock held could use up the whole stop wait.
    old.reset();  // stops it, without the lock
    auto st = lock_or_recover(*state);
    // The lock was free in between, so the capture may have ended or another session may have
    // started; the conditions are tested afresh. If the webcam is switched off or not ready, the
    // old session is gone and none replaces it.
    if (st->capture_stop && st->status != StatusName::Idle && !st->webcam && st->settings.webcam_enabled && ready &&
        st->audio) {
        // The audio start serves as time origin, so camera and sound times count from the same
        // moment.
        st->webcam = start_webcam(state, sink, st->audio->started_at(), st->settings, st->encoder_program);
    }
}

void webcam_reopen_tick(const StateHandle& state, Clock::MonoTime now, bool ready, const std::function<void()>& restart) {
    // The order here is the history lock, then the state lock. Holding the first throughout the
    // checks keeps two ticks from both recording an attempt.
    std::unique_lock history(g_reopen_mu);
    while (!g_reopen_history.empty() && now - g_reopen_history.front() > kReopenHistoryWindow)
        g_reopen_history.pop_front();
    {
        auto st = lock_or_recover(*state);
        if (st->status != StatusName::Capturing || !st->settings.webcam_enabled || !ready || !st->webcam ||
            !st->webcam->lost)
            return;
        // A camera that failed before storing a frame is not retried on its own. Once a reopen is
        // in the history this test no longer holds, so a reopened session that fails at once gets
        // further tries within the limits.
        if (st->webcam->frames_stored == 0 && g_reopen_history.empty()) return;
    }
    // Five attempts within the ten-minute window are the limit; another becomes possible when the
    // oldest drops out of the history.
    if (g_reopen_history.size() >= kReopenLimit) return;
    // A tick 10 s after the last attempt returns without recording anything, and a later tick
    // tries again.
    if (!g_reopen_history.empty() && now - g_reopen_history.back() < kReopenSpacing) return;
    // Recorded before the restart, so an attempt counts even if it fails.
    g_reopen_history.push_back(now);
    // The callback may wait for the old worker to end, so it runs without the history lock.
    history.unlock();
    write_log_line("camera: reopening after it was lost");
    if (restart) restart();
}

void clear_webcam_reopen_history() {
    std::lock_guard lk(g_reopen_mu);
    // Gives back the full number of attempts, and a session without stored frames is again not
    // retried.
    g_reopen_history.clear();
}

// `running` is set once camera and encoder are both open and cleared when the session is lost, so
// a session that is still opening does not count.
bool webcam_running(const DaemonState& st) { return st.webcam && st.webcam->running; }

Json webcam_status_json(const DaemonState& st) {
    if (!webcam_running(st)) return nullptr;
    const WebcamRecorder& r = *st.webcam;
    Json fps = nullptr;
    // The rate stays null until the first window of one second is complete; a value that is not
    // finite is not passed to the JSON.
    if (r.measured_rate_valid && std::isfinite(r.measured_fps)) fps = static_cast<double>(r.measured_fps);
    return Json{{"device", r.device_name}, {"fps", fps}, {"frames", r.frames_stored}, {"height", r.height},
                {"width", r.width}};
}

void set_webcam_ring_limit(DaemonState& st, std::uint64_t limit_ms) {
    // Without a session there is nothing to change; the next start takes its limit from the
    // settings.
    if (st.webcam) st.webcam->ring.set_hold_limit_ms(limit_ms);
}

void set_webcam_encoder_factory_for_testing(WebcamEncoderFactory factory) {
    std::lock_guard lk(g_factory_mu);
    // Applies to encoders opened from now on. An empty factory brings back the normal encoder
    // selection.
    g_factory = std::move(factory);
}

}  // namespace vantle::webcam
