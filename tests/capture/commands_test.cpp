// The capture and recording commands, and the status of a screen recording.
#include "capture/commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "buffer/replay_buffer.h"
#include "capture/screen_recording.h"
#include "capture/sim_fixture.h"
#include "core/folders.h"
#include "detection/pinned.h"
#include "pipeline/commands.h"
#include "pipeline/save_fixture.h"
#include "settings/record.h"
#include "settings/file_testing.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

// Hands the commands the rig's own sink and state, so what a command changes is what the tests
// then read through `rig`. The other fields of the context keep their defaults.
CommandContext context(testing::SaveRig& rig) {
    CommandContext ctx;
    ctx.sink = rig.sink;
    ctx.state = rig.state;
    return ctx;
}

// The commands over a simulated machine with one display and a game window; capture
// control's start and stop are stand-ins, the settings file is not written.
struct CommandsTest : ::testing::Test {
    testing::SaveRig rig;
    testing::SimMachine m{true, true};
    // Built from `rig`, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    CommandContext ctx = context(rig);
    std::optional<std::string> start_error, stop_error;
    std::vector<std::string> calls;

    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", rig.dir.path().c_str(), 1);
        config_dir_testing::reset_for_tests();
        settings_testing::FileOps ops;
        // Reports success without touching the disk. The tests therefore check settings in the
        // shared state, never in a file.
        ops.write = [](const std::filesystem::path&, std::string_view) { return Ok(); };
        settings_testing::set_file_ops(ops);
        platform::install_platform(m.platform);
        capture::screen_recording_testing::set_capture_calls(
            {[this](const StateHandle& s, const SinkHandle&) -> Status {
                 calls.push_back("start");
                 // Returns before the status is touched, so a failed start leaves the state as it
                 // was. The stop below does the same.
                 if (start_error) return Err(*start_error);
                 lock_or_recover(*s)->status = StatusName::Capturing;
                 return Ok();
             },
             [this](const StateHandle& s) -> Status {
                 calls.push_back("stop");
                 if (stop_error) return Err(*stop_error);
                 lock_or_recover(*s)->status = StatusName::Idle;
                 return Ok();
             }});
    }
    void TearDown() override {
        capture::screen_recording_testing::set_capture_calls({});
        settings_testing::reset_for_tests();
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
    }
    // Calls a command the way a request would reach it, from JSON text. The text must parse, as
    // the result is unwrapped unchecked, while the command's own error comes back in the Result.
    // The same `ctx` serves each call, so one run starts from the state the previous one left.
    Result<json::Json> run(Result<json::Json> (*cmd)(const json::Json&, CommandContext&), const char* request) {
        return cmd(json::parse_json(request).value(), ctx);
    }
    // Copies the settings under the lock, which is released when the statement ends. The caller
    // compares a snapshot and holds no lock while it runs the next command.
    Settings settings() { return clone_settings(lock_or_recover(*rig.state)->settings); }
};

// One command both starts and stops: the reply is true when a recording has begun and false when
// it has ended. The test alternates the two and checks after each what was remembered.
TEST_F(CommandsTest, ScreenToggleReadsTargetAndMode) {
    auto on = run(&cmd_screen_toggle, R"({"cmd":"screen_toggle","target":{"kind":"monitor","id":"1"},"mode":"other"})");
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(*on, true);
    EXPECT_EQ(settings().screen_last, (Remembered{Choice::monitor("1"), 0}));
    // An untouched setting also reads "replay", as the refusals below show, so this proves only
    // that an unknown word does not turn record mode on.
    EXPECT_EQ(settings().screen_mode, "replay");
    auto off = run(&cmd_screen_toggle, R"({"cmd":"screen_toggle","target":null,"mode":"record"})");
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_EQ(*off, false);
    // Stopping takes no mode.
    EXPECT_EQ(settings().screen_mode, "replay");

    // The array form; "record" selects record mode, a mode that is no string keeps it.
    ASSERT_EQ(*run(&cmd_screen_toggle, R"({"cmd":"screen_toggle","target":["region","1",0,0,640,360],"mode":"record"})"),
              true);
    EXPECT_EQ(settings().screen_mode, "record");
    // The mode is held twice: in the settings for the next start, and on the running recording
    // itself.
    EXPECT_TRUE(lock_or_recover(*rig.state)->screen->record);
    ASSERT_EQ(*run(&cmd_screen_toggle, R"({"cmd":"screen_toggle"})"), false);
    // With nothing running and no target in the request, the remembered region is used again,
    // which the last check confirms.
    ASSERT_EQ(*run(&cmd_screen_toggle, R"({"cmd":"screen_toggle","mode":7})"), true);
    EXPECT_EQ(settings().screen_mode, "record");
    EXPECT_EQ(settings().screen_last, (Remembered{Choice::region("1", 0, 0, 640, 360), 0}));
}

// A refused toggle must leave no trace: no remembered choice, no changed mode and no call to start
// capture.
TEST_F(CommandsTest, ScreenToggleRefusals) {
    struct Case {
        const char* request;
        // Null where only the opening words of the message are checked, not the detail after them.
        const char* error;
    };
    // The cases fail at two stages. A target of the wrong shape gets the "Not a screen to record"
    // prefix, such as a window id given as the number 12. A well-formed target that matches
    // nothing gets a plain sentence: "abc" and "1e3" are valid strings, so they count as a closed
    // window. Of the two regions, one is 63 wide and the other spans x 1900 to 1964.
    const Case cases[] = {
        {R"({"target":{"kind":"display","id":"1"}})",
         "Not a screen to record: unknown variant `display`, expected one of `monitor`, `window`, `region`"},
        {R"({"target":{"id":"1"}})", "Not a screen to record: missing field `kind`"},
        {R"({"target":{"kind":"monitor"}})", "Not a screen to record: missing field `id`"},
        {R"({"target":{"kind":"window","id":12}})", nullptr},
        {R"({"target":{"kind":"region","id":"1","x":0,"y":0,"w":-1,"h":64}})", nullptr},
        {R"({"target":"monitor"})", nullptr},
        {R"({"target":{"kind":"window","id":"abc"}})", "That window is closed."},
        {R"({"target":{"kind":"window","id":"1e3"}})", "That window is closed."},
        {R"({"target":{"kind":"monitor","id":"9"}})", "That display is no longer connected."},
        {R"({"target":{"kind":"region","id":"1","x":0,"y":0,"w":63,"h":400}})",
         "That part of the display is too small or off its edge. Draw it again."},
        {R"({"target":{"kind":"region","id":"1","x":1900,"y":0,"w":64,"h":400}})",
         "That part of the display is too small or off its edge. Draw it again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto r = run(&cmd_screen_toggle, c.request);
        ASSERT_FALSE(r.ok());
        // Searching backwards from position 0 can match only at the very start, so the else branch
        // is a prefix test.
        if (c.error)
            EXPECT_EQ(r.error(), c.error);
        else
            EXPECT_EQ(r.error().rfind("Not a screen to record: ", 0), 0u) << r.error();
    }
    EXPECT_EQ(settings().screen_last, std::nullopt);
    EXPECT_TRUE(calls.empty());

    lock_or_recover(*rig.state)->game = DetectedGame{"Fake Game", "fakegame", std::nullopt, 7};
    auto r = run(&cmd_screen_toggle, R"({"target":{"kind":"monitor","id":"1"},"mode":"record"})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Vantle is recording Fake Game. Screen recording can start once the game is closed.");
    // The request asked for "record", so the refusal has to come before the mode is stored.
    EXPECT_EQ(settings().screen_mode, "replay");
    EXPECT_EQ(settings().screen_last, std::nullopt);
}

// Follows `user_stopped` through both commands: a start clears it, and a successful stop sets it
// only when a game is being captured.
TEST_F(CommandsTest, StartAndStopCaptureKeepTheUserStop) {
    lock_or_recover(*rig.state)->user_stopped = true;
    start_error = "No game detected. Vantle starts recording automatically when a supported game launches.";
    auto refused = run(&cmd_start_capture, R"({"cmd":"start_capture"})");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), *start_error);
    // Cleared although the start failed: asking to start is what withdraws the earlier stop, not
    // the success of it.
    EXPECT_FALSE(lock_or_recover(*rig.state)->user_stopped);

    start_error.reset();
    EXPECT_EQ(*run(&cmd_start_capture, "{}"), json::parse_json(R"({"started":true})").value());

    // A game's capture: stopping notes the user's stop.
    lock_or_recover(*rig.state)->game = DetectedGame{"Fake Game", "fakegame", std::nullopt, 7};
    EXPECT_EQ(*run(&cmd_stop_capture, "{}"), json::parse_json(R"({"stopped":true})").value());
    EXPECT_TRUE(lock_or_recover(*rig.state)->user_stopped);
    EXPECT_FALSE(testing::log_lines_with("capture: stopped by the user").empty());
    // The first "start" is the refused one.
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "start", "stop"}));

    // A failed stop leaves the flag as it was.
    lock_or_recover(*rig.state)->user_stopped = false;
    stop_error = "The stream did not stop.";
    auto failed = run(&cmd_stop_capture, "{}");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "The stream did not stop.");
    EXPECT_FALSE(lock_or_recover(*rig.state)->user_stopped);
    stop_error.reset();

    // A screen recording: it ends as the user's toggle would, and the flag stays unset.
    lock_or_recover(*rig.state)->game.reset();
    ASSERT_EQ(*run(&cmd_screen_toggle, R"({"target":{"kind":"monitor","id":"1"}})"), true);
    EXPECT_EQ(*run(&cmd_stop_capture, "{}"), json::parse_json(R"({"stopped":true})").value());
    EXPECT_FALSE(lock_or_recover(*rig.state)->screen);
    EXPECT_FALSE(lock_or_recover(*rig.state)->user_stopped);
    const auto events = rig.sink->events();
    // Guards the index below: with fewer than two events the unsigned subtraction would wrap round
    // to a huge number.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].second["reason"], "user");
}

TEST_F(CommandsTest, PinningAndWindowCorners) {
    struct Pin {
        const char* request;
        const char* reply;
        std::uint32_t stored;
    };
    // Only an integer that is not negative pins a process; text, -3 and 4.0 all unpin, which is
    // stored as 0. Larger numbers keep their low 32 bits: 4294967338 is 4294967296 + 42, so 42 is
    // stored. The last case stores 0, so the test ends with nothing pinned.
    for (const Pin& p : {Pin{R"({"pid":42})", R"({"pinned":42})", 42}, Pin{R"({})", R"({"pinned":null})", 0},
                         Pin{R"({"pid":4294967338})", R"({"pinned":42})", 42},
                         Pin{R"({"pid":"42"})", R"({"pinned":null})", 0}, Pin{R"({"pid":-3})", R"({"pinned":null})", 0},
                         Pin{R"({"pid":4.0})", R"({"pinned":null})", 0}}) {
        SCOPED_TRACE(p.request);
        // Cleared first, so that a request seen afterwards must come from this command. Unpinning
        // has to ask for a new detection as well.
        detection::redetect_requested.store(false);
        EXPECT_EQ(*run(&cmd_set_active_game, p.request), json::parse_json(p.reply).value());
        EXPECT_EQ(detection::pinned_game_pid.load(), p.stored);
        EXPECT_TRUE(detection::take_redetect_request());
    }

    struct Corners {
        const char* request;
        const char* error;  // null: accepted
    };
    // The handle must be a string holding a whole signed 64-bit number: a leading plus and the
    // lowest value, -9223372036854775808, pass, while a lone sign or a trailing letter fails.
    // `pref` must be a JSON integer from 1 to 3, so 2.0 is refused although it equals 2.
    for (const Corners& c : {Corners{R"({"hwnd":"+123","pref":2})", nullptr},
                             Corners{R"({"hwnd":"-9223372036854775808","pref":1})", nullptr},
                             Corners{R"({"hwnd":"12a","pref":2})", "hwnd required"},
                             Corners{R"({"hwnd":"+","pref":2})", "hwnd required"},
                             Corners{R"({"hwnd":123,"pref":2})", "hwnd required"},
                             Corners{R"({"pref":2})", "hwnd required"},
                             Corners{R"({"hwnd":"123","pref":4})", "pref must be 1, 2 or 3"},
                             Corners{R"({"hwnd":"123","pref":2.0})", "pref must be 1, 2 or 3"},
                             Corners{R"({"hwnd":"123","pref":0})", "pref must be 1, 2 or 3"},
                             Corners{R"({"hwnd":"123"})", "pref must be 1, 2 or 3"}}) {
        SCOPED_TRACE(c.request);
        auto r = run(&cmd_set_window_corners, c.request);
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_TRUE(r->is_null());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST_F(CommandsTest, StatusShowsTheScreenRecording) {
    pipeline_commands_testing::reset_discard_window();
    {
        // The block ends the lock before the command runs, as the command works on the same state.
        auto st = lock_or_recover(*rig.state);
        st->settings.fps = 45;
    }
    // The odd width is deliberate: 801 is expected back as 800 in both the size and the region,
    // while the even 600 stays.
    ASSERT_EQ(*run(&cmd_screen_toggle, R"({"target":{"kind":"region","id":"1","x":10,"y":20,"w":801,"h":600}})"), true);
    {
        auto st = lock_or_recover(*rig.state);
        st->measured_fps = 59.5f;
        st->encoder_name = "libx264";
        st->gap_count = 3;
        st->gap_ms = 250;
    }
    auto status = run(&cmd_get_status, "{}");
    ASSERT_TRUE(status.ok());
    const json::Json& j = *status;
    // Pins the number of fields in the reply, so adding or dropping one fails here even if no
    // check names it.
    EXPECT_EQ(j.size(), 21u);
    EXPECT_EQ(j["status"], "capturing");
    EXPECT_EQ(j["screen"], json::parse_json(R"({"kind":"region","id":"1","name":"Display 1","width":800,
        "height":600,"record":false,"region":[10,20,800,600]})").value());
    EXPECT_EQ(j["recording_fps"], 45);
    // 59.5 has an exact binary form, so widening the float to a double does not disturb the
    // comparison.
    EXPECT_EQ(j["source_fps"], 59.5);
    EXPECT_EQ(j["encoder_backend"], "libx264");
    EXPECT_EQ(j["cfr_skips"], 3);
    EXPECT_EQ(j["cfr_discarded_ms"], 250);
    EXPECT_EQ(j["active_game"], nullptr);

    // JSON has no way to write infinity, so a rate that is not finite is reported as null.
    lock_or_recover(*rig.state)->measured_fps = std::numeric_limits<float>::infinity();
    EXPECT_EQ((*run(&cmd_get_status, "{}"))["source_fps"], nullptr);
}

// Without hooks the command answers with an error; with them it passes on what the hook returns.
// The first half relies on no earlier test having left hooks installed.
TEST_F(CommandsTest, SessionToggleAnswersTheSessionRecorder) {
    auto r = run(&cmd_session_toggle, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Session recording is not available here.");
    capture::SessionRecordingHooks hooks;
    hooks.toggle = [](const StateHandle&, const SinkHandle&) -> Result<bool> { return false; };
    capture::install_session_recording_hooks(hooks);
    EXPECT_EQ(*run(&cmd_session_toggle, "{}"), false);
    // The hooks live outside the fixture and TearDown does not remove them, so the test empties
    // them itself.
    capture::install_session_recording_hooks({});
}

}  // namespace
}  // namespace vantle
