#include "capture/capture_thread.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <deque>
#include <iterator>
#include <map>
#include <mutex>

#include "audio/audio_capture.h"
#include "game_fixes/flags.h"
#include "capture/picture_backlog.h"
#include "capture/shared_state.h"
#include "capture/sim_fixture.h"
#include "encoder/encoder_lists.h"
#include "core/event_sink.h"
#include "pipeline/cut.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using json::Json;
using platform::sim::DisplaySpec;
using vantle::testing::log_lines_with;
using vantle::testing::SimMachine;

// ---------------------------------------------------------------------------------
// A scripted encoder: one encoded frame per accepted picture (the first a keyframe),
// every submission recorded, failures, slowness and a delay on demand.

struct Submission {
    std::int64_t pts = 0;
    bool repeat = false;
    std::uint8_t first_byte = 0;  // which picture it was
    std::size_t bytes = 0;
};

struct EncoderScript {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> opens;
    std::vector<Submission> subs;
    int fail_next = 0;
    std::string fail_text = "broken pipe";
    std::size_t frame_bytes = 2000;
    std::optional<std::string> open_error;
    std::optional<std::string> diagnostics;
    std::function<void()> on_encode;  // runs inside every call (time passing, say)
    bool takes_nv12 = false;          // as the encoder program does
    // Each frame comes out this many submissions after its own (the encoder program
    // hands frames back a few submissions late); the end of the run flushes the rest.
    std::size_t lag = 0;
    // Meanwhile every frame but the newest is finished and can be taken without a new
    // picture (the encoder program knows a picture whole once the next one begins).
    bool ready_between = true;
    int encoded = 0;

    std::vector<std::int64_t> pts() const {
        std::vector<std::int64_t> out;
        for (const auto& s : subs) out.push_back(s.pts);
        return out;
    }
    std::size_t repeats() const {
        std::size_t n = 0;
        for (const auto& s : subs) n += s.repeat;
        return n;
    }
};

const std::vector<std::uint8_t> kSps{0x67, 0x42, 0xc0, 0x1f};
const std::vector<std::uint8_t> kPps{0x68, 0xce, 0x3c, 0x80};

class FakeEncoder final : public VideoEncoder {
public:
    FakeEncoder(std::shared_ptr<EncoderScript> s, std::uint32_t w, std::uint32_t h, std::uint32_t fps)
        : s_(std::move(s)), w_(w), h_(h), fps_(fps) {}
    EncodeResult encode(std::span<const std::uint8_t> bgra, std::int64_t pts) override { return take(bgra, pts, false); }
    EncodeResult encode_repeat(std::span<const std::uint8_t> bgra, std::int64_t pts) override {
        return take(bgra, pts, true);
    }
    bool takes_nv12() const override { return s_->takes_nv12; }
    EncodeResult encode_nv12(std::span<const std::uint8_t> nv12, std::int64_t pts) override {
        if (nv12.size() != std::size_t(w_) * h_ / 2 * 3) return Err(std::string("not an NV12 picture"));
        return take(nv12, pts, false, true);
    }
    bool accepts_padded_frames() const override { return true; }
    EncodeResult take_ready() override {
        if (!s_->ready_between || inside_.size() <= 1) return std::optional<EncodedFrame>();
        EncodedFrame out = std::move(inside_.front());
        inside_.pop_front();
        return std::optional<EncodedFrame>(std::move(out));
    }
    std::vector<EncodedFrame> flush() override {
        std::vector<EncodedFrame> out(std::make_move_iterator(inside_.begin()), std::make_move_iterator(inside_.end()));
        inside_.clear();
        return out;
    }
    std::uint64_t frame_duration_ms() const override { return frame_duration_for_fps(fps_); }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    std::optional<std::vector<std::uint8_t>> sps() const override { return kSps; }
    std::optional<std::vector<std::uint8_t>> pps() const override { return kPps; }
    std::string_view name() const override { return "fake/h264"; }
    std::optional<std::string> diagnostics() const override { return s_->diagnostics; }

private:
    EncodeResult take(std::span<const std::uint8_t> bgra, std::int64_t pts, bool repeat, bool nv12 = false) {
        if (s_->on_encode) s_->on_encode();
        s_->subs.push_back({pts, repeat, bgra.empty() ? std::uint8_t(0) : bgra[0], bgra.size()});
        if (s_->fail_next > 0) {
            --s_->fail_next;
            return Err(s_->fail_text);
        }
        if (!nv12 && bgra.size() != bgra_frame_bytes(w_, h_)) return Err(frame_size_mismatch(w_, h_, bgra.size()));
        EncodedFrame f;
        f.data.assign(s_->frame_bytes, 0x11);
        f.pts_ms = pts;
        f.keyframe = s_->encoded++ == 0;
        inside_.push_back(std::move(f));
        if (inside_.size() <= s_->lag) return std::optional<EncodedFrame>();
        EncodedFrame out = std::move(inside_.front());
        inside_.pop_front();
        return std::optional<EncodedFrame>(std::move(out));
    }
    std::shared_ptr<EncoderScript> s_;
    std::uint32_t w_, h_, fps_;
    std::deque<EncodedFrame> inside_;  // encoded, not handed back yet
};

struct CaptureSink final : EventSink {
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> events;
    Status emit(std::string_view name, const Json& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(name), payload);
        return Ok();
    }
    void overlay_show() override { (void)emit("overlay-show", nullptr); }
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
    std::vector<std::pair<std::string, Json>> named(const std::string& name) {
        std::lock_guard lk(mu);
        std::vector<std::pair<std::string, Json>> out;
        for (const auto& e : events)
            if (e.first == name) out.push_back(e);
        return out;
    }
};

// ---------------------------------------------------------------------------------
// One run on a simulated 320 × 240 display, on manual time.

struct RunTest : ::testing::Test {
    SimMachine m{true, false};
    std::shared_ptr<EncoderScript> enc = std::make_shared<EncoderScript>();
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    StateHandle state = std::make_shared<SharedState>(Settings{});
    std::shared_ptr<WakeChannel> wake = std::make_shared<WakeChannel>();
    std::unique_ptr<CaptureRun> run;
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>, FrameRef> pictures;

    // The game "fakegame" (pid 400) with its window, 320x240 unless told.
    void add_game_window(double width = 320, double height = 240) {
        m.procs->add(400, 1, "fakegame");
        platform::sim::WindowSpec window;
        window.owner_process = "fakegame";
        window.title = "Fake Game";
        window.bounds = {0, 0, width, height};
        m.world->add_window(window);
    }

    void SetUp() override {
        log_testing::reset_for_tests();  // line counts below are per test
        DisplaySpec d;
        d.id = 1;
        d.bounds = {0, 0, 320, 240};
        d.main = true;
        m.world->add_display(d);
        set_encoder_factory_for_testing([e = enc](std::uint32_t fps, std::uint32_t w, std::uint32_t h, std::uint32_t,
                                                  const std::string&) -> Result<std::unique_ptr<VideoEncoder>> {
            if (e->open_error) return Err(*e->open_error);
            e->opens.emplace_back(w, h);
            return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(e, w, h, fps));
        });
        set_game_fix_lookup(nullptr);
        set_game_fix_tunable_lookup(nullptr);
        restart_request().store(0);
        session_locked().store(false);
        {
            std::lock_guard lk(frozen_restart_cell().mu);
            frozen_restart_cell().at.reset();
        }
        auto st = lock_or_recover(*state);
        st->generation = 1;
        st->status = StatusName::Capturing;
        st->supervisor_wake = wake;
        st->capture_started_at = now();
        st->buffer = new_video_buffer(st->settings);
    }
    void TearDown() override {
        if (run) run->finish();
        set_encoder_factory_for_testing(nullptr);
        set_game_fix_lookup(nullptr);
        set_game_fix_tunable_lookup(nullptr);
        restart_request().store(0);
        session_locked().store(false);
    }

    platform::Clock::MonoTime now() const { return m.platform->clock->now(); }

    CaptureJob job(CaptureTarget target = CaptureTarget::monitor(1), std::uint32_t fps = 30) {
        auto [tx, rx] = make_stop_channel();
        lock_or_recover(*state)->capture_stop = std::move(tx);
        CaptureJob j;
        j.stop = rx;
        j.encoder_path = "ffmpeg";
        j.target = target;
        j.sink = sink;
        j.state = state;
        j.generation = 1;
        j.fps = fps;
        j.bitrate_kbps = 6000;
        return j;
    }
    void begin(CaptureJob j) {
        run = std::make_unique<CaptureRun>(std::move(j), m.platform);
        ASSERT_TRUE(run->start());
    }
    // The audio clock of the recording starts at `origin`.
    void recording_clock(platform::Clock::MonoTime origin) {
        lock_or_recover(*state)->audio = std::make_shared<audio::AudioCapture>(
            std::make_shared<audio::AudioControl>(), origin, nullptr, std::make_shared<std::atomic<std::uint8_t>>(0),
            Thread{});
    }
    FrameRef picture(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
        auto& ref = pictures[{w, h, fill}];
        if (!ref) {
            std::vector<std::uint8_t> px(std::size_t(w) * h * 4, fill);
            ref = frame_from_bytes(px.data(), px.size());
        }
        return ref;
    }
    void frame(std::uint64_t ts, std::uint8_t fill = 0x80, std::uint32_t w = 320, std::uint32_t h = 240) {
        run->handle_frame(CapturedFrame{picture(w, h, fill), ts, w, h});
    }
    std::vector<std::uint64_t> durations() {
        auto st = lock_or_recover(*state);
        std::vector<std::uint64_t> out;
        for (const auto& f : st->buffer->frames()) out.push_back(f.duration_ms);
        return out;
    }
};

TEST_F(RunTest, FramesLandInConstantRateSlotsAndGapsAreFilledWithTheHeldPicture) {
    begin(job(CaptureTarget::monitor(1), 30));
    frame(1000, 0xA0);  // slot 0
    frame(1033, 0xB0);  // slot 1
    frame(1040, 0xC0);  // slot 1 again: not encoded, but held
    frame(1100, 0xD0);  // slot 3: slot 2 repeats the held picture
    frame(900, 0xE0);   // before the first frame: slot 0, held only
    frame(1166, 0xF0);  // slot 5: slot 4 repeats what is held now

    ASSERT_EQ(enc->subs.size(), 6u);
    const std::vector<std::int64_t> want_pts{0, 33, 66, 100, 133, 166};
    EXPECT_EQ(enc->pts(), want_pts);
    const std::vector<std::uint8_t> want_pictures{0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};
    const std::vector<bool> want_repeat{false, false, true, false, true, false};
    for (std::size_t i = 0; i < enc->subs.size(); ++i) {
        EXPECT_EQ(enc->subs[i].first_byte, want_pictures[i]) << i;
        EXPECT_EQ(enc->subs[i].repeat, want_repeat[i]) << i;
        EXPECT_EQ(enc->subs[i].bytes, 320u * 240 * 4);
    }
    EXPECT_EQ(enc->opens, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{320, 240}}));
    // Each frame goes in once the next is out; it lasts until the next one's time.
    EXPECT_EQ(durations(), (std::vector<std::uint64_t>{33, 33, 34, 33, 33}));
    auto st = lock_or_recover(*state);
    EXPECT_EQ(st->buffer->width(), 320u);
    EXPECT_EQ(st->buffer->sps(), kSps);
    EXPECT_TRUE(st->last_frame_at.has_value());
    EXPECT_EQ(st->encoder_name, "fake/h264");
}

// The first picture waited for the encoder's start (the encoder choice takes seconds on
// a busy machine): the next picture still comes at its own time, the first one lasting
// until then, so no time is cut out of the picture's line (the sound of that time is
// in the clip too).
TEST_F(RunTest, TheEncodersStartIsTimeOfTheFirstPicture) {
    set_encoder_factory_for_testing([this](std::uint32_t fps, std::uint32_t w, std::uint32_t h, std::uint32_t,
                                           const std::string&) -> Result<std::unique_ptr<VideoEncoder>> {
        m.world->advance(3s);
        enc->opens.emplace_back(w, h);
        return std::unique_ptr<VideoEncoder>(std::make_unique<FakeEncoder>(enc, w, h, fps));
    });
    begin(job(CaptureTarget::monitor(1), 30));
    frame(1000, 0xA0);
    frame(4033, 0xB0);
    ASSERT_GE(enc->subs.size(), 2u);
    EXPECT_EQ(enc->subs.front().pts, 0);
    EXPECT_EQ(enc->subs.back().pts, 3033);
    EXPECT_EQ(enc->subs.back().first_byte, 0xB0);
    for (std::size_t i = 0; i + 1 < enc->subs.size(); ++i) EXPECT_EQ(enc->subs[i].first_byte, 0xA0) << i;
}

// The pictures kept while an encoder starts: in order, within the ring's capacity, and
// spread over the whole start once it is full (every second one dropped, then every
// second one that comes kept).
TEST(PictureBacklog, KeepsPicturesInOrderAndThinsThemEvenlyWhenFull) {
    struct Case {
        const char* name;
        std::size_t capacity;
        int pushed;
        std::vector<int> kept;
    } cases[] = {
        {"within its capacity", 8, 5, {0, 1, 2, 3, 4}},
        {"full once", 4, 6, {0, 2, 4}},
        {"full twice", 4, 12, {0, 4, 8}},
        {"every picture of a long start, thinned three times", 4, 20, {0, 8, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PictureBacklog<int> b;
        b.reserve(c.capacity);
        for (int i = 0; i < c.pushed; ++i) (void)b.push(int{i});
        EXPECT_LE(b.size(), c.capacity);
        std::vector<int> got;
        while (auto v = b.pop()) got.push_back(*v);
        EXPECT_EQ(got, c.kept);
    }
    EXPECT_EQ((PictureBacklog<int>::capacity_for(1000, 10'000, 2, 64)), 10u);
    EXPECT_EQ((PictureBacklog<int>::capacity_for(1000, 1'000'000, 2, 64)), 64u);
    EXPECT_EQ((PictureBacklog<int>::capacity_for(1'000'000, 1000, 2, 64)), 2u);
    // Without a ring nothing is kept.
    PictureBacklog<int> none;
    EXPECT_FALSE(none.push(1));
}

TEST_F(RunTest, AGapBeyondTwiceTheRateIsAStall) {
    begin(job(CaptureTarget::monitor(1), 10));  // fill cap: 20 slots
    frame(0);
    frame(100);
    frame(2200);  // slot 22 after slot 1: a gap of exactly 20 is filled
    EXPECT_EQ(enc->repeats(), 20u);
    EXPECT_EQ(lock_or_recover(*state)->gap_count, 0u);
    EXPECT_EQ(run->probe().next_slot, 23u);

    frame(4400);  // slot 44: one slot past the cap
    EXPECT_EQ(enc->repeats(), 40u);
    EXPECT_EQ(run->probe().next_slot, 45u);
    {
        auto st = lock_or_recover(*state);
        EXPECT_EQ(st->gap_count, 1u);
        EXPECT_EQ(st->gap_ms, 100u);
    }
    const std::string line =
        "capture: source stalled 100ms past the 2000ms CFR fill cap, holding the last picture for it (skip #1, "
        "100ms held so far)";
    EXPECT_EQ(log_lines_with(line).size(), 1u);
    // The skipped slot is the first of the gap: the fill starts at slot 24.
    EXPECT_EQ(enc->subs[enc->subs.size() - 21].pts, 2400);

    frame(6700);  // 2 more stalled slots at once: counted, not logged again so soon
    EXPECT_EQ(lock_or_recover(*state)->gap_count, 2u);
    EXPECT_EQ(lock_or_recover(*state)->gap_ms, 300u);
    EXPECT_TRUE(log_lines_with("(skip #2, 300ms held so far)").empty());
    m.world->advance(5s);
    frame(9000);
    EXPECT_EQ(log_lines_with("(skip #3, 500ms held so far)").size(), 1u);
}

TEST_F(RunTest, TheFillStopsAtItsTimeBudget) {
    recording_clock(now());
    begin(job(CaptureTarget::monitor(1), 60));
    frame(0, 0x10);
    m.world->advance(100ms);
    // Every submission takes 30 ms; the budget is 3/4 of the 100 ms since the last
    // frame: after three repeats (90 ms) the rest of the gap stays unfilled, and the
    // frame keeps its own slot, in step with its time on the recording clock.
    enc->on_encode = [this] { m.world->advance(30ms); };
    frame(100, 0x20);  // slot 6
    EXPECT_EQ(enc->pts(), (std::vector<std::int64_t>{0, 16, 33, 50, 100}));
    EXPECT_EQ(enc->subs.back().first_byte, 0x20);
    EXPECT_EQ(run->probe().next_slot, 7u);
    // The last repeat lasts until the frame.
    EXPECT_EQ(durations(), (std::vector<std::uint64_t>{16, 17, 17, 50}));
}

// The encoder program hands each frame back a few submissions late (more just after it
// starts), it can be slow, and games draw at any pace, with pauses. Whatever the delay,
// the speed and the pace, the buffered clip lasts as long as the time its pictures
// cover, and the sound a save cuts beside it (as long as the clip, ending where its last
// picture ends) starts at the first picture, wherever the clip ends: right after a
// picture, at the end of a pause, or once the run ended and the encoder gave back what
// it still held.
TEST_F(RunTest, AClipCoversItsPicturesTimeWhateverTheEncodersDelay) {
    constexpr std::uint32_t kFps = 60;
    constexpr double kFrame = 17;  // one frame at 60 a second, rounded up
    add_game_window();
    // The stream itself stays quiet: the test hands the pictures over.
    platform::sim::Modifiers quiet;
    quiet.rate_hz = 0.01;
    m.world->set_modifiers(quiet);

    struct Case {
        std::size_t lag;           // submissions
        std::int64_t every;        // ms between pictures
        std::int64_t submit_ms;    // how long each submission takes
        bool display;              // else the game's window
    };
    std::vector<Case> cases;
    // A display's capture repeats the held picture while no picture comes, a game
    // window's only once the next one comes (at most two seconds of repeats). A slow
    // encoder leaves the repeats of a long gap no time for all of them.
    for (const std::int64_t submit_ms : {0, 12})
        for (const std::size_t lag : {0, 1, 6, 14})
            for (const std::int64_t every : {16, 100, 400, 1000})
                for (const bool display : {true, false}) cases.push_back({lag, every, submit_ms, display});

    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}, a picture every {} ms, frames {} submissions late, each taking {} ms",
                                 c.display ? "display" : "game window", c.every, c.lag, c.submit_ms));
        enc->lag = c.lag;
        enc->encoded = 0;
        enc->subs.clear();
        enc->on_encode = [this, c] { m.world->advance(std::chrono::milliseconds(c.submit_ms)); };
        {
            auto st = lock_or_recover(*state);
            st->settings.buffer_seconds = 120;
            st->buffer = new_video_buffer(st->settings);
            st->status = StatusName::Capturing;
            st->gap_count = 0;
            st->gap_ms = 0;
        }
        recording_clock(now());
        const auto origin = now();
        begin(job(c.display ? CaptureTarget::monitor(1) : CaptureTarget::game(400), kFps));
        auto clock_ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(now() - origin).count(); };
        std::vector<std::int64_t> shown;  // each picture's time on the recording clock
        // The loop's turns until then: each waits up to 100 ms for a picture.
        auto wait_until = [&](std::int64_t at) {
            while (clock_ms() < at) {
                m.world->advance(std::min<std::chrono::milliseconds>(100ms, std::chrono::milliseconds(at - clock_ms())));
                run->idle_step();
            }
        };
        auto pictures = [&](int count, std::int64_t first_at) {
            for (int i = 0; i < count; ++i) {
                wait_until(first_at + i * c.every);
                shown.push_back(clock_ms());
                frame(static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count()),
                      static_cast<std::uint8_t>(0x40 + shown.size() % 128));
            }
        };
        auto buffered = [&] {
            auto st = lock_or_recover(*state);
            return st->buffer->copy_from(0);
        };
        // What a save would cut now: a still picture at the end lasts until now.
        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            std::vector<BufferedFrame> clip = buffered();
            if (clip.empty()) return;  // the encoder holds every frame yet
            clip.back().duration_ms += lock_or_recover(*state)->buffer->still_ms(now());
            const ClipSoundWindow sound = clip_sound_window(clip, kFps);
            ASSERT_TRUE(sound.end_ms);
            EXPECT_NEAR(static_cast<double>(*sound.end_ms - static_cast<std::int64_t>(sound.length_ms)),
                        static_cast<double>(shown.front()), kFrame)
                << "the sound starts elsewhere than the first picture (a clip of " << sound.length_ms
                << " ms ending at " << *sound.end_ms << " ms)";
            EXPECT_LE(static_cast<double>(*sound.end_ms), static_cast<double>(clock_ms()) + kFrame);
        };

        const int count = static_cast<int>(std::max<std::int64_t>(16, 3000 / c.every));
        pictures(count, 0);
        check("right after a picture");
        const std::int64_t resumed = shown.back() + 3000;
        wait_until(resumed);
        check("at the end of a 3 s pause");
        if (!c.display) {
            // A window sends nothing while still: its last picture lasts until now.
            std::vector<BufferedFrame> clip = buffered();
            ASSERT_FALSE(clip.empty());
            clip.back().duration_ms += lock_or_recover(*state)->buffer->still_ms(now());
            const ClipSoundWindow sound = clip_sound_window(clip, kFps);
            ASSERT_TRUE(sound.end_ms);
            EXPECT_NEAR(static_cast<double>(*sound.end_ms), static_cast<double>(clock_ms()), kFrame)
                << "the clip of a still window ends before the pause does";
        }
        pictures(count, resumed);
        check("at the end");
        run->finish();
        check("once the run ended");
        // Every picture is in it, the last one lasting one frame.
        const std::vector<BufferedFrame> clip = buffered();
        ASSERT_FALSE(clip.empty());
        EXPECT_NEAR(static_cast<double>(clip_sound_window(clip, kFps).length_ms),
                    static_cast<double>(shown.back() - shown.front() + 16), kFrame);
        run.reset();
    }
}

// A game window that draws five pictures and then none (a title screen): once it is
// still, its last picture goes into the buffer and lasts there, the held time growing
// with the clock, without repeats (the encoder program is sent one, to finish the
// picture; it is placed a moment before the next picture), and the stream's word that
// the picture has not changed counts as frames arriving. The next picture ends its time,
// as does the run's end, leaving a time line without holes or overlaps.
TEST_F(RunTest, AStillWindowsLastPictureLastsUntilTheNextOne) {
    add_game_window();
    // The stream only says, four times a second, that the picture has not changed; the
    // test hands the pictures over.
    platform::sim::Modifiers unchanged;
    unchanged.rate_hz = 4;
    unchanged.incomplete_every = 1;
    m.world->set_modifiers(unchanged);

    struct Case {
        const char* name;
        std::size_t lag;
        std::size_t repeats;
    };
    const Case cases[] = {{"an encoder that answers in the call", 0, 0}, {"the encoder program", 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        enc->lag = c.lag;
        enc->encoded = 0;
        enc->subs.clear();
        {
            auto st = lock_or_recover(*state);
            st->buffer = new_video_buffer(st->settings);
            st->status = StatusName::Capturing;
            st->picture_came = false;  // as a capture start leaves it
        }
        recording_clock(now());
        const auto origin = now();
        begin(job(CaptureTarget::game(400), 60));
        auto ms_since = [&](platform::Clock::MonoTime t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t - origin).count();
        };
        auto picture = [&](std::uint8_t fill) {
            frame(static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count()),
                  fill);
        };
        auto idle_for = [&](std::chrono::milliseconds d) {
            const auto until = now() + d;
            while (now() < until) {
                m.world->advance(100ms);
                run->idle_step();
            }
        };
        EXPECT_FALSE(lock_or_recover(*state)->picture_came);
        for (std::uint8_t i = 0; i < 5; ++i) {
            if (i > 0) m.world->advance(16ms);
            picture(static_cast<std::uint8_t>(0x40 + i));
        }
        EXPECT_TRUE(lock_or_recover(*state)->picture_came);  // a save with nothing buffered blames no display mode
        const std::int64_t last_pts = enc->subs.back().pts;
        idle_for(20s);
        EXPECT_EQ(enc->repeats(), c.repeats);
        {
            auto st = lock_or_recover(*state);
            const ReplayBuffer& b = *st->buffer;
            ASSERT_EQ(b.frame_count(), 5u);
            EXPECT_EQ(b.frames().back().pts_ms, last_pts);
            EXPECT_TRUE(b.newest_still());
            EXPECT_NEAR(static_cast<double>(b.held_ms_at(now())), static_cast<double>(ms_since(now())), 17);
            ASSERT_TRUE(st->last_frame_at);
            EXPECT_LE(now() - *st->last_frame_at, 1100ms) << "the unchanged picture did not count as frames";
        }

        // The next picture: the still one lasted until it.
        picture(0x50);
        const std::int64_t next_pts = enc->subs.back().pts;
        EXPECT_NEAR(static_cast<double>(next_pts), static_cast<double>(ms_since(now())), 17);
        idle_for(1s);
        run->finish();
        auto st = lock_or_recover(*state);
        const ReplayBuffer& b = *st->buffer;
        EXPECT_FALSE(b.newest_still());
        std::optional<std::int64_t> end;
        for (const BufferedFrame& f : b.frames()) {
            if (end) {
                EXPECT_EQ(f.pts_ms, *end) << "a hole or an overlap before the frame at " << f.pts_ms;
            }
            end = f.pts_ms + static_cast<std::int64_t>(f.duration_ms);
            if (f.pts_ms == last_pts) {
                EXPECT_EQ(*end, next_pts - static_cast<std::int64_t>(c.repeats));
            }
        }
        ASSERT_EQ(b.frame_count(), 6u + 2 * c.repeats);  // the five, the next one, a repeat for each still time
        // It lasted until the run's end.
        EXPECT_NEAR(static_cast<double>(*end), static_cast<double>(ms_since(now())), 2 * 17);
        EXPECT_EQ(b.held_ms(), static_cast<std::uint64_t>(*end));
        st.unlock();
        run.reset();
    }
}

TEST_F(RunTest, AShrinkingPictureIsLetterboxedAGrowingOneRestartsTheEncoder) {
    begin(job());
    frame(0, 0x10, 640, 360);
    frame(33, 0x10, 640, 360);
    const auto first_buffer = lock_or_recover(*state)->buffer->buffer_id();

    frame(66, 0x20, 400, 320);  // fits inside: drawn into the open encoder's canvas
    EXPECT_EQ(enc->opens.size(), 1u);
    EXPECT_EQ(enc->subs.back().bytes, 640u * 360 * 4);
    EXPECT_EQ(enc->subs.back().first_byte, 0);  // the left bar is opaque black
    EXPECT_EQ(lock_or_recover(*state)->buffer->buffer_id(), first_buffer);
    EXPECT_FALSE(lock_or_recover(*state)->buffer->started_for_new_size());

    ::testing::internal::CaptureStderr();
    frame(100, 0x30, 800, 450);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("capture: window dimensions changed Some((640, 360)) → 800x450, restarting encoder"),
              std::string::npos)
        << err;
    EXPECT_EQ(enc->opens.back(), (std::pair<std::uint32_t, std::uint32_t>{800, 450}));
    EXPECT_EQ(enc->subs.back().pts, 0);  // timing starts again
    auto st = lock_or_recover(*state);
    EXPECT_NE(st->buffer->buffer_id(), first_buffer);
    EXPECT_EQ(st->buffer->frame_count(), 0u);
    EXPECT_TRUE(st->buffer->started_for_new_size());  // a save refused now says why
    st.unlock();
    frame(133, 0x40, 800, 450);
    frame(166, 0x50, 800, 450);
    st = lock_or_recover(*state);
    ASSERT_GT(st->buffer->frame_count(), 0u);
    EXPECT_FALSE(st->buffer->started_for_new_size());  // and once frames came, no more
}

TEST_F(RunTest, WithoutTheGameFixAShrinkRestartsToo) {
    set_game_fix_lookup([](std::string_view flag) { return flag != "resize_keeps_replay"; });
    begin(job());
    frame(0, 0x10, 640, 360);
    frame(33, 0x20, 400, 320);
    EXPECT_EQ(enc->opens, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{640, 360}, {400, 320}}));
}

TEST_F(RunTest, BlackPictureIsReportedAndAnEncoderRestartClearsIt) {
    lock_or_recover(*state)->game = DetectedGame{"Dota 2", "dota2", std::nullopt, 77};
    begin(job());
    for (int s = 0; s <= 20; ++s) {
        frame(std::uint64_t(s) * 1000, 0x00);
        if (s < 20) m.world->advance(1s);
    }
    auto tripped = sink->named("capture-blackframe");
    ASSERT_EQ(tripped.size(), 1u);
    EXPECT_EQ(tripped[0].second,
              "Recording Dota 2 is producing a black image. Try switching to windowed or borderless windowed mode in "
              "the game's video settings.");
    EXPECT_TRUE(run->probe().black_tripped);

    frame(20100, 0x00, 640, 480);  // a new size: the encoder starts over
    EXPECT_EQ(sink->named("capture-blackframe-cleared").size(), 1u);
    EXPECT_FALSE(run->probe().black_tripped);
}

TEST_F(RunTest, EncodeErrorsGiveUpOnlyAtThirtyInARow) {
    encoder_lists_testing::reset();
    enc->diagnostics = "recent stderr:\nx264 [error]: out of memory";
    begin(job());
    // One frame per slot, so no repeats come in between.
    std::uint64_t k = 0;
    auto next = [&] { frame(k++ * 100 / 3); };
    next();  // a good frame first
    enc->fail_next = 29;
    for (int i = 0; i < 29; ++i) next();
    next();  // succeeds: the count starts over
    EXPECT_EQ(run->probe().consecutive_errors, 0u);
    EXPECT_TRUE(sink->named("capture-error").empty());

    enc->fail_next = 1000;
    for (int i = 0; i < 29; ++i) next();
    EXPECT_FALSE(run->end().has_value());
    next();
    EXPECT_EQ(run->end(), RunEnd::EncoderGaveUp);
    EXPECT_TRUE(encoder_marked_failed("fake/h264"));
    auto errors = sink->named("capture-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].second, (Json{{"message", "Encoder failing repeatedly: broken pipe"},
                                      {"details", "broken pipe\n\nrecent stderr:\nx264 [error]: out of memory"}}));
    EXPECT_FALSE(run->step());
    encoder_lists_testing::reset();
}

TEST_F(RunTest, AnEncoderThatCannotStartEndsTheRun) {
    enc->open_error = "no H.264 encoder could be opened";
    begin(job());
    frame(0);
    EXPECT_EQ(run->end(), RunEnd::EncoderStartFailed);
    auto errors = sink->named("capture-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].second["message"], "Encoder init failed: no H.264 encoder could be opened");
    run->finish();
    EXPECT_FALSE(wake->try_take());
    EXPECT_EQ(lock_or_recover(*state)->status, StatusName::Idle);
}

TEST_F(RunTest, AKeptBufferSurvivesAGapOfUpToHalfItsHold) {
    struct Case {
        const char* name;
        std::uint64_t gap;
        std::uint32_t buffer_width;
        bool kept;
        // The first picture was shown this long before the capture thread had it (it
        // waited for a core): the gap ends where the picture was shown.
        std::uint64_t shown_before = 0;
    } cases[] = {
        {"no gap", 0, 320, true},
        {"half the hold", 30'000, 320, true},
        {"longer", 30'001, 320, false},
        {"other size", 0, 640, false},
        // Frames whose size nobody set: a picture of any size is no match for them.
        {"size unknown", 0, 0, false},
        {"a picture handled late", 1000, 320, true, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enc->subs.clear();
        const auto origin = now() - 100s;
        recording_clock(origin);
        std::uint64_t kept_id = 0;
        {
            auto st = lock_or_recover(*state);
            st->settings.buffer_seconds = 60;  // hold 60 s: at most 30 s of gap
            st->buffer = new_video_buffer(st->settings);
            (void)st->buffer->set_param_sets(kSps, kPps);
            st->buffer->set_size(c.buffer_width, 240);
            for (int i = 0; i < 3; ++i) {
                BufferedFrame f;
                f.pts_ms = i * 33;
                f.duration_ms = 33;
                f.keyframe = i == 0;
                f.data = std::make_shared<const Bytes>(Bytes(100, 1));
                st->buffer->push(f);
            }
            kept_id = st->buffer->buffer_id();
        }
        auto j = job();
        j.keep = true;
        // The old run's last frame ended at 101 s on the recording clock, minus the gap.
        j.resume = ResumePoint{99, true, 101'000 - c.gap};
        begin(std::move(j));
        // Opening the stream took some time; the frame comes at exactly 101 s.
        m.world->advance(origin + 101s - now());
        ::testing::internal::CaptureStderr();
        frame(c.shown_before == 0
                  ? 5000
                  : static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count() -
                        static_cast<std::int64_t>(c.shown_before)));
        const std::uint64_t gap = c.gap - c.shown_before;
        const std::string err = ::testing::internal::GetCapturedStderr();
        auto st = lock_or_recover(*state);
        if (c.kept) {
            EXPECT_EQ(st->buffer->buffer_id(), kept_id);
            EXPECT_EQ(st->buffer->frame_count(), 3u);
            EXPECT_EQ(st->buffer->frames().back().duration_ms, 33 + gap);
            EXPECT_EQ(enc->subs.at(0).pts, std::int64_t(99 + gap));
            EXPECT_NE(err.find(fmt::format("capture: preserved {}s of buffer across a {}ms gap",
                                           (99 + gap + 500) / 1000, gap)),
                      std::string::npos)
                << err;
        } else {
            EXPECT_NE(st->buffer->buffer_id(), kept_id);
            EXPECT_EQ(st->buffer->frame_count(), 0u);
            // Only a picture of another known size started the recording over for it.
            EXPECT_EQ(st->buffer->started_for_new_size(), c.buffer_width == 640);
            EXPECT_EQ(enc->subs.at(0).pts, 0);
            EXPECT_NE(err.find(fmt::format("capture: discarding preserved buffer (dims_mismatch={}, gap={}ms, "
                                           "max=30000ms)",
                                           c.buffer_width != 320, c.gap)),
                      std::string::npos)
                << err;
        }
        st.unlock();
        run->finish();
        run.reset();
        lock_or_recover(*state)->status = StatusName::Capturing;
    }
}

// A run that ends before the encoder handed back its first frame: the end's flush
// brings the frames, and they go into the buffer with the encoder's parameter sets and
// the picture size, as every frame of a longer run does.
TEST_F(RunTest, FramesFlushedAtTheEndCarryTheirParameterSetsAndSize) {
    enc->lag = 5;
    begin(job());
    for (std::uint64_t i = 0; i < 3; ++i) frame(i * 33);
    EXPECT_EQ(lock_or_recover(*state)->buffer->frame_count(), 0u);
    run->finish();
    auto st = lock_or_recover(*state);
    const ReplayBuffer& b = *st->buffer;
    ASSERT_EQ(b.frame_count(), 3u);
    EXPECT_TRUE(b.frames().front().keyframe);
    EXPECT_EQ(b.sps(), kSps);
    EXPECT_EQ(b.pps(), kPps);
    EXPECT_EQ(b.width(), 320u);
    EXPECT_EQ(b.height(), 240u);
}

TEST_F(RunTest, ARunThatWasReplacedTouchesNothingOfTheNextOne) {
    begin(job());
    frame(0);
    frame(33);
    // Capture control starts the next run: new number, new buffer, new stop sender.
    auto [tx, rx] = make_stop_channel();
    std::uint64_t next_buffer = 0;
    {
        auto st = lock_or_recover(*state);
        st->generation = 2;
        st->buffer = new_video_buffer(st->settings);
        next_buffer = st->buffer->buffer_id();
        st->capture_stop = std::move(tx);
        st->last_frame_at.reset();
        st->encoder_name = "next/encoder";
    }
    frame(66);
    frame(100);
    frame(133, 0x80, 640, 480);  // even a size change leaves the new buffer alone
    frame(166, 0x80, 640, 480);
    restart_request().store(1);
    EXPECT_FALSE(run->step());
    run->finish();
    auto st = lock_or_recover(*state);
    EXPECT_EQ(st->buffer->buffer_id(), next_buffer);
    EXPECT_EQ(st->buffer->frame_count(), 0u);
    EXPECT_FALSE(st->last_frame_at.has_value());
    EXPECT_EQ(st->status, StatusName::Capturing);
    EXPECT_TRUE(st->capture_stop.has_value());
    EXPECT_EQ(st->encoder_name, "next/encoder");
    EXPECT_FALSE(wake->try_take());
    (void)rx;
}

TEST_F(RunTest, EndOfRunPutsTheStatusBackAndWakesTheSupervisorWhenAsked) {
    struct Case {
        const char* name;
        std::function<void(RunTest&)> end;
        RunEnd want;
        bool wakes;
        StatusName before, after;
    } cases[] = {
        {"stopped", [](RunTest& t) { lock_or_recover(*t.state)->capture_stop.reset(); }, RunEnd::Stopped, false,
         StatusName::Capturing, StatusName::Idle},
        {"restart", [](RunTest&) { restart_request().store(2); }, RunEnd::RestartRequested, true,
         StatusName::Capturing, StatusName::Idle},
        {"locked", [](RunTest&) { session_locked().store(true); }, RunEnd::SessionLocked, true, StatusName::Saving,
         StatusName::Saving},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        session_locked().store(false);
        lock_or_recover(*state)->status = c.before;
        begin(job());
        frame(0);
        frame(33);
        EXPECT_EQ(durations().size(), 1u);
        c.end(*this);
        EXPECT_FALSE(run->step());
        EXPECT_EQ(run->end(), c.want);
        run->finish();
        run->finish();  // once only
        EXPECT_EQ(wake->try_take(), c.wakes);
        EXPECT_FALSE(wake->try_take());
        auto st = lock_or_recover(*state);
        EXPECT_EQ(st->status, c.after);
        EXPECT_FALSE(st->capture_stop.has_value());
        EXPECT_FALSE(st->capture_started_at.has_value());
        EXPECT_FALSE(st->last_frame_at.has_value());
        EXPECT_FALSE(st->encoder_name.has_value());
        // The frame still waiting for its duration goes in with the encoder's.
        ASSERT_EQ(st->buffer->frame_count(), 2u);
        EXPECT_EQ(st->buffer->frames().back().duration_ms, 33u);
        st->buffer = new_video_buffer(st->settings);
        st.unlock();
        run.reset();
    }
    EXPECT_FALSE(log_lines_with("capture: session locked, standing down until it is unlocked").empty());
    EXPECT_FALSE(log_lines_with("capture: starting over because the machine woke up").empty());
}

TEST_F(RunTest, FramesFromTheStreamAreRecordedUntilTheDisplayGoes) {
    begin(job(CaptureTarget::monitor(1), 30));
    for (int i = 0; i < 45; ++i) {
        m.world->advance(std::chrono::nanoseconds(1'000'000'000 / 30));
        ASSERT_TRUE(run->step());
    }
    EXPECT_EQ(enc->opens, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{320, 240}}));
    EXPECT_GE(enc->subs.size(), 40u);
    {
        auto st = lock_or_recover(*state);
        EXPECT_GE(st->buffer->frame_count(), 30u);
        EXPECT_TRUE(st->last_frame_at.has_value());
        ASSERT_TRUE(st->measured_fps.has_value());
        EXPECT_GT(*st->measured_fps, 20.0f);
        EXPECT_LT(*st->measured_fps, 40.0f);
    }
    m.world->remove_display(1);
    m.world->advance(1100ms);
    EXPECT_FALSE(run->step());
    EXPECT_EQ(run->end(), RunEnd::TargetGone);
    EXPECT_TRUE(wake->try_take());  // at once
    run->finish();
    EXPECT_FALSE(wake->try_take());  // and not again
    EXPECT_EQ(log_lines_with("capture: Monitor(Some(1), None) gone, stopping").size(), 1u);
}

TEST_F(RunTest, IdleTicksRepeatTheHeldPictureAndAnswerScreenshots) {
    recording_clock(now());
    begin(job(CaptureTarget::monitor(1), 30));
    ScreenshotSlot early;
    lock_or_recover(*state)->screenshot_request = early.sender();
    run->idle_step();  // nothing to show yet: the request waits
    EXPECT_TRUE(lock_or_recover(*state)->screenshot_request != nullptr);

    frame(1000, 0x42);
    ScreenshotPicture shot;
    ASSERT_EQ(early.wait(*m.platform->clock, now(), shot), ScreenshotSlot::Outcome::Answered);
    EXPECT_EQ(shot.width, 320u);
    EXPECT_EQ(shot.bgra.size(), 320u * 240 * 4);
    EXPECT_EQ(shot.bgra[0], 0x42);

    // 500 ms without frames: the time line moves on to 350 ms with repeats.
    m.world->advance(500ms);
    ScreenshotSlot idle;
    lock_or_recover(*state)->screenshot_request = idle.sender();
    run->idle_step();
    ASSERT_EQ(idle.wait(*m.platform->clock, now(), shot), ScreenshotSlot::Outcome::Answered);
    EXPECT_EQ(shot.bgra[0], 0x42);
    EXPECT_EQ(enc->repeats(), 10u);
    EXPECT_EQ(enc->subs.back().pts, 333);
    EXPECT_EQ(run->probe().next_slot, 11u);
    run->idle_step();  // not yet 250 ms since the last tick
    EXPECT_EQ(enc->repeats(), 10u);
}

// A picture whose fourth byte is padding (an X server's) is opaque in a screenshot, as
// it came and as held, while the picture itself is left as it is.
TEST_F(RunTest, ScreenshotsOfPicturesWhoseFourthByteIsPaddingAreOpaque) {
    recording_clock(now());
    begin(job(CaptureTarget::monitor(1), 30));
    auto opaque = [](const ScreenshotPicture& s) {
        for (std::size_t i = 0; i < s.bgra.size(); ++i)
            if (s.bgra[i] != (i % 4 == 3 ? 255 : 0x42)) return false;
        return s.bgra.size() == 320u * 240 * 4;
    };
    ScreenshotSlot fresh;
    lock_or_recover(*state)->screenshot_request = fresh.sender();
    CapturedFrame f{picture(320, 240, 0x42), 1000, 320, 240};
    f.alpha_is_padding = true;
    run->handle_frame(std::move(f));
    ScreenshotPicture shot;
    ASSERT_EQ(fresh.wait(*m.platform->clock, now(), shot), ScreenshotSlot::Outcome::Answered);
    EXPECT_TRUE(opaque(shot));

    m.world->advance(500ms);
    ScreenshotSlot held;
    lock_or_recover(*state)->screenshot_request = held.sender();
    run->idle_step();
    ASSERT_EQ(held.wait(*m.platform->clock, now(), shot), ScreenshotSlot::Outcome::Answered);
    EXPECT_TRUE(opaque(shot));
    EXPECT_EQ(run->probe().held.data()[3], 0x42);
}

// With an encoder that takes NV12, the stream is asked to convert pictures of its size
// straight into NV12, and such pictures (and their repeats) reach the encoder as they
// are; a screenshot, a height cap or another encoder turn that off.
TEST_F(RunTest, PicturesConvertedStraightToNv12ReachTheEncoderAsTheyAre) {
    enc->takes_nv12 = true;
    begin(job(CaptureTarget::monitor(1), 30));
    auto direct = [&] { return std::make_pair(run->probe().direct_nv12_width, run->probe().direct_nv12_height); };
    EXPECT_EQ(direct(), std::make_pair(0u, 0u));
    frame(1000, 0xA0);  // the first picture opens the encoder
    EXPECT_EQ(direct(), std::make_pair(320u, 240u));

    constexpr std::size_t kNv12 = 320 * 240 / 2 * 3;
    auto nv12 = [&](std::uint64_t ts, std::uint8_t fill, std::uint32_t w = 320, std::uint32_t h = 240) {
        const std::vector<std::uint8_t> bytes(std::size_t(w) * h / 2 * 3, fill);
        CapturedFrame f;
        f.timestamp_ms = ts;
        f.width = w;
        f.height = h;
        f.nv12 = frame_from_bytes(bytes.data(), bytes.size());
        run->handle_frame(std::move(f));
    };
    nv12(1033, 0xB0);  // slot 1
    nv12(1100, 0xC0);  // slot 3: slot 2 repeats the NV12 picture held
    nv12(1133, 0xD0, 160, 120);  // converted for another size: left out
    ASSERT_EQ(enc->subs.size(), 4u);
    EXPECT_EQ(enc->pts(), (std::vector<std::int64_t>{0, 33, 66, 100}));
    const std::vector<std::uint8_t> want_pictures{0xA0, 0xB0, 0xB0, 0xC0};
    const std::vector<std::size_t> want_bytes{320 * 240 * 4, kNv12, kNv12, kNv12};
    for (std::size_t i = 0; i < enc->subs.size(); ++i) {
        EXPECT_EQ(enc->subs[i].first_byte, want_pictures[i]) << i;
        EXPECT_EQ(enc->subs[i].bytes, want_bytes[i]) << i;
    }

    // A screenshot wants a picture as it came: the held one went as NV12, so the request
    // waits, the stream sends the next ones as BGRA, and the first of them answers it.
    ScreenshotSlot shot_slot;
    lock_or_recover(*state)->screenshot_request = shot_slot.sender();
    run->idle_step();
    EXPECT_TRUE(lock_or_recover(*state)->screenshot_request != nullptr);
    EXPECT_EQ(direct(), std::make_pair(0u, 0u));
    frame(1166, 0x42);
    ScreenshotPicture shot;
    ASSERT_EQ(shot_slot.wait(*m.platform->clock, now(), shot), ScreenshotSlot::Outcome::Answered);
    EXPECT_EQ(shot.bgra[0], 0x42);
    EXPECT_EQ(direct(), std::make_pair(320u, 240u));
}

TEST_F(RunTest, StraightNv12OnlyAtTheCappedSizeAndForAnEncoderThatTakesIt) {
    // Under a height cap the encoder takes the capped size: only pictures of that size
    // (which the cap leaves alone) may come as NV12.
    enc->takes_nv12 = true;
    auto capped = job(CaptureTarget::monitor(1), 30);
    capped.max_height = 120;
    begin(std::move(capped));
    frame(1000, 0xA0);
    EXPECT_EQ(run->probe().direct_nv12_width, 160u);
    EXPECT_EQ(run->probe().direct_nv12_height, 120u);
    run->finish();
    run.reset();

    enc->takes_nv12 = false;
    begin(job(CaptureTarget::monitor(1), 30));
    frame(1000, 0xA0);
    EXPECT_EQ(run->probe().direct_nv12_width, 0u);
    const std::size_t submitted = enc->subs.size();
    // A picture converted for an encoder that does not take NV12 is left out.
    const std::vector<std::uint8_t> bytes(320 * 240 / 2 * 3, 0xB0);
    CapturedFrame f;
    f.timestamp_ms = 1033;
    f.width = 320;
    f.height = 240;
    f.nv12 = frame_from_bytes(bytes.data(), bytes.size());
    run->handle_frame(std::move(f));
    EXPECT_EQ(enc->subs.size(), submitted);
}

TEST_F(RunTest, AFrozenGamePictureAsksForARestart) {
    add_game_window(200, 150);
    set_game_fix_tunable_lookup([](std::string_view n) -> std::optional<double> {
        if (n == "frozen_after_secs") return 5.0;
        return std::nullopt;
    });
    enc->frame_bytes = 100;  // far below the 800-byte threshold
    begin(job(CaptureTarget::game(400), 30));
    ASSERT_TRUE(run->probe().watchdogs.frozen_watch);
    std::uint64_t ts = 0;
    for (int i = 0; i < 30 * 7 && restart_request().load() == 0; ++i) {
        frame(ts, 0x55, 200, 150);
        ts += 34;
        m.world->advance(34ms);
    }
    EXPECT_EQ(restart_request().load(), 1);
    EXPECT_FALSE(run->step());
    EXPECT_EQ(run->end(), RunEnd::RestartRequested);
    EXPECT_FALSE(log_lines_with("capture: starting over because the picture froze").empty());
}

struct StartFailureTest : RunTest {
    void refuse_starts() {
        platform::sim::Faults f;
        f.start.error = platform::NSError{platform::kSCStreamErrorFailedToStart, "The stream could not start"};
        m.world->set_faults(f);
    }
};

TEST_F(StartFailureTest, AScreenRecordingThatCannotStartIsEnded) {
    refuse_starts();
    lock_or_recover(*state)->screen = ScreenTarget{};
    run = std::make_unique<CaptureRun>(job(CaptureTarget::monitor(1)), m.platform);
    EXPECT_FALSE(run->start());
    EXPECT_EQ(run->end(), RunEnd::StartFailed);
    auto rec = sink->named("screen-recording");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].second, (Json{{"on", false}, {"reason", "error"}, {"error", "Vantle could not record this display."}}));
    EXPECT_EQ(sink->named("overlay-show").size(), 1u);
    auto st = lock_or_recover(*state);
    EXPECT_FALSE(st->screen.has_value());
    EXPECT_EQ(st->status, StatusName::Idle);
    EXPECT_FALSE(st->capture_stop.has_value());
}

TEST_F(StartFailureTest, ARestartReportsAndAGoneTargetGivesUpQuietly) {
    refuse_starts();
    auto j = job(CaptureTarget::monitor(1));
    j.keep = true;
    run = std::make_unique<CaptureRun>(std::move(j), m.platform);
    EXPECT_FALSE(run->start());
    auto errors = sink->named("capture-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].second["message"].get<std::string>().rfind("Could not start screen capture: ", 0), 0u);
    EXPECT_TRUE(errors[0].second["details"].is_null());

    sink->events.clear();
    run = std::make_unique<CaptureRun>(job(CaptureTarget::monitor(9)), m.platform);
    EXPECT_FALSE(run->start());
    EXPECT_TRUE(sink->events.empty());
    EXPECT_FALSE(
        log_lines_with("capture: start for pid 0 gave up, no longer wanted (That display is no longer connected)")
            .empty());
}

// A run that cannot start while a save runs leaves the save's status; it still gives up
// its stop handle, so the save's end finds no capture.
TEST_F(StartFailureTest, ASaveThatRunsKeepsItsStatus) {
    refuse_starts();
    lock_or_recover(*state)->status = StatusName::Saving;
    auto j = job(CaptureTarget::monitor(1));
    j.keep = true;
    run = std::make_unique<CaptureRun>(std::move(j), m.platform);
    EXPECT_FALSE(run->start());
    EXPECT_EQ(run->end(), RunEnd::StartFailed);
    auto st = lock_or_recover(*state);
    EXPECT_EQ(st->status, StatusName::Saving);
    EXPECT_FALSE(st->capture_stop.has_value());
    EXPECT_FALSE(st->capture_started_at.has_value());
}

}  // namespace
}  // namespace vantle::capture
