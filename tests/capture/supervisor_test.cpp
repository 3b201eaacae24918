#include "capture/supervisor.h"

#include <gtest/gtest.h>

#include "capture/screen_choice.h"
#include "capture/supervisor_fakes.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using json::Json;
using vantle::testing::game_named;
using vantle::testing::kGame;
using vantle::testing::reset_supervisor_globals;

class SupervisorTest : public vantle::testing::SupervisorFixture {
protected:
    void make(std::optional<DetectedGame> first = std::nullopt) {
        sup = std::make_unique<CaptureSupervisor>(state, sink, ports, std::move(first));
        sup->begin();
    }
    // The next tick, two seconds on.
    void step(std::chrono::seconds d = 2s) {
        ports.advance(d);
        sup->tick();
    }
    // A tracked game whose capture runs.
    void tracking(const DetectedGame& game) {
        ports.add_process(game.pid, game.executable);
        capturing(game);
        make(game);
    }

    std::unique_ptr<CaptureSupervisor> sup;
};

TEST_F(SupervisorTest, StartUpLinesSayWhatDetectionWorksWith) {
    make();
    ASSERT_EQ(ports.errs.size(), 2u);
    EXPECT_EQ(ports.errs[0], "game detector: seeded 2 exes from GameConfigStore, 7 curated, custom from settings");
    EXPECT_EQ(ports.errs[1], "game detector: no GPU performance counters; ranking on window size alone");
    // Detection classifies against the installed games' programs.
    sup->tick();
    EXPECT_EQ(ports.detected_with, (InstalledApps{"a.exe", "b.exe"}));
    // The index is read again while the supervisor runs: a game installed since, or an
    // index whose first scan was not over at the start, reaches detection.
    ports.installed.push_back({"c.exe", "C:\\Games\\C\\c.exe"});
    ports.advance(2s);
    sup->tick();
    EXPECT_EQ(ports.detected_with, (InstalledApps{"a.exe", "b.exe"}));
    ports.advance(8s);
    sup->tick();
    EXPECT_EQ(ports.detected_with, (InstalledApps{"a.exe", "b.exe", "c.exe"}));

    ports.errs.clear();
    ports.probe = true;
    make();
    EXPECT_EQ(ports.errs.size(), 1u);
}

TEST_F(SupervisorTest, GameAppearsStartsCaptureAndTheGameStartedWorker) {
    ports.add_process(4242, "fakegame");
    ports.detected = kGame;
    sink->delay_answer = true;
    make();
    sup->tick();

    EXPECT_EQ(ports.calls, std::vector<std::string>{"start"});
    EXPECT_TRUE(ports.logged("detector: game appeared — Fake Game (fakegame) pid 4242"));
    {
        auto st = lock_or_recover(*state);
        ASSERT_TRUE(st->game);
        EXPECT_EQ(st->game->pid, 4242u);
        EXPECT_EQ(st->status, StatusName::Capturing);
    }
    ASSERT_TRUE(sup->tracked_game());
    ASSERT_EQ(ports.jobs.size(), 1u);
    EXPECT_TRUE(ports.jobs[0].fresh);
    EXPECT_TRUE(ports.jobs[0].delay);

    // The worker waits as the UI asked, shows the overlay of a new session and announces it.
    const auto before = ports.clk.now();
    game_started_task(ports.jobs[0], sink, ports.clk, {});
    EXPECT_EQ(ports.clk.now() - before, 1500ms);
    EXPECT_EQ(sink->names(), (std::vector<std::string>{"overlay-show", "game-started"}));
    EXPECT_EQ(sink->events[1].second, detected_game_json(kGame));
    EXPECT_EQ(sink->marked, 1);

    // A tracked game is not detected again.
    step();
    EXPECT_EQ(ports.jobs.size(), 1u);
    EXPECT_EQ(ports.calls.size(), 1u);
}

TEST_F(SupervisorTest, FailedAutomaticStartIsShownAndRetried) {
    ports.add_process(4242, "fakegame");
    ports.detected = kGame;
    ports.start_error = "The game's window could not be captured.";
    make();
    sup->tick();
    EXPECT_TRUE(ports.errored("auto-start capture failed: The game's window could not be captured."));
    ASSERT_EQ(sink->count("capture-error"), 1u);
    EXPECT_EQ((*sink->last("capture-error"))["message"], "The game's window could not be captured.");
    ASSERT_TRUE(sup->tracked_game());
    EXPECT_EQ(ports.jobs.size(), 1u);  // the game still counts as started

    // The next tick finds no capture running for the tracked game and tries again.
    step();
    EXPECT_EQ(ports.calls.back(), "start keep");
    EXPECT_TRUE(ports.errored("game detector: capture died for Fake Game (pid 4242), restarting"));
}

TEST_F(SupervisorTest, GameThatExitsForGoodLosesItsOverlayFourSecondsLater) {
    tracking(kGame);
    sup->tick();
    EXPECT_TRUE(ports.calls.empty());

    ports.procs.erase(4242);
    step();
    EXPECT_TRUE(ports.logged("detector: game exited — Fake Game (pid 4242)"));
    EXPECT_EQ(ports.calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(sink->names(), std::vector<std::string>{"game-stopped"});
    EXPECT_EQ(sink->events[0].second, detected_game_json(kGame));
    EXPECT_FALSE(sup->tracked_game());
    EXPECT_FALSE(lock_or_recover(*state)->game);

    step();  // 2 s after the exit
    EXPECT_EQ(sink->count("overlay-destroy"), 0u);
    step();  // 4 s
    EXPECT_EQ(sink->count("overlay-destroy"), 1u);
    step();
    step();
    EXPECT_EQ(sink->count("overlay-destroy"), 1u);
}

TEST_F(SupervisorTest, GameBackWithinThreeSecondsKeepsItsOverlay) {
    tracking(kGame);
    ports.procs.erase(4242);
    step();
    ASSERT_EQ(sink->count("game-stopped"), 1u);

    // Started again under a new process.
    const DetectedGame again = game_named("Fake Game", "fakegame", 4343);
    ports.add_process(4343, "fakegame");
    ports.detected = again;
    step();
    EXPECT_TRUE(ports.logged("detector: game appeared — Fake Game (fakegame) pid 4343"));
    ASSERT_EQ(ports.jobs.size(), 1u);
    EXPECT_FALSE(ports.jobs[0].fresh);
    for (int i = 0; i < 4; ++i) step();
    EXPECT_EQ(sink->count("overlay-destroy"), 0u);
}

TEST_F(SupervisorTest, TurningDetectionOffLetsTheGameGoAtOnce) {
    tracking(kGame);
    ports.detected = kGame;
    lock_or_recover(*state)->settings.game_detection_enabled = false;
    step();
    EXPECT_EQ(sink->names(), (std::vector<std::string>{"game-stopped", "overlay-destroy"}));
    EXPECT_EQ(ports.calls, std::vector<std::string>{"stop"});
    EXPECT_FALSE(sup->tracked_game());
    EXPECT_FALSE(lock_or_recover(*state)->game);

    const int detections = ports.detect_calls;
    step();
    step();
    EXPECT_EQ(ports.detect_calls, detections);

    lock_or_recover(*state)->settings.game_detection_enabled = true;
    step();
    EXPECT_TRUE(sup->tracked_game());
}

TEST_F(SupervisorTest, ForegroundGameNeedsTheSameAnswerSeveralTicksInARow) {
    struct Case {
        ForegroundRule rule;
        int needed;
    };
    for (const Case c : {Case{ForegroundRule::Windowed, 5}, Case{ForegroundRule::Fullscreen, 2}}) {
        SCOPED_TRACE(c.needed);
        reset_supervisor_globals();
        ports.calls.clear();
        lock_or_recover(*state)->status = StatusName::Idle;
        make();
        ports.verdict = ForegroundVerdict{game_named("Windowed", "win.exe", 50), c.rule};
        for (int i = 1; i < c.needed; ++i) step();
        // Another process in between starts the count again.
        ports.verdict = ForegroundVerdict{game_named("Windowed", "win.exe", 51), c.rule};
        for (int i = 1; i < c.needed; ++i) step();
        EXPECT_TRUE(ports.calls.empty());
        EXPECT_FALSE(sup->tracked_game());
        step();
        EXPECT_EQ(ports.calls, std::vector<std::string>{"start"});
        ASSERT_TRUE(sup->tracked_game());
        EXPECT_EQ(sup->tracked_game()->pid, 51u);
    }
}

TEST_F(SupervisorTest, PinningAnotherGameSwitchesInTheSameTick) {
    tracking(kGame);
    // Pinning the game already followed changes nothing.
    ports.pinned = 4242;
    ports.redetect = true;
    step();
    EXPECT_TRUE(ports.calls.empty());

    const DetectedGame other = game_named("Other", "other.exe", 5000);
    ports.add_process(5000, "other.exe");
    ports.pinned = 5000;
    ports.detected = other;
    ports.redetect = true;
    step();
    EXPECT_TRUE(ports.logged("detector: user switched away from Fake Game (pid 4242)"));
    EXPECT_EQ(ports.calls, (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(sup->tracked_game()->pid, 5000u);
    EXPECT_EQ(lock_or_recover(*state)->game->pid, 5000u);
    EXPECT_EQ(sink->count("game-stopped"), 0u);
}

class IdleHandover : public SupervisorTest {
protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        ports.probe = true;
        ports.gpu = {{100, 3.0}, {200, 40.0}};
        ports.add_process(200, "other.exe");
        ports.classified = {{2, 200}};
        ports.areas = {{200, 1920 * 1080}};
        ports.names = {{200, "Other Game"}};
    }
    const DetectedGame idle = game_named("Idle Game", "idle.exe", 100);
};

TEST_F(IdleHandover, GameIdleForEightSecondsHandsOverToTheOneBeingPlayed) {
    tracking(idle);
    ports.detected = game_named("Other Game", "other.exe", 200);
    sup->tick();  // the idle timer starts
    for (int i = 0; i < 3; ++i) step();
    EXPECT_TRUE(ports.calls.empty());
    step();  // 8 s
    EXPECT_TRUE(ports.logged("detector: Idle Game (pid 100) idled out and Other Game (pid 200) is being played — handing over"));
    EXPECT_TRUE(ports.errored("game detector: Idle Game idled out; handing over to Other Game (pid 200)"));
    EXPECT_EQ(ports.calls, (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(sup->tracked_game()->pid, 200u);
    EXPECT_EQ(sink->count("game-stopped"), 0u);
}

TEST_F(IdleHandover, PinnedGameIsNeverHandedOver) {
    tracking(idle);
    ports.pinned = 100;
    for (int i = 0; i < 10; ++i) step();
    EXPECT_TRUE(ports.calls.empty());
    EXPECT_EQ(sup->tracked_game()->pid, 100u);
}

TEST_F(IdleHandover, NewGameGetsItsOwnEightSeconds) {
    ports.classified.clear();  // nobody to hand over to yet
    tracking(idle);
    for (int i = 0; i < 6; ++i) step();  // idle for 12 s

    // The idle game exits and another appears in the same tick; it idles too, while a
    // third process renders.
    ports.procs.erase(100);
    ports.gpu = {{200, 3.0}, {300, 40.0}};
    ports.add_process(300, "third.exe");
    ports.classified = {{2, 300}};
    ports.areas = {{300, 1920 * 1080}};
    ports.detected = game_named("Other Game", "other.exe", 200);
    step();
    ASSERT_EQ(sup->tracked_game()->pid, 200u);
    ports.detected.reset();
    for (int i = 0; i < 4; ++i) step();  // 8 s later
    EXPECT_EQ(sup->tracked_game()->pid, 200u);
    EXPECT_FALSE(ports.logged("idled out"));
    step();
    EXPECT_TRUE(ports.logged("detector: Other Game (pid 200) idled out"));
}

// A game whose window went away while a child of it shows a big one is followed to that
// child, as is a launcher that minimised itself as its child's window showed (first
// shown while the launcher's was hidden, or a moment before it hid), and a launcher
// without a window of its own whose child's window is recorded (frames arriving, as
// when an interpreter's launcher runs the game with the same interpreter). A game
// minimised by the player after a program it started showed its window beside the
// game's for a while is not followed there; a launcher whose window is gone (closed)
// has none to keep.
TEST_F(SupervisorTest, GameWindowMovingToAChildIsFollowed) {
    struct Case {
        const char* name;
        std::uint64_t area;
        bool minimised;
        int beside_ticks;  // ticks of 2 s the child's window shows beside the shown game first
        bool frames;       // frames keep arriving (the child's window is recorded)
        bool moves;
    };
    const Case cases[] = {
        {"the game's window gone", 230'400, false, 0, false, true},
        {"the game's window gone, the child's too small", 230'399, false, 0, false, false},
        {"the launcher minimised, then its child's window shows", 4'000'000, true, 0, false, true},
        {"the child's window shows 2 s before the launcher minimises", 4'000'000, true, 1, false, true},
        {"the child's window shown beside the game's 6 s, then the game minimised", 4'000'000, true, 4, false, false},
        {"the child's window shown beside a launcher whose window goes", 4'000'000, false, 4, false, true},
        {"a launcher without a window, its child's window recorded", 230'400, false, 0, true, true},
        {"the launcher minimised, its stream still saying it lives", 4'000'000, true, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_supervisor_globals();
        ports.calls.clear();
        ports.logs.clear();
        ports.errs.clear();
        ports.procs.clear();
        ports.sessions_dropped = 0;
        session_recording_on().store(true);
        tracking(game_named("Game", "game.exe", 100));
        ports.without_window.clear();
        ports.minimised.clear();
        ports.add_process(101, "CrashPad.exe", 100);  // denylisted, whatever its window
        ports.add_process(102, "render.exe", 100);
        ports.add_process(103, "helper.exe", 102);
        ports.areas = {{101, 4'000'000}, {102, c.area}, {103, 1000}};
        auto frame = [&] {
            if (c.frames) lock_or_recover(*state)->last_frame_at = ports.clk.now();
        };
        // The game shows its window beside the child's; the first tick sees both.
        for (int i = 0; i < c.beside_ticks; ++i) {
            lock_or_recover(*state)->last_frame_at = ports.clk.now();
            step();
        }
        ports.without_window = {100};
        if (c.minimised) ports.minimised = {100};
        if (!c.frames) lock_or_recover(*state)->last_frame_at.reset();
        frame();
        step();  // the child timer starts
        for (int i = 0; i < 4; ++i) {
            frame();
            step();
        }
        EXPECT_EQ(sup->tracked_game()->pid, 100u);
        frame();
        step();  // 10 s without a window of the game's own
        if (!c.moves) {
            for (int i = 0; i < 10; ++i) {
                frame();
                step();  // and 20 s more
            }
            EXPECT_EQ(sup->tracked_game()->pid, 100u);
            EXPECT_TRUE(std::find(ports.calls.begin(), ports.calls.end(), "restart") == ports.calls.end());
            EXPECT_TRUE(session_recording_on().load());
            EXPECT_EQ(ports.logged("detector: pid 102 shows a window beside Game's (4000000 px); it is not followed "
                                   "when the game is minimised"),
                      c.beside_ticks > 2);
            EXPECT_EQ(ports.logged("detector: Game shows no window; pid 102 showed its window beside the game's, so "
                                   "the game keeps its recording"),
                      c.beside_ticks > 2);
            continue;
        }
        const std::string area = std::to_string(c.area);
        EXPECT_TRUE(
            ports.logged("detector: Game handed its window to a child — pid 100 → 102 (render.exe, " + area + " px)"));
        EXPECT_TRUE(ports.errored("game detector: Game moved from pid 100 to child pid 102 (render.exe)"));
        EXPECT_EQ(sup->tracked_game()->pid, 102u);
        EXPECT_EQ(lock_or_recover(*state)->game->pid, 102u);
        EXPECT_EQ(ports.calls.back(), "restart");
        EXPECT_EQ(ports.sessions_dropped, 1);
        EXPECT_FALSE(session_recording_on().load());
        EXPECT_TRUE(ports.logged("session: dropped without saving (the game moved to another process)"));
    }
}

TEST_F(SupervisorTest, ExcludedGameIsDropped) {
    tracking(kGame);
    {
        auto st = lock_or_recover(*state);
        st->settings.excluded_processes = {"fakegame"};
        st->user_stopped = true;
        st->last_capture_error = "old";
    }
    step();
    EXPECT_TRUE(ports.errored("game detector: Fake Game (pid 4242) was excluded by the user — dropping"));
    EXPECT_EQ(sink->names(), (std::vector<std::string>{"game-stopped", "overlay-destroy"}));
    auto st = lock_or_recover(*state);
    EXPECT_FALSE(st->game);
    EXPECT_FALSE(st->user_stopped);
    EXPECT_FALSE(st->last_capture_error);
}

// A game that is a script, by the interpreter's name.
TEST_F(SupervisorTest, AScriptGameIsDroppedWhenItsInterpreterIsExcluded) {
    DetectedGame game{"My Game", "main.py", "/home/me/mygame/main.py", 4343};
    tracking(game);
    ports.procs[4343].interpreter = platform::ProcessInfo::Interpreter{"python3.11", "/usr/bin/python3.11", "python3", false};
    lock_or_recover(*state)->settings.excluded_processes = {"python3"};
    step();
    EXPECT_TRUE(ports.errored("game detector: My Game (pid 4343) was excluded by the user — dropping"));
    EXPECT_FALSE(lock_or_recover(*state)->game);
}

// A launcher's shell script chosen before the game it runs shows a window is given time
// for the game to come up, so that the game itself is chosen.
void interpreted(vantle::testing::FakePorts& ports, std::uint32_t pid, const std::string& name, bool shell) {
    ports.procs[pid].interpreter = platform::ProcessInfo::Interpreter{name, "/usr/bin/" + name, name, shell};
}

TEST_F(SupervisorTest, AShellScriptWithoutAWindowWaitsForTheGameItStarts) {
    const DetectedGame script{"Godot Game", "start.sh", "/games/godot/start.sh", 5000};
    const DetectedGame game{"Godot Game", "game.x86_64", "/games/godot/game.x86_64", 5001};
    ports.add_process(5000, "start.sh");
    interpreted(ports, 5000, "dash", true);
    ports.detected = script;
    make();
    sup->tick();
    EXPECT_TRUE(ports.jobs.empty());
    EXPECT_TRUE(ports.logged("detector: Godot Game (start.sh) pid 5000 is a shell script without a window; "
                             "waiting up to 20 s for the program it starts"));
    ports.add_process(5001, "game.x86_64", 5000);
    step();
    EXPECT_TRUE(ports.jobs.empty()) << "no window yet";
    ports.areas[5001] = 640 * 480;
    ports.detected = game;  // the game, with the script's evidence
    step();
    ASSERT_EQ(ports.jobs.size(), 1u);
    EXPECT_EQ(ports.jobs[0].game.pid, game.pid);
}

// Any other candidate is taken as before: a shell script whose tree shows a window (its
// program is no game of its own), one whose tree never shows one (after the wait), and
// a script of another interpreter, which may well draw its own window.
struct ScriptCase {
    const char* name;
    const char* interpreter;
    bool shell;
    bool child_window;
    int ticks_before;  // ticks of two seconds that pass with nothing taken
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ScriptCandidateTest : public SupervisorTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptCandidateTest, IsTakenAtOnceOrAfterTheWait) {
    const ScriptCase& c = GetParam();
    const DetectedGame script{"Game", "start", "/games/start", 5000};
    ports.add_process(5000, "start");
    interpreted(ports, 5000, c.interpreter, c.shell);
    ports.add_process(5001, "helper", 5000);
    if (c.child_window) ports.areas[5001] = 640 * 480;
    ports.detected = script;
    make();
    sup->tick();
    for (int i = 0; i < c.ticks_before; ++i) {
        EXPECT_TRUE(ports.jobs.empty()) << i;
        step();
    }
    ASSERT_EQ(ports.jobs.size(), 1u);
    EXPECT_EQ(ports.jobs[0].game.pid, script.pid);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptCandidateTest,
                         ::testing::Values(ScriptCase{"ShellWithAWindowInItsTree", "bash", true, true, 0},
                                           ScriptCase{"ShellWithNoWindow", "sh", true, false, 10},
                                           ScriptCase{"Python", "python3.11", false, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SupervisorTest, ScreenRecordingWithTakeoverOffHoldsTheGameAndSaysSoOnce) {
    ScreenTarget screen;
    screen.id = "1";
    screen.name = "Display 1";
    screen.display_id = 1;
    screen.width = 1920;
    screen.height = 1080;
    {
        auto st = lock_or_recover(*state);
        st->screen = screen;
        st->status = StatusName::Capturing;
        st->settings.screen_game_takeover = false;
    }
    ports.add_process(4242, "fakegame");
    ports.detected = kGame;
    make();
    sup->tick();
    step();
    step();
    ASSERT_EQ(sink->count("screen-recording"), 1u);
    EXPECT_EQ(*sink->last("screen-recording"),
              (Json{{"on", true}, {"held", "Fake Game"}, {"monitor", capture_target_json(screen)}}));
    EXPECT_EQ(sink->count("overlay-show"), 1u);
    EXPECT_TRUE(ports.calls.empty());
    EXPECT_FALSE(sup->tracked_game());

    // Takeover on: the screen recording ends and the game is captured.
    lock_or_recover(*state)->settings.screen_game_takeover = true;
    step();
    EXPECT_EQ(*sink->last("screen-recording"),
              (Json{{"on", false}, {"reason", "game"}, {"game", "Fake Game"}, {"monitor", capture_target_json(screen)}}));
    EXPECT_EQ(ports.calls, (std::vector<std::string>{"stop", "start"}));
    EXPECT_FALSE(lock_or_recover(*state)->screen);
    EXPECT_TRUE(sup->tracked_game());
}

TEST_F(SupervisorTest, ThePlayClockGetsTheGameOnlyWhileInFrontAndRecorded) {
    tracking(kGame);
    ports.frontmost = 4242;
    frame_now();
    sup->tick();
    // Frames stopped coming five seconds ago: no game.
    ports.advance(5s);
    sup->tick();
    // Fresh frames again, but another window is in front: no game.
    frame_now();
    ports.frontmost = 1;
    sup->tick();
    using Ticks = std::vector<std::optional<std::string>>;
    EXPECT_EQ(ports.ticks, (Ticks{"Fake Game", std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace vantle::capture
