/*
 * Checks the watchdogs that notice a black or frozen picture during capture, and the restart
 * request a frozen picture can raise. Settings are derived from the target, bitrate and frame
 * rate; the watches are then fed frames or seconds on a manual clock, so long waits take no real
 * time. Encoded frame sizes, the pending restart and the time of the last restart live in
 * process-wide state, as do the game-fix lookups. Tests that touch this state must put it back, or
 * later tests would see it.
 */
#include "capture/watchdogs.h"

#include <gtest/gtest.h>

#include <vector>

#include "game_fixes/flags.h"
#include "capture/health_port.h"
#include "capture/shared_state.h"
#include "capture/sim_fixture.h"
#include "core/event_mirrors.h"
#include "capture/sim_helpers.h"
#include "core/event_sink.h"
#include "health/event_taps.h"
#include "health/tables.h"
#include "platform/clock.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using json::Json;
using vantle::testing::EventRecorder;
using vantle::testing::log_lines_with;

TEST(WatchdogSettingsTest, FrozenThresholds) {
    struct Case {
        std::uint32_t kbps, fps;
        std::uint64_t want;
    } cases[] = {
        {6000, 60, 800},     // 390 computed
        {60000, 30, 7812},
        {60000, 0, 234375},  // a rate of 0 counts as 1
        {0, 60, 800},
    };
    for (const auto& c : cases) EXPECT_EQ(frozen_threshold_bytes(c.kbps, c.fps), c.want) << c.kbps << "@" << c.fps;
}

TEST(WatchdogSettingsTest, FrozenAfterIsClampedAndCut) {
    struct Case {
        std::optional<double> tunable;
        // No tunable means 30 s; given values are held between 5 and 3600 and lose their fraction.
        // A negative value has to be raised to 5 before it becomes unsigned, as converting it
        // directly is undefined.
        std::uint32_t want;
    } cases[] = {{std::nullopt, 30}, {2.0, 5}, {10000.0, 3600}, {30.9, 30}, {5.0, 5}, {-1.0, 5}};
    for (const auto& c : cases) EXPECT_EQ(frozen_after_secs(c.tunable), c.want);
}

TEST(WatchdogSettingsTest, FrozenWatchOnlyForGameWindows) {
    // This lookup turns on every named fix, so the flags that are false for the monitor below are
    // off because of the target and not for want of a fix.
    set_game_fix_lookup([](std::string_view) { return true; });
    set_game_fix_tunable_lookup([](std::string_view name) -> std::optional<double> {
        if (name == "frozen_after_secs") return 12.5;
        return std::nullopt;
    });
    const auto game = watchdog_settings(CaptureTarget::game(42), 6000, 60);
    EXPECT_TRUE(game.frozen_watch);
    EXPECT_TRUE(game.frozen_restart);
    EXPECT_EQ(game.frozen_after, 12u);
    EXPECT_EQ(game.frozen_threshold, 800u);
    const auto screen = watchdog_settings(CaptureTarget::monitor(1), 6000, 60);
    EXPECT_FALSE(screen.frozen_watch);
    EXPECT_FALSE(screen.frozen_restart);
    EXPECT_TRUE(screen.resize_keeps_replay);
    // The lookups are process-wide, and leaving these in place would change the settings other
    // tests get.
    set_game_fix_lookup(nullptr);
    set_game_fix_tunable_lookup(nullptr);
}

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    // Widening w before multiplying keeps the size computation out of 32-bit arithmetic, where a
    // large frame could overflow.
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = b;
        px[i + 1] = g;
        px[i + 2] = r;
        px[i + 3] = 255;
    }
    return px;
}

TEST(BlackFrames, SamplingGrid) {
    // A channel value of 4 still counts as black; raising one channel to 5 in the next check is
    // enough to make a picture.
    EXPECT_TRUE(frame_is_black(solid(64, 64, 4, 4, 4).data(), 64 * 64 * 4, 64, 64));
    EXPECT_FALSE(frame_is_black(solid(64, 64, 5, 4, 4).data(), 64 * 64 * 4, 64, 64));

    // 1000 × 1000 is sampled every 125 pixels from 0: a bright area between the
    // samples goes unseen, one on a sample does not.
    auto px = solid(1000, 1000, 0, 0, 0);
    auto paint = [&](std::size_t x, std::size_t y) {
        std::uint8_t* p = &px[(y * 1000 + x) * 4];
        p[0] = p[1] = p[2] = 255;
    };
    // These points sit one pixel right of and below each sample: 1, 126, 251 and so on up to 876,
    // giving 64 bright pixels that the test must miss.
    for (std::size_t y = 1; y < 1000; y += 125)
        for (std::size_t x = 1; x < 1000; x += 125) paint(x, y);
    EXPECT_TRUE(frame_is_black(px.data(), px.size(), 1000, 1000));
    // 875 is 7 × 125, the last sample in both directions, so this also shows that the grid is read
    // to its end.
    paint(875, 875);
    EXPECT_FALSE(frame_is_black(px.data(), px.size(), 1000, 1000));

    // A frame that cannot be tested is not black.
    auto tiny = solid(7, 64, 0, 0, 0);
    EXPECT_FALSE(frame_is_black(tiny.data(), tiny.size(), 7, 64));
    auto short_buffer = solid(64, 64, 0, 0, 0);
    // The pixels need 16384 bytes and the stated size is 16383; the size must be checked before
    // sampling so nothing past the buffer is read.
    EXPECT_FALSE(frame_is_black(short_buffer.data(), short_buffer.size() - 1, 64, 64));
}

TEST(BlackFrames, TripsAfter20sOr45sAfterAPictureAndClears) {
    platform::ManualClock clock;
    EventRecorder sink;
    BlackFrameWatch w;
    auto name = [] { return std::string("Dota 2"); };
    const std::string text =
        "Recording Dota 2 is producing a black image. Try switching to windowed or borderless windowed mode in the "
        "game's video settings.";

    // The first black frame starts the count. 19999 ms later nothing is reported, and at exactly
    // 20000 ms the watchdog trips, so the limit is inclusive.
    w.observe(true, clock.now(), name, sink);
    clock.advance(19999ms);
    w.observe(true, clock.now(), name, sink);
    EXPECT_TRUE(sink.events.empty());
    clock.advance(1ms);
    w.observe(true, clock.now(), name, sink);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0], (std::pair<std::string, Json>{"capture-blackframe", text}));
    EXPECT_FALSE(log_lines_with("capture: black-frame watchdog tripped — " + text).empty());
    clock.advance(60s);
    w.observe(true, clock.now(), name, sink);
    EXPECT_EQ(sink.events.size(), 1u);  // reported once

    // A single frame with a picture clears the trip at once, and from then on the longer 45 s
    // limit applies.
    w.observe(false, clock.now(), name, sink);
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1], (std::pair<std::string, Json>{"capture-blackframe-cleared", nullptr}));
    EXPECT_TRUE(w.seen_picture());

    // After a picture, black must last 45 s; one picture starts the count again.
    w.observe(true, clock.now(), name, sink);
    clock.advance(30s);
    w.observe(false, clock.now(), name, sink);
    w.observe(true, clock.now(), name, sink);
    // 74 s have passed since the first black frame of this round, but the picture at 30 s
    // restarted the count, so it stands at 44 s and needs one more second.
    clock.advance(44s);
    w.observe(true, clock.now(), name, sink);
    EXPECT_EQ(sink.events.size(), 2u);
    clock.advance(1s);
    w.observe(true, clock.now(), name, sink);
    ASSERT_EQ(sink.events.size(), 3u);
    EXPECT_EQ(sink.events[2].first, "capture-blackframe");

    // An encoder restart clears a tripped watchdog for the UI only.
    const auto cleared_lines = log_lines_with("capture: black-frame watchdog cleared").size();
    w.encoder_restarted(sink);
    ASSERT_EQ(sink.events.size(), 4u);
    EXPECT_EQ(sink.events[3].first, "capture-blackframe-cleared");
    EXPECT_EQ(log_lines_with("capture: black-frame watchdog cleared").size(), cleared_lines);
    // The first restart already ended the trip, so a second one has nothing to clear and sends no
    // event.
    w.encoder_restarted(sink);
    EXPECT_EQ(sink.events.size(), 4u);
}

// Empties the shared frame sample, the pending restart request and the time of the last restart
// around each test. Without this, a restart recorded by one test could suppress the restart the
// next one expects.
struct FrozenTest : ::testing::Test {
    platform::ManualClock clock;
    void SetUp() override {
        (void)take_frozen_sample();
        restart_request().store(0);
        std::lock_guard lk(frozen_restart_cell().mu);
        frozen_restart_cell().at.reset();
    }
    void TearDown() override { SetUp(); }
    // One stats second of `count` encoded frames of `bytes` each.
    void second(FrozenWatch& w, std::uint32_t count, std::uint64_t bytes, std::uint32_t received = 30) {
        // Samples must be added before w.second, which judges and uses up what was gathered for
        // that second. The clock moves afterwards, so the first second is judged at the starting
        // time.
        for (std::uint32_t i = 0; i < count; ++i) add_frozen_sample(bytes);
        w.second(received, clock);
        clock.advance(1s);
    }
};

TEST_F(FrozenTest, StillSecondsTripRestartAndRecover) {
    FrozenWatch w(5, 800, true);
    // Four frames are never a still second, however small.
    for (int i = 0; i < 10; ++i) second(w, 4, 10);
    EXPECT_EQ(w.frozen_secs(), 0u);
    // Too few frames received, or large frames: not still either.
    second(w, 30, 10, 4);
    // 800 bytes equals the threshold and is not still; the limit is exclusive, which is why 799 is
    // used for the seconds that count.
    second(w, 30, 800);
    EXPECT_EQ(w.frozen_secs(), 0u);

    // Four still seconds are one short of the limit of 5; the fifth reports the freeze and stores
    // request 1.
    for (int i = 0; i < 4; ++i) second(w, 30, 799);
    EXPECT_FALSE(w.reported());
    second(w, 30, 799);
    EXPECT_TRUE(w.reported());
    EXPECT_EQ(restart_request().load(), 1);
    EXPECT_FALSE(log_lines_with("capture: picture frozen for 5 s while frames keep arriving").empty());

    // One second of large frames is enough to end the freeze and set the count back to 0.
    second(w, 30, 5000);
    EXPECT_FALSE(w.reported());
    EXPECT_EQ(w.frozen_secs(), 0u);
    EXPECT_FALSE(log_lines_with("capture: picture moving again after 5 s").empty());
}

TEST_F(FrozenTest, RestartRulesAfterAnEarlierRestart) {
    // Health reporting owns the table and installs capture's counter at start-up.
    health::register_capture_health_tap();
    event_mirrors().capture_health.store(true);
    {
        // The trouble counter needs a current session and a row for its game, so both are put in
        // place before the first trip.
        auto& t = capture_health_table();
        std::lock_guard lk(t.mu);
        t.rows.clear();
        t.rows["dota2.exe"].name = "dota2.exe";
        t.session = std::make_pair(std::string("dota2.exe"), std::chrono::steady_clock::now());
    }
    auto frozen_count = [] {
        auto& t = capture_health_table();
        std::lock_guard lk(t.mu);
        return t.rows["dota2.exe"].frozen;
    };
    // Each trip uses a new FrozenWatch, so what is remembered about an earlier restart must come
    // from the shared cell. The request is cleared first, so the returned value belongs to this
    // trip alone.
    auto trip = [&] {
        restart_request().store(0);
        FrozenWatch w(5, 800, true);
        for (int i = 0; i < 5; ++i) second(w, 30, 100);
        EXPECT_TRUE(w.reported());
        return restart_request().load();
    };
    EXPECT_EQ(trip(), 1);  // first trip: counted and restarted
    EXPECT_EQ(frozen_count(), 1u);
    // Within 120 s of that restart: it did not help, nothing counted or restarted.
    EXPECT_EQ(trip(), 0);
    EXPECT_EQ(frozen_count(), 1u);
    EXPECT_FALSE(log_lines_with("capture: the restart did not change the picture").empty());
    // Between 120 s and 600 s: counted, no restart.
    clock.advance(150s);
    // Each trip takes 5 s of clock time and reports at its fifth second. The first restart falls
    // at 4 s and this trip at 164 s, which is 160 s later and inside the middle range.
    EXPECT_EQ(trip(), 0);
    EXPECT_EQ(frozen_count(), 2u);
    // Past 600 s: counted and restarted again.
    clock.advance(600s);
    EXPECT_EQ(trip(), 1);
    EXPECT_EQ(frozen_count(), 3u);
    // The fixture does not reset the health flag, the counter or the event taps, so they are taken
    // down here.
    event_mirrors().capture_health.store(false);
    set_capture_trouble_counter(nullptr);
    clear_event_taps_for_tests();
}

TEST_F(FrozenTest, NoRestartWhenTheGameFixSaysSo) {
    FrozenWatch w(5, 800, false);
    for (int i = 0; i < 6; ++i) second(w, 30, 10);
    EXPECT_TRUE(w.reported());
    // Turning the restart off stops the request but not the report.
    EXPECT_EQ(restart_request().load(), 0);
}

TEST(RestartRequests, ReasonsAndSwap) {
    EXPECT_EQ(restart_reason(0), std::nullopt);
    EXPECT_EQ(restart_reason(1), "the picture froze");
    EXPECT_EQ(restart_reason(2), "the machine woke up");
    EXPECT_EQ(restart_reason(3), "no frames came while the game was in front");
    EXPECT_EQ(restart_reason(4), std::nullopt);
    restart_request().store(2);
    // Taking a request also sets it back to 0, so one request leads to at most one restart.
    EXPECT_EQ(take_restart_request(), "the machine woke up");
    EXPECT_EQ(restart_request().load(), 0);
    EXPECT_EQ(take_restart_request(), std::nullopt);
}

}  // namespace
}  // namespace vantle::capture
