/*
 * Drives session recording from start to end with real clip saves, a simulated machine and a clock
 * moved by hand. A session is started and ended either by run_session_toggle or by the functions
 * fetched from recorder_hooks. The tests then read what came of it: events in the sink, the status
 * member, the buffer's hold limit, log lines and the owners whose journals were released. The
 * hooks, the sink, the on flag and the current session outlive a test, so TearDown clears them.
 */
#include "capture/session_recording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/control.h"
#include "capture/screen_recording.h"
#include "capture/settings_apply.h"
#include "capture/shared_state.h"
#include "capture/sim_fixture.h"
#include "pipeline/media_fixture.h"
#include "pipeline/save_fixture.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using json::Json;
using vantle::testing::log_lines_with;

// Manual time whose sleeps also pass for real (so a save thread can do its work while
// the session waits for it), unless told otherwise.
class TestClock final : public platform::Clock {
public:
    platform::ManualClock manual;
    std::atomic<bool> real_sleep{true};
    MonoTime now() const override { return manual.now(); }
    WallTime wall_now() const override { return manual.wall_now(); }
    void sleep_for(std::chrono::nanoseconds d) const override {
        if (real_sleep) std::this_thread::sleep_for(d);
        manual.sleep_for(d);
    }
};

// Notes which sessions' journals were let go of.
struct Neighbours final : vantle::testing::TestNeighbours {
    std::vector<std::uint64_t> finished;
    void journal_finish_sessions(std::uint64_t owner) override {
        std::lock_guard<std::mutex> lk(mu);
        finished.push_back(owner);
    }
    // Returns a copy made under the lock, since a save thread may add an owner while the test
    // compares.
    std::vector<std::uint64_t> finished_now() {
        std::lock_guard<std::mutex> lk(mu);
        return finished;
    }
};

const DetectedGame kRecordedGame{"Fake Game", "fake game", std::nullopt, 4242};

// A daemon state that saves real clips into a temporary folder, the simulated machine
// on the test's clock, and the session functions installed where their callers look.
class SessionRecording : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is replaced in a copy, so machine.platform keeps its own clock and only code
        // that uses the installed platform sees the test's time.
        auto p = std::make_shared<platform::Platform>(*machine.platform);
        p->clock = clock;
        platform::install_platform(p);
        rig.neighbours = neighbours;
        install_save_neighbours(neighbours);
        session_recording_testing::set_sink(rig.sink);
        install_session_recording_hooks();
    }
    // The wait lasts at most 600 x 100 ms, one minute. Without the resets after it the next test
    // could start with a session already on or with events going to this test's sink.
    void TearDown() override {
        // A save still running must end before the rig goes.
        for (int i = 0; i < 600 && rig.status() == StatusName::Saving; ++i) std::this_thread::sleep_for(100ms);
        session_recording_testing::set_sink(std::nullopt);
        session_recording_testing::reset();
        session_recording_on().store(false);
        set_shared_session(nullptr);
        set_recorder_hooks({});
        install_session_recording_hooks(SessionRecordingHooks{});
    }

    void capture_game() {
        auto st = lock_or_recover(*rig.state);
        st->status = StatusName::Capturing;
        st->game = kRecordedGame;
    }
    // The temporary guard lives until the end of the full expression, so the buffer is read under
    // the lock and the lock is free again when the caller goes on.
    std::uint64_t hold_ms() { return lock_or_recover(*rig.state)->buffer->hold_limit_ms(); }
    Json status_member() { return session_status_member(*lock_or_recover(*rig.state)); }
    std::vector<Json> session_events() {
        std::vector<Json> out;
        for (const auto& [name, payload] : rig.sink->events())
            if (name == "session-recording") out.push_back(payload);
        return out;
    }
    bool has_event(const std::string& name) {
        const auto names = rig.sink->names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    // True means a session was started, false that one was ended; a refusal is an error.
    Result<bool> toggle() { return run_session_toggle(rig.state, rig.sink); }

    // Members are destroyed from the last to the first, so rig goes while clock and machine still
    // exist.
    vantle::testing::SimMachine machine;
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    vantle::testing::SaveRig rig;
    std::shared_ptr<Neighbours> neighbours = std::make_shared<Neighbours>();
};

TEST_F(SessionRecording, WithoutTheStartUpSinkNothingStarts) {
    // A sink is set here but it is null, unlike the nullopt in TearDown, which takes the test's
    // setting away.
    session_recording_testing::set_sink(SinkHandle{});
    capture_game();

    const auto r = toggle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kSessionUnavailable);
    // The automatic start is quiet about it.
    recorder_hooks().start_session_for_game(kRecordedGame, settings_default());
    EXPECT_FALSE(session_recording_on().load());
    EXPECT_TRUE(rig.sink->events().empty());
}

TEST_F(SessionRecording, ToggleWhileIdleAsksForAGameAndChangesNothing) {
    const std::uint64_t hold = hold_ms();
    const auto r = toggle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kSessionNeedsCapture);
    EXPECT_FALSE(session_recording_on().load());
    EXPECT_EQ(current_shared_session(), nullptr);
    EXPECT_EQ(hold_ms(), hold);
    EXPECT_TRUE(rig.sink->events().empty());
}

TEST_F(SessionRecording, ByHandUnderFiveSecondsKeepsNothingAndTheHoldComesBack) {
    capture_game();
    ASSERT_EQ(hold_ms(), 62'000u);

    const auto on = toggle();
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_TRUE(*on);
    EXPECT_EQ(rig.sink->names(), (std::vector<std::string>{"session-recording", "overlay-show"}));
    EXPECT_EQ(session_events().back(), Json({{"on", true}}));
    // The hold is the wanted length plus two seconds: 7200 s gives 7,202,000 ms, as 10 s gives
    // 12,000 in the next test.
    EXPECT_EQ(hold_ms(), 7'202'000u);
    const auto identity = current_shared_session();
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->game, "Fake Game");

    // Seconds are cut, not rounded: 4.9 s reads as 4, which is below the five-second minimum.
    clock->manual.advance(4900ms);
    EXPECT_EQ(status_member(), Json({{"seconds", 4}, {"max_seconds", 7200}, {"on_disk", true}}));

    const auto off = toggle();
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_FALSE(*off);
    // Nothing was fed into the buffer, yet empty is false: a session too short to keep is reported
    // as not kept, without being called empty.
    EXPECT_EQ(session_events().back(), Json({{"on", false}, {"seconds", 4}, {"kept", false}, {"empty", false}}));
    EXPECT_EQ(rig.sink->names().back(), "overlay-show");
    EXPECT_FALSE(has_event("clip-saving"));
    EXPECT_FALSE(log_lines_with("session: ended after 4 s, too short to keep").empty());
    EXPECT_FALSE(session_recording_on().load());
    EXPECT_EQ(status_member(), Json(nullptr));
    EXPECT_EQ(hold_ms(), 62'000u);
    // Nothing was kept, so the session's journals are let go of at once.
    EXPECT_EQ(neighbours->finished_now(), std::vector<std::uint64_t>{identity->owner});
}

TEST_F(SessionRecording, ByHandSavesEverythingSinceTheStartAsOneClip) {
    rig.feed(40);  // all of it fits the 62-second hold
    // The normal length is shorter than the session: the clip must not be cut to it.
    lock_or_recover(*rig.state)->settings.buffer_seconds = 10;

    ASSERT_TRUE(toggle().ok());
    const std::uint64_t owner = current_shared_session()->owner;
    // The save asks for one second more than the session ran: 20 s gives 21, while the session's
    // own event still reports 20.
    clock->manual.advance(20s);
    const auto off = toggle();
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_FALSE(*off);

    EXPECT_EQ(session_events().back(), Json({{"on", false}, {"seconds", 20}, {"kept", true}, {"empty", false}}));
    EXPECT_FALSE(log_lines_with("session: saving 21 s (ran 20 s, capture continues)").empty());
    const auto saving = rig.sink->wait_for("clip-saving");
    ASSERT_TRUE(saving);
    EXPECT_EQ(*saving, Json({{"seconds", 21}}));
    const auto saved = rig.sink->wait_for("clip-saved");
    ASSERT_TRUE(saved);
    auto probe = vantle::testing::ffprobe(saved->get<std::string>());
    ASSERT_TRUE(probe);
    const double secs = std::stod((*probe)["format"]["duration"].get<std::string>());
    EXPECT_GE(secs, 21.0);
    EXPECT_LT(secs, 24.0);
    // The save that cut the session let go of its journals; the end did not do it twice.
    EXPECT_EQ(neighbours->finished_now(), std::vector<std::uint64_t>{owner});
    // Capture goes on with the normal hold.
    EXPECT_EQ(hold_ms(), 12'000u);
}

TEST_F(SessionRecording, CaptureStopEndsAnAutomaticSessionWithTheRightLength) {
    rig.feed(40);
    struct Case {
        std::chrono::seconds ran;
        const char* log;
    };
    // Five seconds is already long enough to keep and is saved as 6 s. Three hours is 10800 s,
    // which the saved length caps at 7200 while the event reports the full run.
    const Case cases[] = {
        {5s, "session: saving 6 s (ran 5 s, capture stopping)"},
        {3h, "session: saving 7200 s (ran 10800 s, capture stopping)"},
    };
    std::size_t nth = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const std::size_t before = session_events().size();
        recorder_hooks().start_session_for_game(kRecordedGame, settings_default());
        ASSERT_TRUE(session_recording_on().load());
        EXPECT_EQ(session_events().size(), before);  // an automatic start is silent
        clock->manual.advance(c.ran);

        recorder_hooks().end_session_recording(rig.state);
        EXPECT_EQ(session_events().back(), Json({{"on", false},
                                                 {"seconds", static_cast<std::uint64_t>(c.ran.count())},
                                                 {"kept", true},
                                                 {"empty", false}}));
        EXPECT_FALSE(log_lines_with(c.log).empty());
        EXPECT_FALSE(session_recording_on().load());
        // Waits for the nth clip-saved, since the first case's event is still in the sink during
        // the second.
        ASSERT_TRUE(rig.sink->wait_for("clip-saved", ++nth));
        // The next case must not find a save running, because ending a session then waits and may
        // be refused.
        for (int i = 0; i < 600 && rig.status() == StatusName::Saving; ++i) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(session_events().size(), 2u);
}

TEST_F(SessionRecording, EndingWhileAClipIsSavedWaitsThenRefuses) {
    capture_game();
    ASSERT_TRUE(toggle().ok());
    clock->manual.advance(10s);
    // The status is set by hand with no save behind it, so it stays Saving until the test changes
    // it. With real sleeps off, the session's wait uses up manual time only and the test does not
    // stand still for it.
    lock_or_recover(*rig.state)->status = StatusName::Saving;
    clock->real_sleep = false;

    const auto r = toggle();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kSessionSaveStillRunning);
    EXPECT_TRUE(session_recording_on().load());
    EXPECT_EQ(session_events().size(), 1u);

    // Once the save is over the session ends; nothing was recorded into the buffer.
    lock_or_recover(*rig.state)->status = StatusName::Capturing;
    ASSERT_TRUE(toggle().ok());
    const Json last = session_events().back();
    EXPECT_EQ(last["kept"], false);
    EXPECT_EQ(last["empty"], true);
    // Ten seconds were advanced by hand; the other three or more passed on the manual clock while
    // the refused toggle waited.
    EXPECT_GE(last["seconds"].get<std::uint64_t>(), 13u);
}

TEST_F(SessionRecording, IdentitiesAreOddDistinctAndCarryTheGamesRate) {
    Settings s = settings_default();
    s.fps = 60;
    // The entry is found by the game's exe name. Its 30 wins over the general 60, which the
    // session without a game gets.
    s.game_recording["fake game"] = GameRecording{"Fake Game", 30u, std::nullopt, std::nullopt};

    const auto a = new_recording_session(kRecordedGame, s);
    // Manual time does not move between the two calls, so the owners must differ by something
    // other than the time.
    const auto b = new_recording_session(std::nullopt, s);  // the same instant
    EXPECT_NE(a->owner, b->owner);
    EXPECT_EQ(a->owner & 1u, 1u);
    EXPECT_EQ(b->owner & 1u, 1u);
    EXPECT_EQ(a->fps, 30u);
    EXPECT_EQ(a->exe, "fake game");
    EXPECT_EQ(b->fps, 60u);
    EXPECT_TRUE(b->game.empty() && b->exe.empty());
    const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        clock->wall_now().time_since_epoch());
    EXPECT_EQ(a->started_at_ms, static_cast<std::uint64_t>(wall_ms.count()));
}

class QuietSink final : public EventSink {
public:
    Status emit(std::string_view, const json::Json&) override { return Ok(); }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
};

// The first sink installed stays and a second is ignored. The null check at the start can hold
// after the tests above because their fixture uses set_sink and not install_session_event_sink.
TEST(SessionEventSink, SetOnceAndKept) {
    EXPECT_EQ(session_event_sink(), nullptr);
    SinkHandle first = std::make_shared<QuietSink>();
    SinkHandle second = std::make_shared<QuietSink>();
    install_session_event_sink(first);
    install_session_event_sink(second);
    EXPECT_EQ(session_event_sink(), first);
}

}  // namespace
}  // namespace vantle::capture
