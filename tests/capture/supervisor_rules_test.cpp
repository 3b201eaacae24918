/*
 * Drives the recovery rules of a capture supervisor one at a time against a faked clock and faked
 * ports, so minutes of stalls, wakes and backoff pass without waiting. A test puts the shared
 * state into a situation, moves the clock, calls one rule and then reads what came out: log lines,
 * events in the sink, calls on the ports, or a request left in a process-wide atomic. The rules
 * remember earlier passes, so the order and spacing of the calls inside a test are part of what it
 * checks. Requests stay set until something stores 0, which is why the tests clear them by hand
 * where the capture thread would have taken them.
 */
#include "capture/supervisor_rules.h"

#include <gtest/gtest.h>

#include "capture/supervisor_fakes.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using json::Json;
using vantle::testing::game_named;
using vantle::testing::kGame;

// Compared as a whole, both as the event's payload and as the tail of the log line, so any change
// of wording in the rule has to be made here too.
const char* kInFront =
    "Couldn't capture Fake Game's window: no frames are arriving. If it runs in exclusive fullscreen, switch it "
    "to borderless or windowed in the game's video settings, or check whether anti-cheat is blocking screen "
    "capture.";
const char* kBackground =
    "Fake Game is in the background, so no frames are arriving. Recording picks up again when it has focus.";

// Holds one set of rules per test over the fixture's state, sink and ports. The base class is
// built first, so all three exist when the rules take them.
class RulesTest : public vantle::testing::SupervisorFixture {
protected:
    RecoveryRules rules{state, sink, ports};

    // Time adds up over calls: each one moves the clock on and then makes a single pass, so 22
    // calls of 2 s are 22 passes ending at 44 s.
    void stalls_after(std::chrono::seconds d) {
        ports.advance(d);
        rules.stalls();
    }
    // The capture thread ended its run on the request; the supervisor started the next.
    void next_run() {
        // An answered request goes back to 0, so a later nonzero value can only be a new one.
        restart_request().store(0);
        auto st = lock_or_recover(*state);
        ++st->generation;
        // With no frame yet in the new run, the silence is measured from this start time. Leaving
        // the old values would carry the 45 s of the previous run into the new one.
        st->capture_started_at = ports.clk.now();
        st->last_frame_at.reset();
        st->stalled = false;
    }
    bool stalled() { return lock_or_recover(*state)->stalled; }
};

// ---- Stalls -------------------------------------------------------------------------

TEST_F(RulesTest, GameInFrontWithoutFramesStartsOverAfter45Seconds) {
    capturing(kGame);
    ports.frontmost = 4242;
    for (int i = 0; i < 22; ++i) stalls_after(2s);  // 44 s
    EXPECT_EQ(restart_request().load(), 0);
    EXPECT_TRUE(ports.logs.empty());

    stalls_after(1s);
    EXPECT_EQ(ports.logs,
              std::vector<std::string>{
                  "capture: no frames for 45 s with the game in front (d3d fullscreen: false), starting over"});
    EXPECT_EQ(restart_request().load(), static_cast<std::uint8_t>(RestartRequest::NoFramesInFront));
    EXPECT_TRUE(sink->events.empty());

    // After a restart 12 s are enough, but a second restart waits ten minutes: a warning
    // comes in its place, once.
    next_run();
    // 11 s and then 1 s bracket the 12 s limit, counted from the start set in next_run.
    stalls_after(11s);
    EXPECT_EQ(sink->count("capture-stalled"), 0u);
    stalls_after(1s);
    ASSERT_EQ(sink->count("capture-stalled"), 1u);
    EXPECT_EQ(*sink->last("capture-stalled"), Json(kInFront));
    EXPECT_EQ(ports.logs.back(), std::string("capture: stall warning — ") + kInFront);
    EXPECT_EQ(restart_request().load(), 0);
    // 30 s more without frames, far short of the ten minutes, must bring neither a second warning
    // nor a restart.
    for (int i = 0; i < 15; ++i) stalls_after(2s);
    EXPECT_EQ(sink->count("capture-stalled"), 1u);
    EXPECT_EQ(restart_request().load(), 0);
}

TEST_F(RulesTest, RestartSwitchedOffWarnsInstead) {
    ports.flags["no_frames_restart"] = false;
    capturing(kGame);
    ports.frontmost = 4242;
    // One pass after a single 45 s jump is enough: the limit depends on elapsed time and not on
    // how many passes saw the silence.
    stalls_after(45s);
    EXPECT_EQ(restart_request().load(), 0);
    EXPECT_EQ(*sink->last("capture-stalled"), Json(kInFront));
}

TEST_F(RulesTest, GameInTheBackgroundIsWarnedAboutOnceAndRecovers) {
    capturing(kGame);
    // Any pid other than the game's 4242 puts the game in the background. That changes the text
    // and rules out the restart, while the 45 s limit stays the same.
    ports.frontmost = 1;
    stalls_after(44s);
    EXPECT_TRUE(sink->events.empty());
    stalls_after(1s);
    EXPECT_EQ(sink->names(), std::vector<std::string>{"capture-stalled"});
    EXPECT_EQ(*sink->last("capture-stalled"), Json(kBackground));
    EXPECT_TRUE(stalled());
    for (int i = 0; i < 10; ++i) stalls_after(2s);
    EXPECT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(restart_request().load(), 0);

    // Brought to the front, it delivers again.
    ports.frontmost = 4242;
    // The frame is 1 s old at the next pass, which ends the stall. Recovery is announced with a
    // null payload, after the warning it takes back.
    frame_now();
    stalls_after(1s);
    EXPECT_EQ(sink->names(), (std::vector<std::string>{"capture-stalled", "capture-recovered"}));
    EXPECT_EQ(sink->events.back().second, Json(nullptr));
    EXPECT_EQ(ports.logs.back(), "capture: recovered, frames flowing");
    EXPECT_FALSE(stalled());
}

TEST_F(RulesTest, MinimisedGameIsNeverReportedStalled) {
    capturing(kGame);
    ports.frontmost = 1;
    ports.without_window = {4242};
    // 120 s is well over the 45 s that would bring the background warning if the game still had a
    // window.
    for (int i = 0; i < 60; ++i) stalls_after(2s);
    EXPECT_TRUE(sink->events.empty());
    EXPECT_FALSE(stalled());
}

// ---- Wake and session lock ---------------------------------------------------------

TEST_F(RulesTest, WallClockJumpIsAWakeAndASlowTickIsNot) {
    const std::string wake = "session: detector tick came after a long gap, treating it as a wake";
    capturing(kGame);
    session_locked().store(true);
    // Besides noticing the unlock, this first pass gives the later ones a point to measure their
    // gap from.
    rules.session_lock_and_wake();
    EXPECT_EQ(ports.logs, std::vector<std::string>{"session: unlocked, capture comes back"});
    EXPECT_FALSE(session_locked().load());

    // A tick that took a minute moves both clocks.
    ports.advance(60s);
    rules.session_lock_and_wake();
    EXPECT_FALSE(ports.logged(wake));

    // A minute asleep moves the wall clock alone.
    ports.clk.jump_wall(60s);
    // The wall clock has now moved 62 s and the monotonic clock 2 s since the last pass. The
    // difference between the two tells sleep from a slow tick.
    ports.advance(2s);
    rules.session_lock_and_wake();
    EXPECT_EQ(ports.logs.back(), wake);
    EXPECT_EQ(restart_request().load(), static_cast<std::uint8_t>(RestartRequest::MachineWoke));

    // A second wake 15 s later asks for nothing.
    restart_request().store(0);
    ports.advance(15s);
    ports.clk.jump_wall(60s);
    rules.session_lock_and_wake();
    // Both wakes are logged, so the limit holds back the restart request and not the detection.
    EXPECT_EQ(std::count(ports.logs.begin(), ports.logs.end(), wake), 2);
    EXPECT_EQ(restart_request().load(), 0);
}

TEST_F(RulesTest, WakeAsksForARestartOnlyOfARunningCaptureAndWhenSwitchedOn) {
    struct Case {
        bool capturing;
        bool flag;
        std::uint8_t request;
    };
    for (const Case c : {Case{false, true, 0}, Case{true, false, 0}, Case{true, true, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.capturing << c.flag);
        // A new object for each case has no memory of the previous case's ticks or restarts, which
        // could otherwise hold back the request expected in the last one.
        RecoveryRules fresh{state, sink, ports};
        restart_request().store(0);
        ports.flags["wake_restart"] = c.flag;
        lock_or_recover(*state)->status = c.capturing ? StatusName::Capturing : StatusName::Idle;
        // The first pass only sets the starting point; the jump after it is what the second pass
        // sees as a wake.
        fresh.session_lock_and_wake();
        ports.clk.jump_wall(30s);
        ports.advance(2s);
        fresh.session_lock_and_wake();
        EXPECT_EQ(restart_request().load(), c.request);
    }
}

// ---- Screen recording watchdog --------------------------------------------------------

class ScreenWatchdog : public RulesTest {
protected:
    // Display and window ids are filled in for every kind, so the kind alone decides which target
    // the watchdog looks for. Only a region carries a rectangle.
    void recording(ScreenTarget::Kind kind) {
        ScreenTarget t;
        t.kind = kind;
        t.id = "7";
        t.name = "Display 1";
        t.display_id = 1;
        t.window_number = 77;
        if (kind == ScreenTarget::Kind::Region) t.region = ScreenRegion{0, 0, 640, 480};
        lock_or_recover(*state)->screen = t;
    }
    // The screen recording's stream ends by itself, and the watchdog looks.
    void stream_stops() {
        // An idle status while a screen target is still set is what tells the watchdog that the
        // stream ended without being asked to.
        lock_or_recover(*state)->status = StatusName::Idle;
        rules.screen_recording_watchdog();
    }
};

TEST_F(ScreenWatchdog, GoneTargetEndsTheRecordingWithItsReason) {
    struct Case {
        ScreenTarget::Kind kind;
        const char* reason;
    };
    // A region is part of a display, so losing it is reported with the same reason as losing a
    // monitor.
    for (const Case c : {Case{ScreenTarget::Kind::Window, "window"}, Case{ScreenTarget::Kind::Monitor, "display"},
                         Case{ScreenTarget::Kind::Region, "display"}}) {
        ports.screen_stops.clear();
        recording(c.kind);
        // The target is already gone during the first look, which shows that a running capture
        // alone keeps the watchdog from acting.
        ports.target_exists = false;
        // Nothing while its capture runs.
        lock_or_recover(*state)->status = StatusName::Capturing;
        rules.screen_recording_watchdog();
        EXPECT_TRUE(ports.screen_stops.empty());
        stream_stops();
        EXPECT_EQ(ports.screen_stops, std::vector<std::string>{c.reason});
    }
}

TEST_F(ScreenWatchdog, StreamThatStopsFiveTimesInAMinuteEndsTheRecording) {
    recording(ScreenTarget::Kind::Monitor);
    // Stops fall at 0, 10, 20 and 30 s and each is answered with a restart. The fifth, at 40 s, is
    // still within a minute of the first and ends the recording.
    for (int i = 0; i < 4; ++i) {
        stream_stops();
        EXPECT_EQ(ports.calls.back(), "start keep");
        EXPECT_EQ(ports.logs.back(), "screen: capture ended by itself, starting it again");
        ports.advance(10s);
    }
    EXPECT_TRUE(sink->events.empty());

    stream_stops();
    EXPECT_EQ(ports.logs.back(), "screen: capture keeps stopping, ending the screen recording");
    ASSERT_EQ(sink->names(), (std::vector<std::string>{"screen-recording", "overlay-show"}));
    EXPECT_EQ(sink->events[0].second, (Json{{"on", false},
                                            {"reason", "error"},
                                            {"error", "Screen recording kept stopping, so Vantle stopped it."}}));
    // Clearing the target ends the recording for good; with it left in place, the next look would
    // find an idle capture to restart.
    EXPECT_FALSE(lock_or_recover(*state)->screen);
    EXPECT_EQ(ports.calls.back(), "stop");
}

TEST_F(ScreenWatchdog, FourStopsInAMinuteAreRestartedAgain) {
    recording(ScreenTarget::Kind::Monitor);
    for (int i = 0; i < 4; ++i) {
        stream_stops();
        ports.advance(5s);
    }
    // The stops were at 0, 5, 10 and 15 s and the clock now reads 65 s. The first has dropped out
    // of the minute, so the next stop does not make five.
    ports.advance(45s);  // the first stop is now a minute old
    stream_stops();
    EXPECT_EQ(ports.calls.back(), "start keep");
    EXPECT_TRUE(sink->events.empty());
    EXPECT_TRUE(lock_or_recover(*state)->screen);
}

// ---- Capture died ---------------------------------------------------------------------

TEST_F(RulesTest, DiedCaptureIsRestartedAndAPersistentFailureShownAfterEightSeconds) {
    lock_or_recover(*state)->game = kGame;
    ports.start_error = "The game's window is gone.";
    for (int i = 0; i < 4; ++i) {  // 0, 2, 4, 6 s
        rules.capture_died(kGame);
        ports.advance(2s);
    }
    // Every pass tries the restart again. The eight seconds hold back only the message to the
    // user, never the attempts.
    EXPECT_EQ(ports.calls, std::vector<std::string>(4, "start keep"));
    EXPECT_TRUE(ports.errored("game detector: capture died for Fake Game (pid 4242), restarting"));
    EXPECT_TRUE(ports.errored("capture restart failed: The game's window is gone."));
    // The whole log is compared, so four failures must leave this line just once.
    EXPECT_EQ(ports.logs, std::vector<std::string>{"detector: capture restart failed (The game's window is gone.); "
                                                   "holding the toast until it persists"});
    EXPECT_EQ(sink->count("capture-error"), 0u);
    rules.capture_died(kGame);  // 8 s
    EXPECT_EQ(sink->count("capture-error"), 1u);

    // A restart that works starts the hold again for the next failure.
    ports.start_error.reset();
    rules.capture_died(kGame);
    // The restart worked, so the capture has to be made dead again by hand before the next failure
    // can be played.
    lock_or_recover(*state)->status = StatusName::Idle;
    lock_or_recover(*state)->last_capture_error.reset();
    ports.start_error = "Again.";
    rules.capture_died(kGame);
    // The new failure is 6 s old here, under the limit of 8. Had the hold not started afresh, it
    // would count from the first failure 14 s ago and show a second error.
    ports.advance(6s);
    rules.capture_died(kGame);
    EXPECT_EQ(sink->count("capture-error"), 1u);
}

TEST_F(RulesTest, CaptureTheUserStoppedStaysStopped) {
    {
        // The block ends the lock before the rule runs, since the rule works on the same state.
        auto st = lock_or_recover(*state);
        st->game = kGame;
        st->user_stopped = true;
    }
    rules.capture_died(kGame);
    EXPECT_TRUE(ports.calls.empty());
}

// ---- Audio reopen ---------------------------------------------------------------------

class AudioReopenTest : public RulesTest {
protected:
    // Leaves a capture running with its audio open. The tracks are made first because the fake
    // audio shares them, and a test can then change delivery times through its own pointer.
    void SetUp() override {
        RulesTest::SetUp();
        tracks = std::make_shared<audio::AudioTracks>(32, false);
        auto st = lock_or_recover(*state);
        st->status = StatusName::Capturing;
        st->capture_stop = make_stop_channel().first;
        st->audio = vantle::testing::fake_audio(ports.clk.now(), tracks,
                                                std::make_shared<std::atomic<std::uint8_t>>(0x81));
    }
    std::uint64_t now_ms() { return reopen_clock_ms(ports.clk.now()); }
    // The clock moves before the pass, so the first pass after a request already sees it 2 s old.
    void tick() {
        ports.advance(2s);
        rules.audio_reopen_step();
    }
    std::vector<std::int64_t> spawn_seconds(platform::Clock::MonoTime t0) {
        std::vector<std::int64_t> out;
        for (auto t : ports.audio_spawns) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - t0).count());
        return out;
    }
    std::shared_ptr<audio::AudioTracks> tracks;
};

TEST_F(AudioReopenTest, FailingReopensBackOffAndGiveUpWithOneWarning) {
    const auto t0 = ports.clk.now();
    request_audio_reopen(audio::SOURCE_MICROPHONE, now_ms());
    for (int i = 0; i < 63; ++i) tick();  // 126 s
    // 2, 5, 15, 30 and 60 s after each request, at the first tick past it; every
    // failed attempt renews the request one tick after it started.
    EXPECT_EQ(spawn_seconds(t0), (std::vector<std::int64_t>{2, 10, 28, 60, 122}));
    EXPECT_TRUE(ports.logged("audio: Microphone lost its device, reopening (attempt 1 of 5)"));
    EXPECT_TRUE(ports.logged("audio: Microphone did not come back (attempt 5 of 5; live mask 0x80)"));
    EXPECT_TRUE(ports.logged("audio: giving up on Microphone after 5 attempts"));
    ASSERT_EQ(sink->count("audio-warning"), 1u);
    EXPECT_EQ(*sink->last("audio-warning"),
              Json("Microphone could not be reconnected after 5 attempts. Check the device, then toggle the source "
                   "in Settings or restart capture to try again. A microphone that is plugged back in is picked up "
                   "by itself."));
    // A request time of 0 means that nothing is asked for, so giving up has to clear it or the
    // series would go on.
    EXPECT_EQ(audio_reopen().requested_at.load(), 0u);

    // Another request within ten minutes gives up at once, silently.
    request_audio_reopen(audio::SOURCE_MICROPHONE, now_ms());
    tick();
    EXPECT_EQ(ports.audio_spawns.size(), 5u);
    EXPECT_EQ(sink->count("audio-warning"), 1u);
    EXPECT_EQ(audio_reopen().requested_at.load(), 0u);

    // Ten minutes after the last attempt a new series starts at attempt 1.
    ports.advance(600s);
    request_audio_reopen(audio::SOURCE_DESKTOP, now_ms());
    tick();
    EXPECT_EQ(ports.audio_spawns.size(), 6u);
    EXPECT_EQ(audio_reopen().attempt.load(), 1u);
}

TEST_F(AudioReopenTest, SourceThatComesBackIsReportedReconnected) {
    // With this mask the microphone counts as back; the failing test above logs 0x80 for an
    // attempt where it does not.
    ports.spawn_mask = 0x81;
    request_audio_reopen(audio::SOURCE_MICROPHONE, now_ms());
    tick();
    ASSERT_EQ(ports.audio_spawns.size(), 1u);
    // An attempt is started in one pass and judged in a later one, so success takes a second tick
    // to show.
    tick();
    EXPECT_EQ(ports.logs.back(), "audio: Microphone reconnected (attempt 1 of 5)");
    EXPECT_EQ(audio_reopen().requested_at.load(), 0u);
    EXPECT_FALSE(audio_reopen().in_flight.load());
    EXPECT_NE(audio_reopen().last_success_at.load(), 0u);
}

TEST_F(AudioReopenTest, AttemptThatNeverReportsCountsAsFailedAfter30Seconds) {
    // A mask of 0 stands for an attempt that has not reported yet, unlike one that reports without
    // the wanted source.
    ports.spawn_mask = 0;
    request_audio_reopen(audio::SOURCE_DESKTOP, now_ms());
    tick();  // the attempt starts
    // These 14 ticks reach 28 s after the attempt began, and the one after them makes 30.
    for (int i = 0; i < 14; ++i) tick();
    EXPECT_FALSE(ports.logged("never reported"));
    tick();  // 30 s
    EXPECT_EQ(ports.logs.back(), "audio: reopen attempt 1 never reported; counting it as failed");
    EXPECT_FALSE(audio_reopen().in_flight.load());
    // The request stays set, so a lost attempt leads on to the next one instead of ending the
    // series.
    EXPECT_NE(audio_reopen().requested_at.load(), 0u);
}

TEST_F(AudioReopenTest, SilentMicrophoneIsReopenedAfterFiveSeconds) {
    tracks->mic_last_delivery_ms.store(now_ms());
    ports.advance(4999ms);
    rules.audio_reopen_step();
    EXPECT_EQ(audio_reopen().requested_at.load(), 0u);
    // Exactly 5000 ms is already enough, while 4999 ms was not.
    ports.advance(1ms);
    rules.audio_reopen_step();
    EXPECT_EQ(ports.logs.back(), "audio: microphone stopped delivering, reopening it");
    EXPECT_EQ(audio_reopen().requested_at.load(), now_ms());
    EXPECT_EQ(audio_reopen().sources.load(), audio::SOURCE_MICROPHONE);
    // With the delivery time back at 0, the next pass has no old delivery from which to find the
    // same silence again.
    EXPECT_EQ(tracks->mic_last_delivery_ms.load(), 0u);
}

TEST_F(AudioReopenTest, CaptureStoppedWhileWaitingDropsTheRequest) {
    request_audio_reopen(audio::SOURCE_GAME, now_ms());
    // Declared outside the block so that the audio taken from the state is destroyed after the
    // lock is released.
    std::shared_ptr<audio::AudioCapture> old;
    {
        auto st = lock_or_recover(*state);
        old = std::move(st->audio);
        st->status = StatusName::Idle;
    }
    // At 2 s the first attempt would be due, so an empty spawn list shows that the request was
    // dropped and not merely still waiting.
    tick();
    EXPECT_EQ(audio_reopen().requested_at.load(), 0u);
    EXPECT_TRUE(ports.audio_spawns.empty());
}

}  // namespace
}  // namespace vantle::capture
