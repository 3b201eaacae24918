/*
 * Checks what starting, stopping and restarting a capture leave behind, without running a capture
 * thread. The fixture sets a launcher that collects the CaptureJob it is handed and answers with a
 * chosen Status, so a test sets up the shared state, makes the call, then reads the job and the
 * state together. The mute, the session flag, the captured pid, the active flag and the hooks live
 * outside that state and are put back after each fixture test. The later tests need no fixture:
 * they check how settings and targets turn into recorder settings and audio inputs, and what the
 * game-stopped event carries.
 */
#include "capture/control.h"

#include <gtest/gtest.h>

#include <vector>

#include "capture/capture_thread.h"
#include "capture/shared_state.h"
#include "capture/sim_fixture.h"
#include "capture/sim_helpers.h"
#include "core/event_sink.h"
#include "input_overlay/samples.h"
#include "library/clip_paths.h"

namespace vantle::capture {
namespace {

using json::Json;
using vantle::testing::EventRecorder;
using vantle::testing::log_lines_with;

// The exe has to stay "game.exe", the key under which SetUp stores the game's own settings; the
// pid alone varies.
DetectedGame game(std::uint32_t pid) { return DetectedGame{"Game", "game.exe", std::nullopt, pid}; }

// A frame ends at its start plus its duration, in pts and in source clock alike; a clock of
// nullopt leaves the frame without a source time.
BufferedFrame frame(std::int64_t pts, std::uint64_t duration, std::optional<std::int64_t> clock) {
    BufferedFrame f;
    f.source_ms = clock;
    f.pts_ms = pts;
    f.duration_ms = duration;
    f.keyframe = true;
    return f;
}

// Starts go through the launcher set here, so a job is recorded and not run. The launcher holds a
// pointer to the fixture, which is why TearDown has to replace it before the fixture is destroyed.
class Control : public ::testing::Test {
protected:
    void SetUp() override {
        Settings s = settings_default();
        // 30 seconds gives the 32,000 ms hold the tests expect: the setting plus two seconds.
        s.buffer_seconds = 30;
        s.game_recording["game.exe"] = GameRecording{"Game", 30u, Quality::High, 720u};
        state = std::make_shared<SharedState>(s);
        // launch_result is read when the launcher is called, so a test can still change it after
        // SetUp to make the next start fail.
        set_capture_thread_launcher_for_testing([this](CaptureJob job) {
            jobs.push_back(std::move(job));
            return launch_result;
        });
    }
    void TearDown() override {
        set_capture_thread_launcher_for_testing({});
        // Hooks set by a test refer to its local variables, which are gone by now; leaving them
        // set would let a later test call into dead objects.
        set_recorder_hooks({});
        session_recording_on().store(false);
        mic_muted().store(false);
        captured_pid().store(0);
        set_capture_active_flag(false);
    }
    // The lock lasts for this one statement, so it is free again when the capture call that
    // follows needs the state.
    void set_game(std::uint32_t pid) { lock_or_recover(*state)->game = game(pid); }

    StateHandle state;
    std::shared_ptr<EventRecorder> sink = std::make_shared<EventRecorder>();
    // Holds one entry per launch, in order; a refused or skipped start adds none, so the size
    // shows whether a thread would have run.
    std::vector<CaptureJob> jobs;
    Status launch_result = Ok();
};

// Neither a game nor a screen target is set. The start fails and the status stays Idle, yet the
// mute is already gone, so clearing it must not wait for a target to be found.
TEST_F(Control, NothingToCaptureIsRefusedAfterTheMuteIsCleared) {
    mic_muted().store(true);
    const Status r = start_game_capture(state, sink, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNoGameDetected);
    EXPECT_EQ(lock_or_recover(*state)->status, StatusName::Idle);
    EXPECT_FALSE(mic_muted().load());
    EXPECT_TRUE(jobs.empty());
}

TEST_F(Control, AGameStartFillsTheJobWithTheGamesOwnSettings) {
    set_game(4242);
    // Read before the start, because the check further down that the id changed is what shows a
    // start without keep gets a new buffer.
    const std::uint64_t old_buffer = lock_or_recover(*state)->buffer->buffer_id();
    ASSERT_TRUE(start_game_capture(state, sink, false).ok());

    ASSERT_EQ(jobs.size(), 1u);
    const CaptureJob& job = jobs[0];
    const Settings global = lock_or_recover(*state)->settings;
    EXPECT_EQ(job.fps, 30u);
    EXPECT_EQ(job.max_height, std::optional<std::uint32_t>(720));
    EXPECT_EQ(job.bitrate_kbps, effective_bitrate_kbps(settings_for_game(global, "game.exe")));
    // Without this line the check above would also pass if the game's 30 fps, High and 720 gave
    // the same rate as the global settings, and so prove nothing about the override.
    EXPECT_NE(job.bitrate_kbps, effective_bitrate_kbps(global));
    EXPECT_EQ(job.target.kind, CaptureTarget::Kind::Window);
    EXPECT_EQ(job.target.pid, 4242u);
    EXPECT_EQ(job.hdr, global.hdr_tonemap);
    EXPECT_FALSE(job.keep);
    EXPECT_FALSE(job.resume);
    EXPECT_FALSE(job.stop.stopped());
    EXPECT_EQ(job.state, state);
    EXPECT_EQ(job.sink, sink);

    auto st = lock_or_recover(*state);
    EXPECT_EQ(st->status, StatusName::Capturing);
    // The state and the job must agree on the generation; it is 1 after the first start and goes
    // up with each new run.
    EXPECT_EQ(st->generation, 1u);
    EXPECT_EQ(job.generation, 1u);
    EXPECT_TRUE(st->capture_stop.has_value());
    EXPECT_TRUE(st->capture_started_at.has_value());
    EXPECT_NE(st->buffer->buffer_id(), old_buffer);
    EXPECT_EQ(st->buffer->capacity_ms(), 32'000u);
    EXPECT_EQ(captured_pid().load(), 4242u);
    EXPECT_TRUE(capture_active_flag());
    // No other test here uses pid 4242, so the count of one holds even when lines of earlier tests
    // are still in the log.
    EXPECT_EQ(log_lines_with("capture: start requested for Game (game.exe) pid=4242 fps=30 quality=High "
                             "max_h=Some(720) (this game's own settings)")
                  .size(),
              1u);
}

// A start during a capture answers Ok, not an error. The job count, generation and buffer id stay
// as they were, so frames already held are not lost to a repeated request.
TEST_F(Control, ASecondStartIsSkippedAndChangesNothing) {
    set_game(4343);
    ASSERT_TRUE(start_game_capture(state, sink, false).ok());
    const std::uint64_t buffer = lock_or_recover(*state)->buffer->buffer_id();
    ASSERT_TRUE(start_game_capture(state, sink, false).ok());
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_EQ(lock_or_recover(*state)->generation, 1u);
    EXPECT_EQ(lock_or_recover(*state)->buffer->buffer_id(), buffer);
    EXPECT_EQ(log_lines_with("capture: start skipped — already Capturing for Game (requested pid Some(4343))").size(),
              1u);
}

TEST_F(Control, AKeptBufferTellsTheNewRunWhereToContinue) {
    set_game(4444);
    std::uint64_t buffer = 0;
    {
        // The lock is released at the end of this block, before the start, which has to take it
        // itself.
        auto st = lock_or_recover(*state);
        st->buffer->push(frame(0, 33, 100));
        st->buffer->push(frame(33, 34, 133));
        buffer = st->buffer->buffer_id();
    }
    ASSERT_TRUE(start_game_capture(state, sink, true).ok());
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(jobs[0].resume);
    // The last frame starts at 33 and lasts 34, so the new run continues at pts 33 + 34 = 67. Its
    // clock start of 133 gives 133 + 34 = 167 in the same way.
    EXPECT_EQ(jobs[0].resume->end_pts_ms, 67u);
    EXPECT_TRUE(jobs[0].resume->has_clock);
    EXPECT_EQ(jobs[0].resume->clock_end_ms, 167u);
    EXPECT_TRUE(jobs[0].keep);
    // With keep set and frames present, the buffer itself is carried over, not a copy under a new
    // id.
    EXPECT_EQ(lock_or_recover(*state)->buffer->buffer_id(), buffer);

    // Kept with nothing buffered: a new buffer and no resume point.
    ASSERT_TRUE(stop_game_capture(state).ok());
    ASSERT_TRUE(start_game_capture(state, sink, true).ok());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_FALSE(jobs[1].resume);
}

TEST_F(Control, StopEmptiesTheRecorderAndEndsTheRun) {
    set_game(4545);
    ASSERT_TRUE(start_game_capture(state, sink, false).ok());
    lock_or_recover(*state)->buffer->push(frame(0, 33, std::nullopt));
    ASSERT_TRUE(stop_game_capture(state).ok());

    // The state has dropped its own stop handle by now, but the job still sees the stop, so both
    // must refer to the same signal. That is how a running thread learns that it should end.
    EXPECT_TRUE(jobs[0].stop.stopped());
    auto st = lock_or_recover(*state);
    EXPECT_EQ(st->status, StatusName::Idle);
    EXPECT_FALSE(st->capture_stop.has_value());
    EXPECT_FALSE(st->capture_started_at.has_value());
    // The frame pushed after the start is gone, while the capacity stays at the normal hold, so
    // the recorder is ready for the next start.
    EXPECT_EQ(st->buffer->frame_count(), 0u);
    EXPECT_EQ(st->buffer->capacity_ms(), 32'000u);
    EXPECT_FALSE(st->buffer->spill_folder());
    EXPECT_EQ(captured_pid().load(), 0u);
    EXPECT_FALSE(capture_active_flag());
}

TEST_F(Control, TheNewBufferFollowsTheLongBufferAndTheSession) {
    struct Case {
        std::uint32_t long_minutes;
        bool session;
        std::uint64_t hold_ms;
        bool spills;
    };
    // The hold is the longest span asked for plus two seconds: 30 s gives 32,000 ms, one
    // long-buffer minute gives 60,000 + 2,000 = 62,000, and a session gives two hours, 7,200,000 +
    // 2,000 = 7,202,000. The two longer holds also spill to a folder.
    for (const Case c : {Case{0, false, 32'000, false}, Case{1, false, 62'000, true}, Case{0, true, 7'202'000, true}}) {
        SCOPED_TRACE(::testing::Message() << c.long_minutes << " min, session " << c.session);
        Settings s = settings_default();
        s.buffer_seconds = 30;
        s.long_buffer_minutes = c.long_minutes;
        // The session is not part of Settings; new_video_buffer takes it from this flag, so the
        // flag must be set before the call.
        session_recording_on().store(c.session);
        const auto buffer = new_video_buffer(s);
        EXPECT_EQ(buffer->capacity_ms(), c.hold_ms);
        EXPECT_EQ(buffer->spill_folder().has_value(), c.spills);
        if (c.spills) {
            EXPECT_EQ(*buffer->spill_folder(), clip_folder_or_default(s));
            // The normal limit stays at 32,000 however long the total hold is; it follows
            // buffer_seconds alone.
            EXPECT_EQ(buffer->normal_limit_ms(), 32'000u);
        }
    }
}

TEST_F(Control, ARestartKeepsTheMicrophoneMuteAndAStartClearsIt) {
    set_game(4646);
    ASSERT_TRUE(start_game_capture(state, sink, false).ok());
    mic_muted().store(true);
    ASSERT_TRUE(restart_capture(state, sink).ok());
    EXPECT_TRUE(mic_muted().load());
    // A restart counts as a new run even though it keeps the mute, so the generation moves from 1
    // to 2.
    EXPECT_EQ(lock_or_recover(*state)->generation, 2u);

    // Without this stop the next start would be skipped as already capturing, and the mute check
    // would not exercise a real start.
    ASSERT_TRUE(stop_game_capture(state).ok());
    ASSERT_TRUE(start_game_capture(state, sink, false).ok());
    EXPECT_FALSE(mic_muted().load());
}

TEST_F(Control, AScreenWindowRecordingStartsItsSessionAndUsesTheScreenSettings) {
    std::vector<std::optional<DetectedGame>> sessions;
    RecorderHooks hooks;
    hooks.start_session_for_game = [&](const std::optional<DetectedGame>& g, const Settings&) {
        sessions.push_back(g);
        // Sets the flag as a started session would, since the size of the buffer made afterwards
        // depends on it.
        session_recording_on().store(true);
    };
    set_recorder_hooks(hooks);
    {
        auto st = lock_or_recover(*state);
        st->settings.screen_fps = 24;
        st->settings.screen_cursor = true;
        // The two cursor settings are opposite on purpose: a job with the cursor on can have got
        // it from screen_cursor alone.
        st->settings.capture_cursor = false;
        ScreenTarget t;
        t.kind = ScreenTarget::Kind::Window;
        t.name = "Notes";
        t.window_number = 77;
        t.record = true;
        st->screen = t;
    }
    ASSERT_TRUE(start_game_capture(state, sink, false).ok());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].target.kind, CaptureTarget::Kind::Hwnd);
    EXPECT_EQ(jobs[0].target.window, std::optional<std::uint32_t>(77));
    EXPECT_EQ(jobs[0].fps, 24u);
    EXPECT_TRUE(jobs[0].cursor);
    // A screen recording belongs to no game, so the captured pid stays 0 and the session hook
    // receives no game either.
    EXPECT_EQ(captured_pid().load(), 0u);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0]);
    // The session was on before the buffer was made: it holds two hours.
    EXPECT_EQ(lock_or_recover(*state)->buffer->capacity_ms(), 7'202'000u);
    EXPECT_EQ(log_lines_with("capture: start requested for the screen (window \"Notes\" of ?) pid=0 fps=24").size(),
              1u);
}

TEST_F(Control, StopEndsTheSessionOutsideTheStateLock) {
    int ended = 0;
    RecorderHooks hooks;
    hooks.start_session_for_game = [&](const std::optional<DetectedGame>&, const Settings&) {
        session_recording_on().store(true);
    };
    // The hook takes the state lock itself, so stop has to call it with the lock free, and before
    // the status leaves Capturing.
    hooks.end_session_recording = [&](const StateHandle& s) {
        // The session's end reads the state itself (frames held, save running).
        EXPECT_EQ(lock_or_recover(*s)->status, StatusName::Capturing);
        // Cleared before the hook returns, so the buffer that stop leaves behind gets the normal
        // 32,000 ms and not the session's two hours.
        session_recording_on().store(false);
        ++ended;
    };
    set_recorder_hooks(hooks);
    // With this on, a plain game start calls the session hook as well; no screen target is needed.
    lock_or_recover(*state)->settings.session_record_auto = true;
    set_game(4747);
    ASSERT_TRUE(start_game_capture(state, sink, false).ok());
    ASSERT_TRUE(session_recording_on().load());
    ASSERT_TRUE(stop_game_capture(state).ok());
    EXPECT_EQ(ended, 1);
    // Back to the normal hold once the session ended.
    EXPECT_EQ(lock_or_recover(*state)->buffer->capacity_ms(), 32'000u);
}

TEST_F(Control, AThreadThatCannotStartGivesTheStartBack) {
    // While a save runs the status stays the save's; the start gives back its run.
    for (StatusName before : {StatusName::Idle, StatusName::Saving}) {
        SCOPED_TRACE(static_cast<int>(before));
        launch_result = Err("no threads left");
        set_game(4848);
        lock_or_recover(*state)->status = before;
        const Status r = start_game_capture(state, sink, false);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "no threads left");
        // This guard ends with the loop round, so set_game can take the lock again in the next
        // one.
        auto st = lock_or_recover(*state);
        EXPECT_EQ(st->status, before);
        EXPECT_FALSE(st->capture_stop.has_value());
        EXPECT_FALSE(capture_active_flag());
    }
}

TEST_F(Control, GameFixOverridesAreLogged) {
    RecorderHooks hooks;
    // The override is looked up by exe name, and nullopt means there is none for that program.
    hooks.capture_override = [](std::string_view exe) -> std::optional<CaptureOverride> {
        if (exe == "game.exe") return CaptureOverride{2, false};
        return std::nullopt;
    };
    set_recorder_hooks(hooks);
    set_game(4949);
    ASSERT_TRUE(start_game_capture(state, sink, false).ok());
    EXPECT_EQ(log_lines_with("capture: approved list overrides game.exe: CaptureOverride { wgc_interval_mult: "
                             "Some(2), readback_sync: Some(false) }")
                  .size(),
              1u);
    // A multiplier of 0 is still a set value and prints as Some(0); only a missing one prints as
    // None.
    EXPECT_EQ(capture_override_text(CaptureOverride{0, std::nullopt}),
              "CaptureOverride { wgc_interval_mult: Some(0), readback_sync: None }");
}

TEST(RecorderConfig, ScreenOverridesApplyOnlyWhenSet) {
    struct Case {
        std::uint32_t screen_fps;
        std::string quality, desktop, mic;
        std::uint32_t fps;
        Quality q;
        bool desktop_on, mic_on;
    };
    // A screen fps of 0 keeps the general 60, while 30 replaces it. Words must match exactly:
    // "ultra" is taken, but "Ultra" leaves Medium and "yes" leaves the desktop sound as it was.
    const Case cases[] = {
        {0, "", "", "", 60, Quality::Medium, true, false},
        {30, "ultra", "off", "on", 30, Quality::Ultra, false, true},
        {0, "Ultra", "yes", "off", 60, Quality::Medium, true, false},
        {0, "custom", "on", "", 60, Quality::Custom, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quality + "/" + c.desktop + "/" + c.mic);
        Settings s = settings_default();
        s.fps = 60;
        s.quality = Quality::Medium;
        s.desktop_audio_enabled = true;
        s.microphone_enabled = false;
        s.capture_cursor = false;
        s.screen_cursor = true;
        s.screen_fps = c.screen_fps;
        s.screen_quality = c.quality;
        s.screen_desktop_audio = c.desktop;
        s.screen_microphone = c.mic;
        const Settings r = recorder_config_from_settings(s);
        EXPECT_EQ(r.fps, c.fps);
        EXPECT_EQ(r.quality, c.q);
        EXPECT_EQ(r.desktop_audio_enabled, c.desktop_on);
        EXPECT_EQ(r.microphone_enabled, c.mic_on);
        // The cursor has no unset value: screen_cursor replaces capture_cursor in every row, here
        // true over false.
        EXPECT_TRUE(r.capture_cursor);
    }
}

TEST(AudioStart, TheSameInputsServeStartAndReopen) {
    vantle::testing::SimMachine m;
    platform::sim::WindowSpec w;
    w.fixed_pid = 555;
    w.title = "Notes";
    const std::uint32_t number = m.world->add_window(w);
    ASSERT_NE(number, 0u);

    Settings s = settings_default();
    s.buffer_seconds = 30;
    s.microphone_device = "";
    // The game target brings its own pid, so 42 comes back although the simulated world has no
    // window for it. A window target is looked up and gives its owner, 555.
    EXPECT_EQ(audio_start_inputs(*m.platform, s, CaptureTarget::game(42)).target_pid, std::optional<std::uint32_t>(42));
    EXPECT_EQ(audio_start_inputs(*m.platform, s, CaptureTarget::hwnd(number)).target_pid,
              std::optional<std::uint32_t>(555));
    // No window has this number, so the inputs come back without a pid instead of failing.
    EXPECT_FALSE(audio_start_inputs(*m.platform, s, CaptureTarget::hwnd(number + 1000)).target_pid);
    const AudioStartInputs monitor = audio_start_inputs(*m.platform, s, CaptureTarget::monitor(1));
    EXPECT_FALSE(monitor.target_pid);
    EXPECT_FALSE(monitor.mic_device);
    // The sound is kept as long as the picture: 30 seconds plus two.
    EXPECT_EQ(monitor.keep_seconds, 32u);

    // A screen recording with its own sound switched off keeps it off on a reopen.
    s.desktop_audio_enabled = true;
    // The general setting is on and the screen's is off. A reopen that read only the general one
    // would bring the sound back in the middle of a recording.
    s.screen_desktop_audio = "off";
    s.microphone_device = "USB Mic";
    DaemonState st(s);
    ScreenTarget t;
    t.kind = ScreenTarget::Kind::Window;
    t.window_number = number;
    st.screen = t;
    const auto reopen = current_audio_start_inputs(*m.platform, st);
    ASSERT_TRUE(reopen);
    EXPECT_FALSE(reopen->desktop);
    EXPECT_EQ(reopen->mic_device, std::optional<std::string>("USB Mic"));
    EXPECT_EQ(reopen->target_pid, std::optional<std::uint32_t>(555));
    st.screen.reset();
    // With neither a screen target nor a game in the state there is nothing to reopen, so no
    // inputs are returned.
    EXPECT_FALSE(current_audio_start_inputs(*m.platform, st));
}

TEST(GameStopped, CarriesTheGame) {
    EventRecorder sink;
    emit_game_stopped(sink, game(7));
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "game-stopped");
    // The payload is the game's JSON itself, with no object around it.
    EXPECT_EQ(sink.events[0].second, detected_game_json(game(7)));
}

}  // namespace
}  // namespace vantle::capture
