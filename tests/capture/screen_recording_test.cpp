#include "capture/screen_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "capture/screen_choice.h"
#include "capture/shared_state.h"
#include "capture/sim_fixture.h"
#include "core/folders.h"
#include "pipeline/save_fixture.h"
#include "settings/file_testing.h"

namespace vantle::capture {
namespace {

using json::Json;
using vantle::testing::RecordingSink;
using vantle::testing::SimMachine;

// Display 1 as the events describe it in replay mode; in record mode `record` would be true.
const Json kDisplay1{{"kind", "monitor"}, {"id", "1"}, {"name", "Display 1"}, {"width", 1920}, {"height", 1080},
                     {"record", false}};

// A simulated machine with two displays (the pointer on the second) and a game window;
// capture control's start and stop are stand-ins that note themselves in the event
// list, and the settings file is not written.
struct ScreenRecordingTest : ::testing::Test {
    vantle::testing::TempDir root;
    SimMachine m{true, false};
    StateHandle state = std::make_shared<SharedState>(settings_default());
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::mutex mu;
    // When set, starting capture fails with this text and the status stays as it was.
    std::optional<std::string> start_error;
    bool write_fails = false;
    std::vector<std::string> writes;
    std::string game_window;

    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", root.path().c_str(), 1);
        // Comes after the variable is set, and in TearDown after it is unset, so that a folder
        // worked out under the old value isn't kept.
        config_dir_testing::reset_for_tests();
        settings_testing::FileOps ops;
        ops.write = [this](const std::filesystem::path&, std::string_view bytes) -> Status {
            std::lock_guard<std::mutex> lk(mu);
            // Recorded before the possible failure, so `write_count` counts attempts and not
            // successes.
            writes.emplace_back(bytes);
            if (write_fails) return Err("No space left on device");
            return Ok();
        };
        settings_testing::set_file_ops(ops);
        platform::install_platform(m.platform);
        screen_recording_testing::set_capture_calls(
            {[this](const StateHandle& s, const SinkHandle&) -> Status {
                 auto st = lock_or_recover(*s);
                 // Notes the target the state holds at this moment, which shows whether it was set
                 // before capture began. A start that fails below leaves this event too.
                 sink->note("capture-start", st->screen ? capture_target_json(*st->screen) : Json(nullptr));
                 if (start_error) return Err(*start_error);
                 st->status = StatusName::Capturing;
                 return Ok();
             },
             [this](const StateHandle& s) -> Status {
                 // The lock lasts for this statement only, so it is free again when the event is
                 // noted.
                 lock_or_recover(*s)->status = StatusName::Idle;
                 sink->note("capture-stop", nullptr);
                 return Ok();
             }});

        m.procs->add(500, 1, "fakegame");
        // The pointer at (2000, 100) lies on display 2, which begins at x = 1920, while display 1
        // is the main one. Ids "2" and "1" therefore tell a choice by pointer from the fallback to
        // the main display.
        Json scenario{
            {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}},
                                      Json{{"id", 2}, {"bounds", {1920, 0, 1280, 720}}}})},
            {"windows",
             Json::array({Json{{"owner", "fakegame"}, {"title", "Fake Game"}, {"bounds", {0, 0, 1280, 720}}}})},
            {"pointer", {2000, 100}}};
        auto r = m.world->load_scenario(scenario);
        ASSERT_TRUE(r.ok()) << r.error();
        game_window = std::to_string(m.world->window_number("Fake Game"));
    }
    void TearDown() override {
        screen_recording_testing::set_capture_calls({});
        // Hooks set by a test refer to its local variables and must not outlive it.
        install_session_recording_hooks({});
        session_recording_on().store(false);
        settings_testing::reset_for_tests();
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
    }

    // The same call starts or stops, depending on whether a recording runs. The result is true
    // after a start, false after a stop, and an error when it was refused.
    Result<bool> toggle(std::optional<Choice> target, ScreenMode mode = ScreenMode::Keep) {
        return start_screen_recording(state, sink, target, mode);
    }
    // Returns a copy taken under the lock, so a test can look at it while the state changes.
    std::optional<ScreenTarget> screen() { return lock_or_recover(*state)->screen; }
    Settings settings() { return clone_settings(lock_or_recover(*state)->settings); }
    std::size_t write_count() {
        std::lock_guard<std::mutex> lk(mu);
        return writes.size();
    }
    // The payload of the last event of that name.
    Json last(const std::string& name) {
        Json found;
        // Runs through all events and lets later ones overwrite earlier ones. If the name never
        // occurred, the result is an empty Json, so comparing it with a payload fails.
        for (const auto& [n, payload] : sink->events())
            if (n == name) found = payload;
        return found;
    }
};

TEST_F(ScreenRecordingTest, ToggleStartsThenStops) {
    // Set beforehand to prove that a start clears it.
    lock_or_recover(*state)->user_stopped = true;
    auto on = toggle(Choice::monitor("1"), ScreenMode::Replay);
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_TRUE(*on);
    // The target is in place before capture starts, so the capture road sees it.
    EXPECT_EQ(sink->names(),
              (std::vector<std::string>{"settings-changed", "capture-start", "screen-recording", "overlay-show"}));
    EXPECT_EQ(last("capture-start"), kDisplay1);
    EXPECT_EQ(last("settings-changed")["screen_last"], Json::parse(R"({"choice":{"id":"1","kind":"monitor"},"pid":0})"));
    EXPECT_EQ(last("settings-changed")["screen_mode"], "replay");
    EXPECT_EQ(last("screen-recording"), (Json{{"on", true}, {"monitor", kDisplay1}, {"hide_vantle", true}}));
    EXPECT_EQ(write_count(), 1u);
    ASSERT_TRUE(screen());
    EXPECT_EQ(screen()->display_id, 1u);
    EXPECT_FALSE(lock_or_recover(*state)->user_stopped);
    EXPECT_FALSE(vantle::testing::log_lines_with("screen: recording Display 1 (1920x1080, replay)").empty());

    auto off = toggle(Choice::monitor("1"), ScreenMode::Replay);
    ASSERT_TRUE(off.ok());
    EXPECT_FALSE(*off);
    EXPECT_FALSE(screen());
    const auto names = sink->names();
    // Skips the four events of the start, leaving those of the stop.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
              (std::vector<std::string>{"capture-stop", "screen-recording", "overlay-show"}));
    EXPECT_EQ(last("screen-recording"), (Json{{"on", false}, {"reason", "user"}, {"monitor", kDisplay1}}));
    EXPECT_FALSE(vantle::testing::log_lines_with("screen: stopped (user)").empty());

    // The same target and mode again change no setting: no write, no notice.
    ASSERT_TRUE(toggle(Choice::monitor("1"), ScreenMode::Replay).ok());
    EXPECT_EQ(write_count(), 1u);
    const auto later = sink->names();
    EXPECT_EQ(later.back(), "overlay-show");
    // Three toggles have run by now, and only the first changed the settings.
    EXPECT_EQ(std::count(later.begin(), later.end(), "settings-changed"), 1);
}

TEST_F(ScreenRecordingTest, RecordModeSavesTheSessionBeforeCaptureStops) {
    SessionRecordingHooks hooks;
    // Notes the flag it receives, so the test sees both the place of the call among the events and
    // its argument.
    hooks.end = [&](const StateHandle&, bool capture_stopping) { sink->note("session-end", capture_stopping); };
    install_session_recording_hooks(hooks);
    auto on = toggle(Choice::window(game_window), ScreenMode::Record);
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_EQ(settings().screen_mode, "record");
    // The owner's pid is remembered with the window, so that a number later reused by another
    // program can be told apart.
    EXPECT_EQ(settings().screen_last, (Remembered{Choice::window(game_window), 500}));
    ASSERT_TRUE(screen());
    EXPECT_TRUE(screen()->record);
    const Json win{{"kind", "window"}, {"id", game_window}, {"name", "Fake Game"}, {"app", "fakegame"},
                   {"width", 1280},    {"height", 720},     {"record", true}};
    EXPECT_EQ(last("screen-recording")["monitor"], win);
    EXPECT_FALSE(
        vantle::testing::log_lines_with("screen: recording window \"Fake Game\" of fakegame (1280x720, until stopped)")
            .empty());

    // Stands for a running session. Stopping calls the end hook only while this is true.
    session_recording_on().store(true);
    ASSERT_TRUE(stop_screen_recording(state, sink, "window").ok());
    const auto names = sink->names();
    // The last four events are those of the stop. The session has to end first, while capture is
    // still running.
    const std::vector<std::string> tail(names.end() - 4, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"session-end", "capture-stop", "screen-recording", "overlay-show"}));
    EXPECT_EQ(last("session-end"), true);
    // The reason is the text handed to the stop call, and the payload still describes the target
    // although the state no longer holds it.
    EXPECT_EQ(last("screen-recording"), (Json{{"on", false}, {"reason", "window"}, {"monitor", win}}));

    // Nothing runs: nothing to do, nothing said.
    const auto before = sink->names().size();
    // Stopping when idle succeeds silently, so callers needn't check first.
    EXPECT_TRUE(stop_screen_recording(state, sink, "user").ok());
    EXPECT_EQ(sink->names().size(), before);

    // Replay mode without a session saves nothing.
    session_recording_on().store(false);
    ASSERT_TRUE(toggle(Choice::monitor("1"), ScreenMode::Replay).ok());
    // Without a target the toggle still stops what runs; the setting matters only for a start.
    ASSERT_TRUE(toggle(std::nullopt).ok());
    const auto all = sink->names();
    EXPECT_EQ(std::count(all.begin(), all.end(), "session-end"), 1);
}

TEST_F(ScreenRecordingTest, RefusalsSayWhyAndLeaveNothingRunning) {
    const std::string game_sentence = "Vantle is recording Dota 2. Screen recording can start once the game is closed.";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Choice target;
        std::string error;
        // Separates the two stages of a start. A running game or an unusable target refuses before
        // the settings are touched, while a busy state or a failed capture comes after the choice
        // was stored.
        bool settings_change;  // the choice was taken into the settings before the refusal
    };
    const Case cases[] = {
        {"game", [&] { lock_or_recover(*state)->game = DetectedGame{"Dota 2", "dota2", std::nullopt, 5}; },
         Choice::monitor("2"), game_sentence, false},
        {"busy", [&] { lock_or_recover(*state)->status = StatusName::Saving; }, Choice::monitor("2"),
         "Vantle is busy. Try again in a moment.", true},
        {"capture", [&] { start_error = "The stream did not open."; }, Choice::monitor("2"),
         "The stream did not open.", true},
        {"region", [] {}, Choice::region("1", 0, 0, 63, 400),
         "That part of the display is too small or off its edge. Draw it again.", false},
        {"window", [] {}, Choice::window("abc"), "That window is closed.", false},
        {"unplugged", [&] { ASSERT_TRUE(m.world->remove_display(2)); }, Choice::monitor("2"),
         "That display is no longer connected.", false},
    };
    // State and sink are new for each row, but the simulated machine is shared. The row that
    // unplugs display 2 must stay last, because earlier rows need that display.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_shared<SharedState>(settings_default());
        sink = std::make_shared<RecordingSink>();
        start_error.reset();
        {
            std::lock_guard<std::mutex> lk(mu);
            writes.clear();
        }
        // Runs after the reset above, since its changes go to the new state and the cleared
        // `start_error`.
        c.arrange();
        auto r = toggle(c.target, ScreenMode::Record);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        // In the "capture" row the target was already set when capture started, so this shows that
        // it is taken back.
        EXPECT_FALSE(screen());
        EXPECT_EQ(last("screen-recording"), (Json{{"on", false}, {"error", c.error}}));
        // Even a refusal ends by showing the overlay, where the user can read the reason.
        EXPECT_EQ(sink->names().back(), "overlay-show");
        if (c.settings_change) {
            EXPECT_EQ(settings().screen_mode, "record");
            // The pid is 0 because the rows that get this far all name a display.
            EXPECT_EQ(settings().screen_last, (Remembered{c.target, 0}));
            EXPECT_EQ(sink->names().front(), "settings-changed");
        } else {
            // These are the defaults, so the refused choice left no trace.
            EXPECT_EQ(settings().screen_mode, "replay");
            EXPECT_EQ(settings().screen_last, std::nullopt);
            EXPECT_EQ(write_count(), 0u);
        }
    }
    // The log words the two stages differently: "refused" when a rule forbids the start, "failed"
    // when capture itself gave the error.
    EXPECT_FALSE(vantle::testing::log_lines_with("screen: start refused, " + game_sentence).empty());
    EXPECT_FALSE(vantle::testing::log_lines_with("screen: start failed, The stream did not open.").empty());
}

TEST_F(ScreenRecordingTest, WithoutATargetTheSettingChooses) {
    struct Case {
        const char* mode;
        std::optional<Remembered> last;
        bool pointer_unreadable;
        std::string want_id;
    };
    // "last" takes the remembered target if it still resolves, "cursor" the display under the
    // pointer, and other text is tried as a display id. Whatever doesn't resolve falls back to the
    // pointer's display: "7" names none and gives "2". If the pointer can't be read either, the
    // main display is used.
    const Case cases[] = {
        {"last", Remembered{Choice::window(game_window), 500}, false, game_window},
        // The remembered window is now another program's: the pointer's display.
        {"last", Remembered{Choice::window(game_window), 77}, false, "2"},
        {"last", Remembered{Choice::region("1", 10, 10, 200, 200), 0}, false, "1"},
        {"last", std::nullopt, false, "2"},
        {"cursor", Remembered{Choice::monitor("1"), 0}, false, "2"},
        {"1", std::nullopt, false, "1"},
        {"7", std::nullopt, false, "2"},
        {"", std::nullopt, false, "2"},
        // No pointer: the main display.
        {"cursor", std::nullopt, true, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.last ? " " + json::dump(remembered_to_value(*c.last)) : ""));
        {
            auto st = lock_or_recover(*state);
            st->settings.screen_target_mode = c.mode;
            st->settings.screen_last = c.last;
        }
        // Built afresh for each row, so an unreadable pointer doesn't carry over to the next.
        platform::sim::Faults f;
        f.pointer_unreadable = c.pointer_unreadable;
        m.world->set_faults(f);
        auto r = toggle(std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(screen());
        EXPECT_EQ(screen()->id, c.want_id);
        // Choosing by the setting writes nothing back.
        EXPECT_EQ(settings().screen_last, c.last);
        // Stops the recording; otherwise the next row's toggle would stop it instead of starting
        // one.
        ASSERT_TRUE(toggle(std::nullopt).ok());
    }
    EXPECT_EQ(write_count(), 0u);

    // With both displays gone, even the last fallback has nothing to offer.
    ASSERT_TRUE(m.world->remove_display(1));
    ASSERT_TRUE(m.world->remove_display(2));
    auto none = toggle(std::nullopt);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Couldn't find a display to record.");
}

TEST_F(ScreenRecordingTest, AFailedSettingsWriteIsLoggedAndStillAnnounced) {
    // The recording must start all the same: the new choice holds in memory and is announced, and
    // only the log tells of the failed write.
    write_fails = true;
    auto r = toggle(Choice::monitor("2"), ScreenMode::Keep);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(last("settings-changed")["screen_last"]["choice"]["id"], "2");
    EXPECT_FALSE(vantle::testing::log_lines_with("screen: could not save the mode, No space left on device").empty());
}

TEST_F(ScreenRecordingTest, StartsWithTheDaemonOnlyWhenAskedAndIdle) {
    screen_recording_on_start(state, sink);  // not asked
    EXPECT_FALSE(screen());
    {
        auto st = lock_or_recover(*state);
        st->settings.screen_on_start = true;
        st->game = DetectedGame{"Dota 2", "dota2", std::nullopt, 5};
    }
    // The log may already hold such lines, so the test compares counts instead of expecting none.
    const auto said = vantle::testing::log_lines_with("screen: starting with Vantle").size();
    screen_recording_on_start(state, sink);
    EXPECT_FALSE(screen());
    // A detected game makes the automatic start give up silently, where the same situation under
    // the toggle sends an error and shows the overlay.
    EXPECT_TRUE(sink->events().empty());
    EXPECT_EQ(vantle::testing::log_lines_with("screen: starting with Vantle").size(), said);

    lock_or_recover(*state)->game.reset();
    {
        // Shared by the whole process and guarded by its own lock. Three old restarts are planted
        // to show that a fresh start clears them.
        auto& h = screen_restart_history();
        std::lock_guard<std::mutex> lk(h.mu);
        h.restarts.assign(3, platform::Clock::MonoTime{});
    }
    screen_recording_on_start(state, sink);
    ASSERT_TRUE(screen());
    // Display 2 has the pointer, so the default settings led there.
    EXPECT_EQ(screen()->id, "2");
    EXPECT_EQ(vantle::testing::log_lines_with("screen: starting with Vantle").size(), said + 1);
    {
        auto& h = screen_restart_history();
        std::lock_guard<std::mutex> lk(h.mu);
        EXPECT_TRUE(h.restarts.empty());
    }

    // Stops the recording, so that the next automatic start really tries to capture and meets the
    // error.
    ASSERT_TRUE(toggle(std::nullopt).ok());
    start_error = "The stream did not open.";
    screen_recording_on_start(state, sink);
    EXPECT_FALSE(
        vantle::testing::log_lines_with("screen: could not start with Vantle, The stream did not open.").empty());
}

// Works without the fixture, so it has to rely on other tests having removed their hooks and must
// remove its own.
TEST(SessionHooks, TheToggleSaysSessionsAreNotAvailableUntilInstalled) {
    auto state = std::make_shared<SharedState>(settings_default());
    auto r = run_session_toggle(state, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Session recording is not available here.");
    SessionRecordingHooks hooks;
    hooks.toggle = [](const StateHandle&, const SinkHandle&) -> Result<bool> { return true; };
    install_session_recording_hooks(hooks);
    EXPECT_TRUE(*run_session_toggle(state, nullptr));
    install_session_recording_hooks({});
}

}  // namespace
}  // namespace vantle::capture
