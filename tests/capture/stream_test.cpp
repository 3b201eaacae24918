/*
 * Opens and stops screen streams on a simulated machine and compares the outcome with the stream
 * configuration, the call log and the log lines. A test describes displays, windows and processes,
 * makes a session for a target, and calls open_stream, which fills in the session's size, ids, HDR
 * mode, stream and frame receiver. Faults set on the world make single answers late, missing or
 * refused. Waits run on the machine's manual clock. The HDR latch, the environment variable and
 * the flag that hides the own app outlive a test, so the fixture resets them before and after.
 */
#include "capture/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "capture/capture_flags.h"
#include "game_fixes/flags.h"
#include "capture/hdr.h"
#include "capture/sim_fixture.h"
#include "platform/user_texts.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using json::Json;
using platform::sim::Answer;
using platform::sim::DisplaySpec;
using platform::sim::Faults;
using platform::sim::WindowSpec;
using vantle::testing::log_lines_with;
using vantle::testing::SimMachine;

TEST(OutputSize, Rules) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double w, h, scale;
        std::optional<std::uint32_t> cap;
        std::uint32_t ow, oh;
    };
    // Capped at 1080, the width is 3024 x 1080 / 1964 = 1662.9, taken down to the even 1662. Caps
    // of 0 and 1 are ignored, while 2 is honoured. Odd sizes go down to even ones, 641 to 640, and
    // nothing goes below 2. A scale that is zero, negative or not finite counts as 1, and a NaN
    // side becomes 2.
    for (const Case& c : {Case{1512, 982, 2, std::nullopt, 3024, 1964}, Case{1512, 982, 2, 1080, 1662, 1080},
                          Case{1512, 982, 2, 1, 3024, 1964}, Case{1512, 982, 2, 0, 3024, 1964},
                          Case{641, 481, 1, std::nullopt, 640, 480}, Case{0.2, 0, 1, std::nullopt, 2, 2},
                          Case{100, 50, -2, std::nullopt, 100, 50}, Case{100, 50, 0, std::nullopt, 100, 50},
                          Case{100, 50, inf, std::nullopt, 100, 50}, Case{100, 50, nan, std::nullopt, 100, 50},
                          Case{nan, 50, 1, std::nullopt, 2, 50}, Case{1000, 1000, 1, 2, 2, 2}}) {
        // The two sizes are compared as a pair, so a failure shows both; the streamed text names
        // the row of the table.
        EXPECT_EQ(output_size(c.w, c.h, c.scale, c.cap), std::make_pair(c.ow, c.oh))
            << c.w << "x" << c.h << " at " << c.scale;
    }
}

// A machine like a laptop: the main 1512 × 982 point panel at 2x.
struct StreamTest : ::testing::Test {
    SimMachine m;
    void SetUp() override {
        // State of the whole process: a latch left by an earlier test would force 8-bit here, and
        // a leftover variable could force HDR.
        hdr_testing::reset();
        ::unsetenv("VANTLE_HDR");
        set_game_fix_lookup(nullptr);
        hide_own_app().store(true);
        DisplaySpec d;
        d.id = 1;
        d.bounds = {0, 0, 1512, 982};
        d.scale = 2;
        d.main = true;
        d.builtin = true;
        m.world->add_display(d);
    }
    void TearDown() override {
        ::unsetenv("VANTLE_HDR");
        hdr_testing::reset();
        set_game_fix_lookup(nullptr);
        hide_own_app().store(true);
    }
    // Returns a session that is not open yet, so a test can still change the rate, the height cap
    // or the HDR permission before open_stream reads them.
    std::unique_ptr<ScreenSession> session(CaptureTarget t) {
        auto s = std::make_unique<ScreenSession>(m.platform, t);
        s->fps = 60;
        return s;
    }
    // Reads the newest stream, so at least one must have been opened: back() has no meaning on an
    // empty list.
    Json last_stream_config() { return platform::sim::config_to_json(m.world->streams().back().config); }
    std::size_t calls(const std::string& name) {
        std::size_t n = 0;
        // The comparison yields 0 or 1, so the sum is the number of matching entries.
        for (const auto& c : m.world->call_log()) n += c["call"] == name;
        return n;
    }
};

TEST_F(StreamTest, DisplayStreamIsConfiguredAndLogged) {
    auto s = session(CaptureTarget::monitor(1));
    s->max_height = 1080;
    s->show_cursor = false;
    auto r = open_stream(*s);
    ASSERT_TRUE(r.ok()) << r.error().with_causes();
    EXPECT_EQ(s->width, 1662u);
    EXPECT_EQ(s->height, 1080u);
    EXPECT_EQ(s->display_id, 1u);
    EXPECT_EQ(s->window_id, std::nullopt);
    EXPECT_TRUE(s->own_app_excluded);
    EXPECT_TRUE(s->frames);
    EXPECT_FALSE(s->over);
    EXPECT_EQ(s->hdr_mode, HdrMode::Off);
    EXPECT_EQ(log_lines_with("capture: screencapturekit started at 1662x1080, up to 120 fps, BGRA").size(), 1u);
    // The daemon (1000) and the program that started it (999) are left out.
    EXPECT_EQ(log_lines_with("capture: macOS screen session, display 1 1512x982 points, Vantle left out (2 apps)")
                  .size(),
              1u);
    const Json c = last_stream_config();
    EXPECT_EQ(c["width"], 1662);
    EXPECT_EQ(c["height"], 1080);
    // The shortest gap between frames is 1/120 s, twice the session's 60 fps.
    EXPECT_EQ(c["minimum_frame_interval"], Json::array({1, 120}));
    EXPECT_EQ(c["pixel_format"], "BGRA");
    EXPECT_EQ(c["queue_depth"], 5);
    EXPECT_EQ(c["shows_cursor"], false);
    EXPECT_EQ(c["scales_to_fit"], true);
    EXPECT_EQ(c["preserves_aspect_ratio"], true);
    EXPECT_EQ(c["source_rect"], nullptr);
    EXPECT_EQ(c["capture_dynamic_range"], 0);
    const auto st = m.world->streams().back();
    EXPECT_EQ(st.filter.kind, platform::ContentFilter::Kind::DisplayExcludingApplications);
    // Shows that the loop met the call at all; without it the checks inside would pass on a log
    // that lacks the entry.
    bool queue_logged = false;
    for (const auto& call : m.world->call_log())
        if (call["call"] == "make_serial_queue") {
            EXPECT_EQ(call["label"], "app.vantle.capture");
            EXPECT_EQ(call["user_interactive"], true);
            queue_logged = true;
        }
    EXPECT_TRUE(queue_logged);

    // Stopping clears the stream and the receiver in the session, and it both stops the capture
    // and takes the output off, once each.
    stop_stream(*s);
    EXPECT_FALSE(s->stream);
    EXPECT_FALSE(s->frames);
    EXPECT_EQ(calls("stop_capture"), 1u);
    EXPECT_EQ(calls("remove_stream_output"), 1u);
}

TEST_F(StreamTest, RegionsAndTheRate) {
    struct Case {
        std::optional<Region> region;
        bool part;
        std::uint32_t fps;
        Json rect;
        Json interval;
    };
    // A region is used only if it is at least 64 points on a side, lies inside the display and is
    // not the whole of it. So 63 is too narrow, and 1400 + 200 = 1600 passes the right edge at
    // 1512; both record the full display. Accepted sizes go down to even: 1511 becomes 1510 and 65
    // becomes 64. The interval is half a frame's time, but no shorter than 1/240 s: 200 fps gives
    // 240, not 400, and 1 fps gives 2.
    for (const Case& c : {Case{Region{0, 0, 63, 400}, false, 60, nullptr, Json::array({1, 120})},
                          Case{Region{0, 0, 1512, 982}, false, 200, nullptr, Json::array({1, 240})},
                          Case{Region{1400, 0, 200, 200}, false, 1, nullptr, Json::array({1, 2})},
                          Case{Region{0, 0, 1510, 982}, true, 30, Json::array({0.0, 0.0, 1510.0, 982.0}),
                               Json::array({1, 60})},
                          Case{Region{1, 0, 1511, 982}, true, 60, Json::array({1.0, 0.0, 1510.0, 982.0}),
                               Json::array({1, 120})},
                          Case{Region{10, 20, 65, 65}, true, 60, Json::array({10.0, 20.0, 64.0, 64.0}),
                               Json::array({1, 120})}}) {
        auto s = session(CaptureTarget::monitor(1, c.region));
        s->fps = c.fps;
        ASSERT_TRUE(open_stream(*s).ok());
        const Json cfg = last_stream_config();
        EXPECT_EQ(cfg["source_rect"], c.rect);
        EXPECT_EQ(cfg["minimum_frame_interval"], c.interval);
        if (c.part) {
            // The rectangle is in points and the output in pixels at 2x, so 64 points become 128
            // pixels.
            EXPECT_EQ(cfg["width"], c.rect[2].get<double>() * 2);
        } else {
            EXPECT_EQ(cfg["width"], 3024);
        }
    }
    // Two rows end up 1510 points wide, the one given as such and the one rounded down from 1511.
    EXPECT_EQ(log_lines_with("display 1 1510x982 points (part)").size(), 2u);
    EXPECT_EQ(log_lines_with("display 1 64x64 points (part)").size(), 1u);
}

TEST_F(StreamTest, DisplayFilterLeavesOutOnlyOurOwn) {
    auto content = query_shareable_content(*m.platform);
    ASSERT_TRUE(content.ok());
    // A copy, so the list of applications can be replaced without touching what the world shares.
    platform::ShareableContent c = **content;
    // Four of the six match: the daemon's own pid, its parent's pid, the exact bundle id and an id
    // that continues it after a dot. "app.vantlex" merely begins with the same letters and stays
    // visible, as does the entry with a negative pid.
    c.applications = {{1000, "", "vantled"},
                      {999, "", "ui"},
                      {55, "app.vantle", "a"},
                      {56, "app.vantle.helper", "b"},
                      {57, "app.vantlex", "c"},
                      {-4, "com.other", "d"}};
    const auto& d = c.displays.front();
    auto f = display_filter(*m.platform, c, d, true);
    EXPECT_EQ(f.excluded, 4u);
    EXPECT_EQ(f.filter.kind, platform::ContentFilter::Kind::DisplayExcludingApplications);
    // With nothing to leave out, the filter is of the other kind, the one that excludes windows,
    // and not an application filter with an empty list.
    auto none = display_filter(*m.platform, c, d, false);
    EXPECT_EQ(none.excluded, 0u);
    EXPECT_EQ(none.filter.kind, platform::ContentFilter::Kind::DisplayExcludingWindows);
    // A parent of 1 (the program was re-parented) is nobody's UI.
    m.sys->parent = 1;
    c.applications = {{1, "", "init"}};
    EXPECT_EQ(display_filter(*m.platform, c, d, true).excluded, 0u);

    // The process flag reaches a real open as well: the session notes that the own app was not
    // excluded, and the log says so.
    hide_own_app().store(false);
    auto s = session(CaptureTarget::monitor(1));
    ASSERT_TRUE(open_stream(*s).ok());
    EXPECT_FALSE(s->own_app_excluded);
    EXPECT_EQ(log_lines_with("display 1 1512x982 points, Vantle shown").size(), 1u);
}

TEST_F(StreamTest, OpenFailuresLeaveNoStream) {
    // Connected but missing from the shareable content, which gives a different error than display
    // 9, which does not exist. The window below is set up in the same way.
    DisplaySpec hidden;
    hidden.id = 2;
    hidden.bounds = {1512, 0, 800, 600};
    hidden.shareable = false;
    m.world->add_display(hidden);
    WindowSpec private_window;
    private_window.fixed_pid = 70;
    private_window.number = 900;
    private_window.shareable = false;
    m.world->add_window(private_window);
    struct Case {
        CaptureTarget target;
        std::string error;
    };
    // Each row must fail with its own text and leave neither a stream nor a receiver in the
    // session, so a caller never finds a half-open one.
    for (const Case& c : {Case{CaptureTarget::monitor(std::nullopt), "Nothing to record was chosen"},
                          Case{CaptureTarget::monitor(9), "That display is no longer connected"},
                          Case{CaptureTarget::monitor(2), "The system would not share that display"},
                          Case{CaptureTarget::hwnd(std::nullopt), "That window is no longer open"},
                          Case{CaptureTarget::hwnd(12345), "That window is no longer open"},
                          Case{CaptureTarget::hwnd(900), "The system would not share that window"}}) {
        auto s = session(c.target);
        auto r = open_stream(*s);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error().message, c.error);
        EXPECT_FALSE(s->stream);
        EXPECT_FALSE(s->frames);
    }
    // The mention of macOS is replaced by neutral wording for the user, which is why the texts
    // expected above begin with "The system".
    EXPECT_EQ(platform::system_text("macOS would not share that display"), "The system would not share that display");
}

TEST_F(StreamTest, LateMissingAndRefusedAnswers) {
    // Opens one display session under the given faults and returns the result with the time it
    // took on the machine's clock. set_faults gets a whole new set on each call, so a case starts
    // from its own values. Success and the presence of a stream must agree.
    auto open_with = [&](Faults f) {
        m.world->set_faults(f);
        auto s = session(CaptureTarget::monitor(1));
        const auto t0 = m.platform->clock->now();
        auto r = open_stream(*s);
        const auto waited = m.platform->clock->now() - t0;
        EXPECT_EQ(r.ok(), bool(s->stream));
        return std::make_pair(r, waited);
    };
    // The wait for the shareable content lasts 8 s. An answer after 9 s is therefore too late, and
    // the elapsed time shows that the call did not stay for it, while an answer after 7 s is still
    // used.
    Faults late;
    late.shareable_content.mode = Answer::Mode::After;
    late.shareable_content.after = 9s;
    auto [r1, w1] = open_with(late);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().message, "The system did not answer which windows can be recorded");
    EXPECT_GE(w1, 8s);
    EXPECT_LT(w1, 9s);
    m.world->advance(2s);  // the late answer comes and is discarded

    Faults slow = late;
    slow.shareable_content.after = 7s;
    EXPECT_TRUE(open_with(slow).first.ok());

    Faults declined;
    // A refusal is told apart from silence: the message comes from the error code, not from the
    // text about a missing answer.
    declined.shareable_content.error = platform::NSError{-3801, "declined"};
    auto [r3, w3] = open_with(declined);
    ASSERT_FALSE(r3.ok());
    EXPECT_EQ(r3.error().message, stream_error_text(platform::NSError{-3801, ""}));

    // The start has its own, longer wait of 10 s. An answer that never comes and one after 11 s
    // end in the same message.
    Faults never_starts;
    never_starts.start.mode = Answer::Mode::Never;
    auto [r4, w4] = open_with(never_starts);
    ASSERT_FALSE(r4.ok());
    EXPECT_EQ(r4.error().message, "The system did not start the screen capture");
    EXPECT_GE(w4, 10s);

    Faults late_start;
    late_start.start.mode = Answer::Mode::After;
    late_start.start.after = 11s;
    auto [r5, w5] = open_with(late_start);
    ASSERT_FALSE(r5.ok());
    EXPECT_EQ(r5.error().message, "The system did not start the screen capture");
    m.world->advance(2s);  // a start that comes after the wait changes nothing here

    // A refused start is wrapped: the message names the step, and the system's code and text
    // follow as its cause. with_causes() joins the two.
    Faults refused;
    refused.start.error = platform::NSError{-3802, "Failed to start"};
    auto [r6, w6] = open_with(refused);
    ASSERT_FALSE(r6.ok());
    EXPECT_EQ(r6.error().message, "start screen capture");
    EXPECT_EQ(r6.error().with_causes(), "start screen capture: Screen capture failed (-3802): Failed to start");

    // A failure to add the output is passed on without that wrapper, so the system's code and text
    // are the message itself.
    Faults no_output;
    no_output.add_output_error = platform::NSError{-3813, "Invalid parameter"};
    auto [r7, w7] = open_with(no_output);
    ASSERT_FALSE(r7.ok());
    EXPECT_EQ(r7.error().message, "Screen capture failed (-3813): Invalid parameter");
}

TEST_F(StreamTest, StopThatNeverAnswersWaitsThreeSeconds) {
    auto s = session(CaptureTarget::monitor(1));
    ASSERT_TRUE(open_stream(*s).ok());
    // Set after the stream is open, so that the open itself gets its normal answers.
    Faults f;
    f.stop.mode = Answer::Mode::Never;
    m.world->set_faults(f);
    const auto t0 = m.platform->clock->now();
    stop_stream(*s);
    EXPECT_GE(m.platform->clock->now() - t0, 3s);
    // The output is taken off even though the stop was not confirmed within the wait.
    EXPECT_EQ(calls("remove_stream_output"), 1u);
}

// ---------------------------------------------------------------------------------
// Windows

TEST_F(StreamTest, ChosenWindowUsesItsDisplayScale) {
    // Lies to the left of the main display, at negative x, so the window at x -1000 falls on it.
    // 640 points stay 640 pixels there; the main display's 2x would have given 1280.
    DisplaySpec second;
    second.id = 2;
    second.bounds = {-1920, 0, 1920, 1080};
    m.world->add_display(second);
    WindowSpec w;
    w.fixed_pid = 300;
    w.title = "Notes";
    w.number = 500;
    w.bounds = {-1000, 100, 640, 480};  // on the 1x display
    m.world->add_window(w);
    auto s = session(CaptureTarget::hwnd(500));
    ASSERT_TRUE(open_stream(*s).ok());
    EXPECT_EQ(s->width, 640u);
    EXPECT_EQ(s->window_id, 500u);
    EXPECT_EQ(s->display_id, std::nullopt);
    EXPECT_EQ(log_lines_with("capture: macOS screen session, window 500").size(), 1u);
    EXPECT_EQ(m.world->streams().back().filter.kind, platform::ContentFilter::Kind::DesktopIndependentWindow);
    EXPECT_EQ(m.world->streams().back().filter.window_id, 500u);

    // A window on no display takes the main display's scale.
    w.number = 501;
    w.bounds = {5000, 5000, 640, 480};
    m.world->add_window(w);
    auto off = session(CaptureTarget::hwnd(501));
    ASSERT_TRUE(open_stream(*off).ok());
    EXPECT_EQ(off->width, 1280u);
}

// Adds windows that belong to a pid of the process table. They all start at the origin and differ
// in size, visibility, layer and opacity, the properties by which the game's window is chosen.
struct GameTest : StreamTest {
    void add(std::uint32_t pid, std::uint32_t number, double w, double h, bool onscreen = true,
             std::int64_t layer = 0, double alpha = 1) {
        WindowSpec s;
        s.owner_pid = pid;
        s.number = number;
        s.bounds = {0, 0, w, h};
        s.onscreen = onscreen;
        s.layer = layer;
        s.alpha = alpha;
        s.title = "w" + std::to_string(number);
        m.world->add_window(s);
    }
};

// The game's window is its own program's, shown or not, whatever bigger window a program
// it started shows (a browser, a launcher, a settings tool); another program's in its
// tree only when its own program shows none at all (a launcher without a window, whose
// child shows the game). Never a window outside the tree, nor one that is not a game's
// kind.
TEST_F(GameTest, BestWindowOfTheGamesOwnProgramThenOfItsProcessTree) {
    // Process 100 started 101, which started 102; 200 hangs directly under 1 and is no part of
    // that tree.
    m.procs->add(100, 1, "launcher");
    m.procs->add(101, 100, "game");
    m.procs->add(102, 101, "helper");
    m.procs->add(200, 1, "other");
    add(102, 11, 1920, 1080);       // the grandchild's big window
    add(200, 12, 3000, 2000);       // not in the tree
    add(100, 14, 5000, 5000, true, 3);  // not layer 0
    add(100, 15, 5000, 5000, true, 0, 0.0);  // transparent
    add(100, 16, 63, 5000);         // too narrow
    // The tree holds the root itself and its descendants at any depth, here a child and a
    // grandchild.
    EXPECT_EQ(process_tree_pids(*m.platform, 100), (std::set<std::uint32_t>{100, 101, 102}));
    // Without a window of its own, the launcher's is its grandchild's.
    auto best = best_game_window(*m.platform, 100);
    ASSERT_TRUE(best);
    EXPECT_EQ(best->number, 11u);
    // Its own smaller window, minimised or shown, is the game's over the bigger one.
    add(100, 13, 800, 600, false);
    EXPECT_EQ(best_game_window(*m.platform, 100)->number, 13u);
    add(100, 10, 800, 600);  // shown: before the one not shown
    EXPECT_EQ(best_game_window(*m.platform, 100)->number, 10u);
    add(100, 17, 1024, 768, false);  // bigger but not shown
    EXPECT_EQ(best_game_window(*m.platform, 100)->number, 10u);
    // Equal areas: the smaller number.
    add(100, 9, 600, 800);
    EXPECT_EQ(best_game_window(*m.platform, 100)->number, 9u);
}

// A game whose main process shows the window while a helper of its own program was
// chosen (an Electron game's GPU helper, a script game's fork): the window is found
// among the processes of the game's program above and beside the chosen one, never
// among another program's (the launcher above, a crash reporter the main process
// started, another run of the game).
TEST_F(GameTest, WindowOfTheGamesOwnProgramAroundTheChosenProcess) {
    // The executable path tells which processes are the game's own: 101, 102 and 103 share it
    // within one tree. 105 has the same path but another parent.
    const std::filesystem::path game = "/g/game";
    // Listed first (in front), once its process runs.
    add(106, 14, 1920, 1080);
    m.procs->add(100, 1, "launcher", std::filesystem::path("/g/launcher"));
    m.procs->add(101, 100, "game", game);
    m.procs->add(102, 101, "game", game);
    m.procs->add(103, 102, "game", game);
    m.procs->add(104, 101, "crashpad", std::filesystem::path("/g/crashpad"));
    m.procs->add(105, 1, "game", game);  // another run of the game, not in this one's tree
    // The windows of the other programs and of the other run are larger than the game's 1280 x
    // 720, so a choice by size alone would pick a wrong one.
    add(100, 10, 1920, 1080);
    add(104, 11, 1920, 1080);
    add(105, 12, 1920, 1080);
    add(101, 13, 1280, 720);
    // From 102 the window's owner is the parent, from 103 it is the grandparent, so the search has
    // to climb more than one step.
    for (std::uint32_t chosen : {102u, 103u}) {
        auto best = best_game_window(*m.platform, chosen);
        ASSERT_TRUE(best) << chosen;
        EXPECT_EQ(best->number, 13u) << chosen;
    }
    // It goes full screen with a new process of its own showing a window over the whole
    // display in front: followed there from the helper too, never to the other
    // programs' windows in front.
    m.procs->add(106, 101, "game", game);
    GameWindowWatch watch;
    // 13 is the window recorded so far, and the chosen process is still the helper 102.
    auto move = next_game_window(*m.platform, 102, 13, watch);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->to.number, 14u);
}

TEST_F(GameTest, WaitForTheGameWindow) {
    m.procs->add(300, 1, "fakegame");
    // Shows up 19.9 s after the start: still found.
    const auto t0 = m.platform->clock->now();
    // The callback runs when the manual clock reaches its time, which happens while the wait below
    // moves that clock on. 19.9 s is just inside the limit of 20 s.
    m.world->clock()->schedule(t0 + 19900ms, [&]() -> platform::sim::LatchRef {
        add(300, 40, 1280, 720);
        return nullptr;
    });
    auto w = wait_for_game_window(*m.platform, 300);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->number, 40u);
    EXPECT_GE(m.platform->clock->now() - t0, 19900ms);

    // This process keeps running but shows no window, so the wait uses up its full 20 s before it
    // gives up.
    m.procs->add(301, 1, "slowgame");
    const auto t1 = m.platform->clock->now();
    auto none = wait_for_game_window(*m.platform, 301);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Could not find a window for the game");
    EXPECT_GE(m.platform->clock->now() - t1, 20s);

    // A process that disappears during the wait gives a different error than a timeout, so the
    // user can be told that the game closed.
    m.procs->add(302, 1, "quitter");
    m.world->clock()->schedule(m.platform->clock->now() + 2s, [&]() -> platform::sim::LatchRef {
        m.procs->remove(302);
        return nullptr;
    });
    auto gone = wait_for_game_window(*m.platform, 302);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "the game closed before its window appeared");
}

TEST_F(GameTest, GameStreamLogsItsWindow) {
    m.procs->add(400, 1, "fakegame");
    WindowSpec w;
    // The owner is given by process name instead of pid, and the world hands out the window
    // number, which the checks below use.
    w.owner_process = "fakegame";
    w.title = "Fake Game";
    w.bounds = {100, 100, 1280, 720};
    const auto number = m.world->add_window(w);
    auto s = session(CaptureTarget::game(400));
    ASSERT_TRUE(open_stream(*s).ok());
    // 1280 x 720 points on the 2x display make 2560 x 1440 pixels; the log line keeps the points.
    EXPECT_EQ(s->width, 2560u);
    EXPECT_EQ(s->height, 1440u);
    EXPECT_EQ(s->window_id, number);
    EXPECT_EQ(log_lines_with("capture: macOS window " + std::to_string(number) +
                             " (1280x720 points, \"fakegame\") for pid 400")
                  .size(),
              1u);
}

// ---------------------------------------------------------------------------------
// HDR at the start

TEST_F(StreamTest, ForcedHdrStartsInHalfFloat) {
    ::setenv("VANTLE_HDR", "force", 1);
    auto s = session(CaptureTarget::monitor(1));
    // Permission is separate from the variable: forcing has an effect only on a session that
    // allows HDR, as the second session of this test shows.
    s->hdr_allowed = true;
    ASSERT_TRUE(open_stream(*s).ok());
    EXPECT_EQ(s->hdr_mode, HdrMode::Forced);
    const Json c = last_stream_config();
    EXPECT_EQ(c["pixel_format"], "RGhA");
    EXPECT_EQ(c["capture_dynamic_range"], 1);
    EXPECT_EQ(c["color_space"], "kCGColorSpaceExtendedLinearSRGB");
    EXPECT_EQ(log_lines_with("capture: HDR display (Some(Headroom { current: 1.0, potential: 1.0 })), converting "
                             "to SDR, forced by VANTLE_HDR")
                  .size(),
              1u);
    EXPECT_EQ(log_lines_with("up to 120 fps, half float").size(), 1u);
    const auto hdr = s->stream->output->hdr();
    EXPECT_TRUE(hdr.on);
    // The display reports a headroom of 1.0, yet the forced mode works with a peak of 1.5.
    EXPECT_EQ(hdr.params.peak, 1.5f);
    // Frames arrive in half float and leave as 8-bit BGRA.
    m.world->advance(20ms);
    StreamMessage msg;
    // A zero wait is enough, because advancing the clock by 20 ms covers more than two intervals
    // of 1/120 s and the frame is already queued.
    ASSERT_EQ(s->frames->recv_for(0ms, msg), FrameChannel::Receiver::Status::Message);
    EXPECT_EQ(msg.frame.width, 3024u);
    // Four bytes per pixel, 3024 x 1964 x 4 = 23,756,544. Half float with four channels would take
    // eight per pixel, so the size proves the conversion.
    EXPECT_EQ(msg.frame.pixels.size(), 3024u * 1964 * 4);
    EXPECT_EQ(log_lines_with("capture: first HDR frame 3024x1964 converted (peak 1.50, knee 1.00)").size(), 1u);

    stop_stream(*s);

    // Not allowed by the user: 8-bit even when forced.
    auto plain = session(CaptureTarget::monitor(1));
    ASSERT_TRUE(open_stream(*plain).ok());
    EXPECT_EQ(plain->hdr_mode, HdrMode::Off);
}

TEST_F(StreamTest, AutoHdrFromTheDisplayHeadroom) {
    // The current headroom is 2.0 and the potential one 4.0. The peak checked below follows the
    // current value.
    m.world->set_headroom(1, 2.0, 4.0);
    auto s = session(CaptureTarget::monitor(1));
    s->hdr_allowed = true;
    ASSERT_TRUE(open_stream(*s).ok());
    EXPECT_EQ(s->hdr_mode, HdrMode::Auto);
    const auto hdr = s->stream->output->hdr();
    EXPECT_EQ(hdr.params.peak, 2.0f);
    EXPECT_EQ(hdr.params.knee, 0.85f);
    EXPECT_EQ(log_lines_with("capture: HDR display (Some(Headroom { current: 2.0, potential: 4.0 })), converting "
                             "to SDR")
                  .size(),
              1u);
}

TEST_F(StreamTest, FailedHdrStartLatchesEightBit) {
    m.world->set_headroom(1, 2.0, 4.0);
    Faults f;
    f.start.error = platform::NSError{-3802, "no HDR here"};
    // Only an HDR start is refused, so open_stream can try again in 8-bit and succeed. The failure
    // is remembered for the process.
    f.start_error_hdr_only = true;
    m.world->set_faults(f);
    auto s = session(CaptureTarget::monitor(1));
    s->hdr_allowed = true;
    s->fps = 1;  // few frames: only the start matters
    ASSERT_TRUE(open_stream(*s).ok());
    EXPECT_EQ(s->hdr_mode, HdrMode::Off);
    EXPECT_EQ(last_stream_config()["pixel_format"], "BGRA");
    EXPECT_TRUE(hdr_latched());
    EXPECT_EQ(log_lines_with("capture: HDR capture did not start, recording in 8-bit: start screen capture: "
                             "Screen capture failed (-3802): no HDR here")
                  .size(),
              1u);
    // Every later decision of the process is 8-bit.
    auto next = session(CaptureTarget::monitor(1));
    next->hdr_allowed = true;
    next->fps = 1;
    ASSERT_TRUE(open_stream(*next).ok());
    EXPECT_EQ(next->hdr_mode, HdrMode::Off);
    // Asks the decision directly: the latch wins although the display still reports headroom.
    EXPECT_EQ(choose_hdr_mode(*m.platform, 1, true, true), HdrMode::Off);

    // Both starts refused: the 8-bit error is the answer, and nothing is latched anew.
    hdr_testing::reset();
    f.start_error_hdr_only = false;
    m.world->set_faults(f);
    auto both = session(CaptureTarget::monitor(1));
    both->hdr_allowed = true;
    auto r = open_stream(*both);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "start screen capture");
    // The latch is set only when 8-bit worked after HDR had failed. Here both failed, so HDR may
    // be tried again later.
    EXPECT_FALSE(hdr_latched());
}

// A game target prints as Window with its pid, whereas a window chosen by number prints as Hwnd.
// Absent values print as None and present ones inside Some, so the log tells a missing id from a
// real one.
TEST(TargetDebug, Forms) {
    EXPECT_EQ(target_debug(CaptureTarget::game(123)), "Window(123)");
    EXPECT_EQ(target_debug(CaptureTarget::monitor(1)), "Monitor(Some(1), None)");
    EXPECT_EQ(target_debug(CaptureTarget::monitor(2, Region{1, 2, 64, 66})), "Monitor(Some(2), Some((1, 2, 64, 66)))");
    EXPECT_EQ(target_debug(CaptureTarget::hwnd(std::nullopt)), "Hwnd(None)");
}

}  // namespace
}  // namespace vantle::capture
