// The webcam recorder: its rules (encoder parameters, frame durations, the measured
// rate, the reopen rule at tick level) and its worker over the simulated camera with a
// scripted encoder (encode errors, a picture size change, a loss).
#include <gtest/gtest.h>

#include <thread>

#include "capture/sim_fixture.h"
#include "core/tap_sink_fixture.h"
#include "platform/sim/camera.h"
#include "webcam/recorder.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Pins how a camera's format becomes encoder settings. Odd sizes go down to even ones (1921x1081
// gives 1920x1080), and the rate becomes a whole number kept within 15 to 60, so 29.97 gives 30, 5
// gives 15 and 120 gives 60. Width alone does not choose the bitrate: 1280x720 gets 2500 kbps but
// 1280x600 gets 1200.
TEST(WebcamRules, EncoderParametersFromThePictureAndTheRate) {
    struct Row {
        std::uint32_t w, h;
        float fps;
        webcam::WebcamEncoderParams want;
    };
    for (const Row& r : {Row{1280, 721, 29.97f, {1280, 720, 30, 2500}}, Row{640, 480, 5.0f, {640, 480, 15, 1200}},
                         Row{1920, 1080, 60.0f, {1920, 1080, 60, 4000}}, Row{1921, 1081, 120.0f, {1920, 1080, 60, 4000}},
                         Row{1280, 600, 30.0f, {1280, 600, 30, 1200}}, Row{1600, 900, 14.5f, {1600, 900, 15, 2500}}}) {
        const auto p = webcam::webcam_encoder_params(r.w, r.h, r.fps);
        EXPECT_EQ(std::tie(p.width, p.height, p.fps, p.bitrate_kbps),
                  std::tie(r.want.width, r.want.height, r.want.fps, r.want.bitrate_kbps))
            << r.w << "x" << r.h << "@" << r.fps;
    }
    // 1000 / 30 is cut to 33 ms. A rate of 0 gives the interval of 1 fps instead of a division by
    // zero.
    EXPECT_EQ(webcam::webcam_frame_interval_ms(30), 33u);
    EXPECT_EQ(webcam::webcam_frame_interval_ms(0), 1000u);
    // The limit is the argument times 1000 plus 2000 ms of slack. The largest 32-bit argument
    // proves that the sum is done in 64 bits: 4294967295 * 1000 + 2000.
    EXPECT_EQ(webcam::webcam_ring_limit_ms(30), 32000u);
    EXPECT_EQ(webcam::webcam_ring_limit_ms(0xFFFFFFFFu), 4294967297000ull);
}

// A held frame lasts until the next frame's time, and the third argument is the nominal interval
// used when that gap is too long.
TEST(WebcamRules, HeldFrameDurations) {
    // Frames at 0, 33 and 9000 ms at 30 fps: 33, then 33 again (8967 ms is too long).
    EXPECT_EQ(webcam::held_frame_duration_ms(0, 33, 33), 33u);
    EXPECT_EQ(webcam::held_frame_duration_ms(33, 9000, 33), 33u);
    // A gap of exactly 5000 ms is still kept as it is.
    EXPECT_EQ(webcam::held_frame_duration_ms(33, 5033, 33), 5000u);
    // A next frame that is earlier than the held one gives 0, not a negative gap wrapped to a huge
    // unsigned value.
    EXPECT_EQ(webcam::held_frame_duration_ms(100, 50, 33), 0u);
}

// An encoder that fails the first `failures` pictures, then gives a keyframe per picture.
class ScriptedEncoder final : public VideoEncoder {
public:
    ScriptedEncoder(std::uint32_t w, std::uint32_t h, int failures) : w_(w), h_(h), failures_(failures) {}
    EncodeResult encode(std::span<const std::uint8_t> bgra, std::int64_t pts) override {
        // The size check comes before the countdown, so a buffer of the wrong size does not use up
        // a scripted failure.
        if (bgra.size() != std::size_t(w_) * h_ * 4) return Err(frame_size_mismatch(w_, h_, bgra.size()));
        // The counter belongs to this encoder and drops with each call that gets here: with 29,
        // calls 1 to 29 fail and call 30 succeeds.
        if (failures_-- > 0) return Err("scripted failure");
        EncodedFrame f;
        // A start code followed by the header byte of an H.264 IDR slice, which agrees with the
        // keyframe flag below.
        f.data = {0, 0, 0, 1, 0x65};
        f.pts_ms = pts;
        f.keyframe = true;
        return std::optional<EncodedFrame>(std::move(f));
    }
    // Repeats take the same path, so they also count against the scripted failures.
    EncodeResult encode_repeat(std::span<const std::uint8_t> b, std::int64_t p) override { return encode(b, p); }
    bool accepts_padded_frames() const override { return false; }
    std::vector<EncodedFrame> flush() override { return {}; }
    std::uint64_t frame_duration_ms() const override { return 33; }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    // Header bytes of an SPS (0x67) and, below, a PPS (0x68), each with one filler byte; enough to
    // see that they are handed on, not enough to decode.
    std::optional<std::vector<std::uint8_t>> sps() const override { return std::vector<std::uint8_t>{0x67, 1}; }
    std::optional<std::vector<std::uint8_t>> pps() const override { return std::vector<std::uint8_t>{0x68, 1}; }
    std::string_view name() const override { return "scripted/h264"; }
    std::optional<std::string> diagnostics() const override { return std::string("scripted said no"); }

private:
    std::uint32_t w_, h_;
    int failures_;
};

// Frames go straight into a recorder of generation 7, with no worker, so the times and the
// resulting rate are exact.
TEST(WebcamRules, StoredFramesFillTheRingAndTheMeasuredRate) {
    DaemonState st{Settings{}};
    st.webcam = std::make_shared<webcam::WebcamRecorder>(7, 32000);
    ScriptedEncoder enc(640, 480, 0);
    webcam::RateWindow rate;
    // Both ends are included, so this makes 21 frames with 20 gaps of 50 ms: 20 gaps in 1000 ms is
    // the 20 fps expected below.
    for (std::int64_t t = 0; t <= 1000; t += 50) {
        EncodedFrame f;
        f.data = {1};
        f.pts_ms = t;
        f.source_ms = t;
        f.duration_ms = 50;
        f.keyframe = t == 0;
        ASSERT_TRUE(webcam::push_camera_frame(st, 7, enc, std::move(f), rate));
    }
    EXPECT_EQ(st.webcam->frames_stored, 21u);
    // The test never sets the parameter sets or the size on the ring; they arrive from the encoder
    // passed along with the frames.
    EXPECT_TRUE(st.webcam->ring.sps());
    EXPECT_EQ(st.webcam->ring.width(), 640u);
    ASSERT_TRUE(st.webcam->measured_rate_valid);
    EXPECT_FLOAT_EQ(st.webcam->measured_fps, 20.0f);
    // A stale worker's frame and loss never reach another generation's record.
    EncodedFrame stale;
    stale.pts_ms = 2000;
    EXPECT_FALSE(webcam::push_camera_frame(st, 6, enc, std::move(stale), rate));
    webcam::mark_webcam_lost(st, 6);
    EXPECT_FALSE(st.webcam->lost);
    webcam::mark_webcam_lost(st, 7);
    EXPECT_TRUE(st.webcam->lost);
    // A loss also withdraws the measured rate, and the status becomes null instead of showing old
    // values.
    EXPECT_FALSE(st.webcam->measured_rate_valid);
    EXPECT_TRUE(webcam::webcam_status_json(st).is_null());
}

// The reopen rule at tick level: a state capturing with a lost recorder.
struct ReopenMachine {
    StateHandle state;
    int restarts = 0;
    // Ticks are offsets from this fixed point, so minutes of reopen history are tested without
    // sleeping.
    platform::Clock::MonoTime t0 = std::chrono::steady_clock::now();

    // The reopen history lives outside the shared state, so it is cleared here; otherwise attempts
    // from an earlier test would count towards this one's limits.
    explicit ReopenMachine(std::uint64_t frames_stored) {
        Settings s;
        s.webcam_enabled = true;
        state = std::make_shared<SharedState>(s);
        auto st = lock_or_recover(*state);
        st->status = StatusName::Capturing;
        lose(*st, frames_stored);
        webcam::clear_webcam_reopen_history();
    }
    static void lose(DaemonState& st, std::uint64_t frames) {
        st.webcam = std::make_shared<webcam::WebcamRecorder>(1, 1000);
        st.webcam->lost = true;
        st.webcam->frames_stored = frames;
    }
    // A reopen that fails again at once: the recorder is lost without frames.
    bool tick(std::chrono::seconds at, bool ready = true) {
        // Tells whether this tick called the restart callback, by comparing the count before and
        // after.
        const int before = restarts;
        webcam::webcam_reopen_tick(state, t0 + at, ready, [&] {
            ++restarts;
            std::shared_ptr<webcam::WebcamRecorder> old;
            auto st = lock_or_recover(*state);
            // The old recorder is moved out under the lock and destroyed when the callback
            // returns, after the unlock.
            old = std::exchange(st->webcam, nullptr);
            lose(*st, 0);
            st.unlock();
        });
        return restarts > before;
    }
};

// After the first restart the recorder has no stored frames, yet the later ticks still reopen it:
// an earlier reopen in the history is enough. Refused ticks do not restart the wait, so 15 s
// succeeds right after the refusal at 14 s.
TEST(WebcamReopen, FirstAtOnceThenFifteenSecondsApartAtMostFiveInTenMinutes) {
    ReopenMachine m(10);
    EXPECT_TRUE(m.tick(0s));
    EXPECT_FALSE(m.tick(2s));
    EXPECT_FALSE(m.tick(14s));
    EXPECT_TRUE(m.tick(15s));
    EXPECT_TRUE(m.tick(30s));
    EXPECT_TRUE(m.tick(45s));
    EXPECT_TRUE(m.tick(60s));
    // Five within 600 s: no sixth until the first has aged out.
    EXPECT_FALSE(m.tick(75s));
    // The attempt at 0 s is exactly 600 s old here and still counts; one second later it has aged
    // out and leaves room for a sixth.
    EXPECT_FALSE(m.tick(600s));
    EXPECT_TRUE(m.tick(601s));
    EXPECT_EQ(m.restarts, 6);
}

TEST(WebcamReopen, NoReopenWithoutALossTheSettingOrEverAPicture) {
    {
        // Failed at the first open (never stored a frame, no reopen before).
        ReopenMachine m(0);
        EXPECT_FALSE(m.tick(0s));
    }
    {
        ReopenMachine m(5);
        EXPECT_FALSE(m.tick(0s, false));
        // The temporary lock ends with this statement, so the next tick can take it. The named
        // lock further down needs its explicit unlock for the same reason.
        lock_or_recover(*m.state)->settings.webcam_enabled = false;
        EXPECT_FALSE(m.tick(1s));
        auto st = lock_or_recover(*m.state);
        st->settings.webcam_enabled = true;
        st->webcam->lost = false;
        st.unlock();
        EXPECT_FALSE(m.tick(2s));
        lock_or_recover(*m.state)->status = StatusName::Idle;
        EXPECT_FALSE(m.tick(3s));
    }
}

// The worker over a simulated camera on real time.
class WebcamWorker : public ::testing::Test {
protected:
    SimMachine m{false, false};
    std::shared_ptr<TapRunningSink> sink = std::make_shared<TapRunningSink>();
    StateHandle state;
    // Read when the factory builds an encoder, so a test must set it before start().
    int failures = 0;

    void SetUp() override {
        platform::sim::CameraSpec cam;
        cam.formats = {platform::sim::CameraFormatSpec{320, 240, "420v", {{1, 30}}}};
        m.world->cameras()->add_camera(cam);
        // start_webcam takes no platform argument, so the simulated one has to be installed before
        // any worker starts.
        platform::install_platform(m.platform);
        // The factory captures the fixture, so TearDown has to remove it. The encoder takes its
        // size from the computed parameters, here 320x240, and so expects pictures of 307200
        // bytes.
        webcam::set_webcam_encoder_factory_for_testing([this](const webcam::WebcamEncoderParams& p, const std::string&) {
            return Result<std::unique_ptr<VideoEncoder>>(std::make_unique<ScriptedEncoder>(p.width, p.height, failures));
        });
        Settings s;
        s.webcam_enabled = true;
        state = std::make_shared<SharedState>(s);
    }
    // The record leaves the state under the lock but is released after it, so a worker that needs
    // the state to finish is not blocked. The factory is cleared only after that.
    void TearDown() override {
        {
            std::shared_ptr<webcam::WebcamRecorder> rec;
            {
                auto st = lock_or_recover(*state);
                rec = std::exchange(st->webcam, nullptr);
            }
        }
        webcam::set_webcam_encoder_factory_for_testing({});
    }
    // The lock covers both the start and the assignment, so a worker that locks the state finds
    // its record already there. The assignment releases any old record under the lock, so call
    // this again only once the earlier worker has ended.
    void start() {
        auto st = lock_or_recover(*state);
        st->webcam = webcam::start_webcam(state, sink, m.platform->clock->now(), st->settings, "ffmpeg");
    }
    // Polls the sink and returns a copy of the first event with this name. Events are never
    // cleared, so a later one of the same name is hidden by the first.
    std::optional<Json> wait_event(const std::string& name, std::chrono::seconds limit = 20s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            {
                std::lock_guard lk(sink->mu);
                for (const auto& [n, p] : sink->events)
                    if (n == name) return p;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    template <class F>
    bool wait_state(F pred, std::chrono::seconds limit = 20s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            // The lock lasts only for this condition and is free during the sleep. The predicate
            // runs under it, so it must not lock the state itself.
            if (pred(*lock_or_recover(*state))) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

// One failure short of the limit: the thirtieth picture succeeds and the session goes on.
TEST_F(WebcamWorker, TwentyNineEncodeErrorsThenAFrameKeepItRunning) {
    failures = 29;
    start();
    auto started = wait_event("camera-started");
    ASSERT_TRUE(started);
    EXPECT_EQ(*started, (Json{{"device", "Sim Cam"}, {"height", 240}, {"width", 320}}));
    ASSERT_TRUE(wait_state([](const DaemonState& st) { return st.webcam->frames_stored >= 3; }));
    EXPECT_FALSE(wait_event("camera-error", 0s));
    const Json cam = webcam::webcam_status_json(*lock_or_recover(*state));
    EXPECT_EQ(cam["device"], "Sim Cam");
    EXPECT_EQ(cam["width"], 320);
}

TEST_F(WebcamWorker, ThirtyEncodeErrorsInARowEndIt) {
    failures = 30;
    start();
    auto err = wait_event("camera-error");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, (Json{{"kind", "other"}, {"message", webcam::kWebcamStoppedWorking}}));
    // The event and the flag are waited for separately, since seeing one does not prove that the
    // other is already set.
    ASSERT_TRUE(wait_state([](const DaemonState& st) { return st.webcam->lost; }));
    EXPECT_FALSE(log_lines_with("camera: giving up after 30 encode errors").empty());
    EXPECT_FALSE(log_lines_with("camera: scripted/h264 said: scripted said no").empty());
}

TEST_F(WebcamWorker, ASizeChangeStopsItAndAnUnplugIsALoss) {
    start();
    ASSERT_TRUE(wait_event("camera-started"));
    m.world->cameras()->set_picture_size(std::make_pair(640u, 480u));
    auto err = wait_event("camera-error");
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["message"], webcam::kWebcamSizeChanged);
    EXPECT_FALSE(log_lines_with("camera: picture size changed to 640x480; ending the session").empty());
    // Back to the camera's own format, so that the second session does not meet the changed size.
    m.world->cameras()->set_picture_size(std::nullopt);

    // A restart replaces the lost record; an unplug is then a loss with its one event.
    {
        auto st = lock_or_recover(*state);
        st->status = StatusName::Capturing;
    }
    start();  // the old record is dropped here, outside no lock: its worker already ended
    // Waits for a stored frame so that the unplug hits a session that is really delivering.
    ASSERT_TRUE(wait_state([](const DaemonState& st) { return st.webcam->running && st.webcam->frames_stored > 0; }));
    ASSERT_TRUE(m.world->cameras()->unplug(std::nullopt));
    auto lost = wait_event("camera-lost");
    ASSERT_TRUE(lost);
    EXPECT_EQ(*lost, (Json{{"message", "The camera was disconnected."}}));
    EXPECT_TRUE(wait_state([](const DaemonState& st) { return st.webcam->lost && !st.webcam->running; }));
}

// The state is capturing, the setting is on and the tick is told it is ready, so the missing first
// frame is what holds back the reopen.
TEST_F(WebcamWorker, AnOpenFailureIsReportedWithItsKindAndNotReopened) {
    m.world->cameras()->set_permission(platform::kAuthorizationDenied);
    {
        auto st = lock_or_recover(*state);
        st->status = StatusName::Capturing;
    }
    start();
    auto err = wait_event("camera-error", 30s);
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["kind"], "denied");
    // The tick below must see a lost recorder; before the loss it would do nothing anyway and
    // prove nothing.
    EXPECT_TRUE(wait_state([](const DaemonState& st) { return st.webcam->lost; }));
    // It never delivered, so the supervisor leaves it alone.
    webcam::clear_webcam_reopen_history();
    int restarts = 0;
    webcam::webcam_reopen_tick(state, m.platform->clock->now(), true, [&] { ++restarts; });
    EXPECT_EQ(restarts, 0);
}

}  // namespace
}  // namespace vantle::testing
