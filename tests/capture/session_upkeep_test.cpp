#include "capture/session_upkeep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/capture_flags.h"
#include "game_fixes/flags.h"
#include "capture/hdr.h"
#include "capture/sim_fixture.h"
#include "platform/sim/patterns.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using platform::sim::DisplaySpec;
using platform::sim::WindowSpec;
using vantle::testing::log_lines_with;
using vantle::testing::SimMachine;

struct UpkeepTest : ::testing::Test {
    SimMachine m;

    void SetUp() override {
        hdr_testing::reset();
        ::unsetenv("VANTLE_HDR");
        set_game_fix_lookup(nullptr);
        hide_own_app().store(true);
    }
    void TearDown() override {
        hdr_testing::reset();
        hide_own_app().store(true);
    }
    std::unique_ptr<ScreenSession> open(CaptureTarget t, std::uint32_t fps = 60) {
        auto s = std::make_unique<ScreenSession>(m.platform, t);
        s->fps = fps;
        auto r = open_stream(*s);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().with_causes());
        return s;
    }
    // Takes what is queued; SessionEnded stops it.
    std::vector<CapturedFrame> take(ScreenSession& s, bool* ended = nullptr) {
        std::vector<CapturedFrame> out;
        while (s.frames && s.frames->queued() > 0) {
            auto n = next_frame(s);
            if (auto* f = std::get_if<CapturedFrame>(&n)) out.push_back(std::move(*f));
            if (std::holds_alternative<SessionEnded>(n)) {
                if (ended) *ended = true;
                break;
            }
        }
        return out;
    }
    std::uint32_t add_window(double w, double h, std::uint32_t number = 600) {
        WindowSpec spec;
        spec.fixed_pid = 321;
        spec.number = number;
        spec.title = "Editor";
        spec.bounds = {0, 0, w, h};
        return m.world->add_window(spec);
    }
    std::size_t calls(const std::string& name) {
        std::size_t n = 0;
        for (const auto& c : m.world->call_log()) n += c["call"] == name;
        return n;
    }
};

TEST_F(UpkeepTest, CounterSourceAt120HzIsGatedTo60) {
    DisplaySpec qhd;
    qhd.id = 1;
    qhd.bounds = {0, 0, 2560, 1440};
    qhd.refresh_hz = 120;
    qhd.main = true;
    m.world->add_display(qhd);
    auto s = std::make_unique<ScreenSession>(m.platform, CaptureTarget::monitor(1));
    s->fps = 60;
    s->max_height = 1080;
    ASSERT_TRUE(open_stream(*s).ok());
    EXPECT_EQ(log_lines_with("capture: screencapturekit started at 1920x1080, up to 120 fps, BGRA").size(), 1u);
    const std::int64_t period_ns = 1'000'000'000 / 120;
    std::vector<std::uint64_t> kept;
    std::optional<std::uint64_t> first_ts;
    for (int i = 0; i < 240; ++i) {
        m.world->advance(std::chrono::nanoseconds(period_ns));
        for (auto& f : take(*s)) {
            EXPECT_EQ(f.width, 1920u);
            EXPECT_EQ(f.height, 1080u);
            auto v = platform::sim::decode_counter(f.pixels.data(), f.width, f.height, f.width * 4);
            ASSERT_TRUE(v);
            kept.push_back(*v);
            if (!first_ts) first_ts = f.timestamp_ms;
        }
    }
    ASSERT_GE(kept.size(), 119u);
    ASSERT_LE(kept.size(), 122u);  // two seconds at about 60 a second
    // Source frame k was shown at start + (k + 1) periods; the gate keeps the first frame
    // of every 1/60 s slot after the first one.
    ASSERT_EQ(kept.front(), 0u);
    const std::uint64_t t0 = *first_ts;
    const std::uint64_t start_ms = t0 - static_cast<std::uint64_t>(period_ns / 1'000'000);
    std::vector<std::uint64_t> want;
    std::optional<std::uint64_t> last;
    for (std::uint64_t k = 0; k <= kept.back(); ++k) {
        const std::uint64_t ts = start_ms + (k + 1) * static_cast<std::uint64_t>(period_ns) / 1'000'000;
        const std::uint64_t slot = ((ts - t0) * 60 + 500) / 1000;
        if (last && slot <= *last) continue;
        last = slot;
        want.push_back(k);
    }
    EXPECT_EQ(kept, want);
}

TEST_F(UpkeepTest, ChecksRunOncePerWholeSecond) {
    auto s = open(CaptureTarget::monitor(1));
    m.world->remove_display(1);
    m.world->advance(900ms);
    EXPECT_FALSE(std::holds_alternative<SessionEnded>(next_frame(*s)));
    m.world->advance(300ms);
    EXPECT_TRUE(std::holds_alternative<SessionEnded>(next_frame(*s)));
    EXPECT_TRUE(s->over);
    // Over stays over.
    EXPECT_TRUE(std::holds_alternative<SessionEnded>(next_frame(*s)));
}

TEST_F(UpkeepTest, ClosingTheWindowEndsTheSessionWithinASecond) {
    add_window(1280, 720);
    auto s = open(CaptureTarget::hwnd(600));
    m.world->advance(50ms);
    EXPECT_FALSE(take(*s).empty());
    // Frames still queued when the window closes do not delay the end.
    m.world->advance(40ms);
    ASSERT_GT(s->frames->queued(), 0u);
    m.world->close_window(600);
    const auto closed = m.platform->clock->now();
    bool ended = false;
    while (!ended && m.platform->clock->now() - closed < 3s) {
        take(*s, &ended);
        if (ended) break;
        ended = std::holds_alternative<SessionEnded>(next_frame(*s));
        m.world->advance(100ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_LE(m.platform->clock->now() - closed, 1200ms);
}

TEST_F(UpkeepTest, GameTargetEndsWhenTheProcessEnds) {
    m.procs->add(700, 1, "fakegame");
    WindowSpec w;
    w.owner_process = "fakegame";
    w.bounds = {0, 0, 1280, 720};
    m.world->add_window(w);
    auto s = open(CaptureTarget::game(700));
    m.procs->remove(700);
    m.world->advance(1100ms);
    take(*s);
    EXPECT_TRUE(std::holds_alternative<SessionEnded>(next_frame(*s)));
}

// A game (process 700) recorded in its 640x480 window "Windowed".
struct GameScene {
    SimMachine machine;
    std::unique_ptr<ScreenSession> s;
    std::uint32_t windowed = 0;

    GameScene() {
        machine.procs->add(700, 1, "fakegame");
        WindowSpec first;
        first.owner_pid = 700;
        first.title = "Windowed";
        first.bounds = {100, 100, 640, 480};
        windowed = machine.world->add_window(first);
        s = std::make_unique<ScreenSession>(machine.platform, CaptureTarget::game(700));
        s->fps = 2;  // few frames: only the windows matter here
        auto r = open_stream(*s);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().with_causes());
        EXPECT_EQ(s->window_id, windowed);
    }
    // Another window of the process `owner` (started first, when not running yet, as the
    // game's child running another program, 701; as a fork of the game's own program,
    // 702; or as another program's process) titled `title`, put in front of the others
    // when `in_front`.
    std::uint32_t show(const std::string& title, std::uint32_t owner, double width, double height, bool in_front) {
        if (!machine.procs->process(static_cast<pid_t>(owner)))
            machine.procs->add(static_cast<pid_t>(owner), owner == 701 || owner == 702 ? 700 : 1,
                               owner == 702 ? "fakegame" : "other");
        WindowSpec w;
        w.owner_pid = owner;
        w.title = title;
        w.bounds = {0, 0, width, height};
        const std::uint32_t n = machine.world->add_window(w);
        if (in_front) machine.world->raise_window(n);
        return n;
    }
    // The once-a-second checks of `seconds` seconds; false when the session ended.
    bool run(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            machine.world->advance(1100ms);
            while (s->frames && s->frames->queued() > 0) next_frame(*s);
            if (std::holds_alternative<SessionEnded>(next_frame(*s))) return false;
        }
        return true;
    }
    std::size_t filter_updates() const {
        std::size_t n = 0;
        for (const auto& c : machine.world->call_log()) n += c["call"] == "update_content_filter";
        return n;
    }
};

// The capture moves to another window of the game at the next once-a-second check when
// that window is the game's own and bigger, in front of the recorded one; a full screen
// of its own program in front (SDL 1.2 maps one over its old window); or, once the
// recorded one is no longer shown, the best shown window of the game's own program (a
// full-screen switch that unmaps the old window).
// The stream is pointed at it and sized for it, once.
TEST_F(UpkeepTest, AGameIsFollowedToItsOwnBiggerWindowAFullScreenOrWhatItShowsInstead) {
    struct Case {
        const char* name;
        std::uint32_t owner;  // 700: the game; 701: its child; 702: a fork of the game's program
        double width, height;
        bool in_front;
        bool recorded_hidden;
        const char* before, *after;  // what the log line says around the recorded window's number
    };
    const Case cases[] = {
        {"the game's own bigger window in front", 700, 1280, 720, true, false, "in front of window", ""},
        {"a full screen of a fork of the game's program in front", 702, 1920, 1080, true, false, "in front of window",
         ""},
        {"the recorded window no longer shown, the game's other one behind it", 700, 320, 240, false, true,
         "while window", " is not shown"},
        {"the recorded window no longer shown, a window of a fork of the game's program", 702, 1920, 1080, true,
         true, "while window", " is not shown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameScene g;
        const std::uint32_t other = g.show("Other", c.owner, c.width, c.height, c.in_front);
        ASSERT_NE(other, 0u);
        if (c.recorded_hidden) g.machine.world->set_window_onscreen(g.windowed, false);
        ASSERT_TRUE(g.run(1));
        EXPECT_EQ(g.s->window_id, other);
        EXPECT_EQ(g.s->width, static_cast<std::uint32_t>(c.width));
        EXPECT_EQ(g.s->height, static_cast<std::uint32_t>(c.height));
        EXPECT_EQ(g.machine.world->streams().back().filter.window_id, other);
        EXPECT_EQ(g.machine.world->streams().back().config.width, static_cast<std::uint32_t>(c.width));
        const std::string size = std::to_string(static_cast<int>(c.width)) + "x" +
                                 std::to_string(static_cast<int>(c.height));
        EXPECT_EQ(log_lines_with("capture: the game shows window " + std::to_string(other) + " (" + size +
                                 " points) " + c.before + " " + std::to_string(g.windowed) + c.after +
                                 ", recording it at " + size + " pixels")
                      .size(),
                  1u);
        // Its frames follow; the move is made once.
        ASSERT_TRUE(g.run(2));
        g.machine.world->advance(600ms);
        std::vector<CapturedFrame> frames = take(*g.s);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().width, static_cast<std::uint32_t>(c.width));
        EXPECT_EQ(g.filter_updates(), 1u);
    }
}

// The recorded window is kept when what appears is not one the game shows in its place:
// another program's window (whatever its size), a child program's bigger window or full
// screen (a browser or a launcher the game opened), the game's own smaller window (a
// dialog), or
// a window of the game behind the recorded one or off screen. A game minimised (its
// window no longer shown) keeps its recording on its own window, whatever the programs
// it started or others show meanwhile.
TEST_F(UpkeepTest, TheRecordedWindowIsKeptForOtherWindows) {
    struct Case {
        const char* name;
        std::uint32_t owner;  // 700: the game; 701: its child; 800: another program
        bool in_front;
        double width, height;
        bool onscreen;
        bool recorded_hidden;
    };
    const Case cases[] = {
        {"the game's bigger window behind it", 701, false, 1280, 720, true, false},
        {"another program's bigger window in front", 800, true, 1280, 720, true, false},
        {"another program's full screen in front", 800, true, 1920, 1080, true, false},
        {"the game's child's bigger window in front", 701, true, 1280, 720, true, false},
        {"the game's child's full screen in front", 701, true, 1920, 1080, true, false},
        {"the game's smaller window in front", 701, true, 320, 240, true, false},
        {"the game's own smaller window in front", 700, true, 320, 240, true, false},
        {"the game's bigger window in front, off screen", 701, true, 1280, 720, false, false},
        {"the game minimised, its child's bigger window in front", 701, true, 1280, 720, true, true},
        {"the game minimised, its child's full screen in front", 701, true, 1920, 1080, true, true},
        {"the game minimised, its child's smaller window behind it", 701, false, 320, 240, true, true},
        {"the game minimised, another program's window", 800, true, 1280, 720, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameScene g;
        const std::uint32_t other = g.show("Other", c.owner, c.width, c.height, c.in_front);
        ASSERT_NE(other, 0u);
        if (!c.onscreen) g.machine.world->set_window_onscreen(other, false);
        const std::string hidden = "capture: window " + std::to_string(g.windowed) + " is not shown";
        const std::string again = "capture: window " + std::to_string(g.windowed) + " is shown again";
        const std::size_t hidden_before = log_lines_with(hidden).size(), again_before = log_lines_with(again).size();
        if (c.recorded_hidden) g.machine.world->set_window_onscreen(g.windowed, false);
        EXPECT_TRUE(g.run(2));
        EXPECT_EQ(g.s->window_id, g.windowed);
        EXPECT_EQ(g.s->width, 640u);
        // The game's window counts as minimised while it is listed and not shown.
        EXPECT_EQ(has_minimised_window(*g.machine.platform, 700), c.recorded_hidden);
        if (c.recorded_hidden) {
            // The log tells once why no pictures come, and once when they may again.
            EXPECT_EQ(log_lines_with(hidden).size() - hidden_before, 1u);
            g.machine.world->set_window_onscreen(g.windowed, true);  // shown again, in front
            g.machine.world->raise_window(g.windowed);
            EXPECT_TRUE(g.run(2));
            EXPECT_EQ(g.s->window_id, g.windowed);
            EXPECT_EQ(log_lines_with(again).size() - again_before, 1u);
            EXPECT_FALSE(has_minimised_window(*g.machine.platform, 700));
        }
        EXPECT_EQ(g.filter_updates(), 0u);
        EXPECT_EQ(log_lines_with(hidden).size() - hidden_before, c.recorded_hidden ? 1u : 0u);
    }
}

// A window the capture followed is left for the game's window when that one shows again
// in front of it (the player brought the game back) or the followed one goes away; the
// session goes on, and a later switch is followed again.
TEST_F(UpkeepTest, TheCaptureGoesBackToTheGamesWindowWhenItShowsAgain) {
    GameScene g;
    const std::uint32_t full = g.show("Full Screen", 700, 1920, 1080, true);
    ASSERT_TRUE(g.run(1));
    ASSERT_EQ(g.s->window_id, full);

    g.machine.world->raise_window(g.windowed);
    ASSERT_TRUE(g.run(1));
    EXPECT_EQ(g.s->window_id, g.windowed);
    EXPECT_EQ(g.s->width, 640u);
    EXPECT_EQ(g.s->height, 480u);
    EXPECT_EQ(g.machine.world->streams().back().filter.window_id, g.windowed);
    EXPECT_EQ(log_lines_with("capture: back to the game's window " + std::to_string(g.windowed) +
                             " (640x480 points) from window " + std::to_string(full) +
                             ", recording it at 640x480 pixels")
                  .size(),
              1u);
    // It stays there while the full screen lies behind it.
    ASSERT_TRUE(g.run(2));
    EXPECT_EQ(g.s->window_id, g.windowed);

    g.machine.world->raise_window(full);
    ASSERT_TRUE(g.run(1));
    EXPECT_EQ(g.s->window_id, full);
    g.machine.world->close_window(full);
    EXPECT_TRUE(g.run(1)) << "the session ended with the window it followed";
    EXPECT_EQ(g.s->window_id, g.windowed);
    EXPECT_EQ(g.s->width, 640u);
    EXPECT_EQ(g.filter_updates(), 4u);
}

// A bigger window of another program in front of the game for many seconds (a
// maximised browser over a windowed game) has the process table read at most once, when
// it appears, not every second.
TEST_F(UpkeepTest, AnotherProgramsWindowInFrontHasTheProcessTableReadOnce) {
    struct Case {
        const char* name;
        double width, height;
    };
    const Case cases[] = {{"a bigger window", 1280, 720}, {"a full screen", 1920, 1080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameScene g;
        g.show("Browser", 800, c.width, c.height, true);
        const std::size_t before = g.machine.procs->snapshots_taken();
        ASSERT_TRUE(g.run(10));
        EXPECT_LE(g.machine.procs->snapshots_taken() - before, 1u);
        EXPECT_EQ(g.s->window_id, g.windowed);
    }
}

TEST_F(UpkeepTest, ResizeReconfiguresOnceAndIgnoresTinyWindows) {
    DisplaySpec retina;
    retina.id = 1;
    retina.bounds = {0, 0, 1512, 982};
    retina.scale = 2;
    retina.main = true;
    m.world->add_display(retina);
    add_window(1280, 720);
    auto s = open(CaptureTarget::hwnd(600), 2);  // few frames: only sizes matter here
    EXPECT_EQ(s->width, 2560u);
    m.world->resize_window(600, 1600, 900);
    for (int i = 0; i < 3; ++i) {
        m.world->advance(1100ms);
        take(*s);
        next_frame(*s);
    }
    EXPECT_EQ(s->width, 3200u);
    EXPECT_EQ(s->height, 1800u);
    EXPECT_EQ(log_lines_with("capture: window 600 is now 3200x1800 pixels").size(), 1u);
    EXPECT_EQ(calls("update_configuration"), 1u);
    EXPECT_EQ(m.world->streams().back().config.width, 3200u);
    // Frames follow the new size.
    m.world->advance(300ms);
    auto frames = take(*s);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().width, 3200u);

    m.world->resize_window(600, 50, 900);
    m.world->advance(1100ms);
    take(*s);
    next_frame(*s);
    EXPECT_EQ(s->width, 3200u);
    EXPECT_EQ(calls("update_configuration"), 1u);

    // With a cap the new size respects it.
    s->max_height = 1080;
    m.world->resize_window(600, 1600, 900);
    m.world->advance(1100ms);
    take(*s);
    next_frame(*s);
    EXPECT_EQ(s->height, 1080u);
    EXPECT_EQ(s->width, 1920u);
}

TEST_F(UpkeepTest, HideSwitchSwapsTheDisplayFilter) {
    auto s = open(CaptureTarget::monitor(1), 2);
    EXPECT_TRUE(s->own_app_excluded);
    hide_own_app().store(false);
    m.world->advance(1100ms);
    take(*s);
    next_frame(*s);
    EXPECT_FALSE(s->own_app_excluded);
    EXPECT_EQ(log_lines_with("capture: display 1 now shows Vantle").size(), 1u);
    EXPECT_EQ(m.world->streams().back().filter.kind, platform::ContentFilter::Kind::DisplayExcludingWindows);
    hide_own_app().store(true);
    m.world->advance(1100ms);
    take(*s);
    next_frame(*s);
    EXPECT_TRUE(s->own_app_excluded);
    EXPECT_EQ(log_lines_with("capture: display 1 now leaves Vantle out (2 apps)").size(), 1u);
    EXPECT_EQ(calls("update_content_filter"), 2u);
}

TEST_F(UpkeepTest, StoppedStreamEndsTheSession) {
    auto s = open(CaptureTarget::monitor(1));
    m.world->stop_streams(platform::NSError{-3821, "stopped by the system"});
    // The stop arrives on a queue of the system, which a busy machine may run late.
    NextFrame n;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        n = next_frame(*s);
        if (std::holds_alternative<SessionEnded>(n)) break;
        std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(std::holds_alternative<SessionEnded>(n));
    EXPECT_EQ(log_lines_with("capture: session over (Screen capture failed (-3821): stopped by the system)").size(),
              1u);

    // No stream at all: nothing, after a short sleep.
    ScreenSession idle(m.platform, CaptureTarget::monitor(1));
    const auto t0 = m.platform->clock->now();
    EXPECT_TRUE(std::holds_alternative<NoFrame>(next_frame(idle)));
    EXPECT_GE(m.platform->clock->now() - t0, 33ms);
}

TEST_F(UpkeepTest, EightBitStreamSwitchesToHdrWhenTheDisplayShowsIt) {
    auto s = open(CaptureTarget::monitor(1), 2);
    s->hdr_allowed = true;
    EXPECT_EQ(s->hdr_mode, HdrMode::Off);
    m.world->set_headroom(1, 2.0, 4.0);
    for (int i = 0; i < 6 && s->hdr_mode == HdrMode::Off; ++i) {
        m.world->advance(1001ms);
        take(*s);
        next_frame(*s);
    }
    EXPECT_EQ(s->hdr_mode, HdrMode::Auto);
    EXPECT_EQ(log_lines_with("capture: the display is showing HDR now (Some(Headroom { current: 2.0, potential: "
                             "4.0 })), converting to SDR")
                  .size(),
              1u);
    EXPECT_EQ(m.world->streams().back().config.pixel_format, platform::kPixelFormat64RGBAHalf);
    EXPECT_EQ(s->stream->output->hdr().params.peak, 2.0f);
    // Frames now come in half float and are tone-mapped.
    m.world->advance(1100ms);
    auto frames = take(*s);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(platform::sim::decode_counter(frames.back().pixels.data(), frames.back().width, frames.back().height,
                                            frames.back().width * 4)
                  .has_value(),
              true);
    EXPECT_GE(log_lines_with("capture: first HDR frame 1920x1080 converted (peak 2.00, knee 0.85)").size(), 1u);

    // The headroom drops: the parameters fall back to clipping; the stream stays HDR.
    m.world->set_headroom(1, 1.0, 4.0);
    for (int i = 0; i < 6; ++i) {
        m.world->advance(1001ms);
        take(*s);
        next_frame(*s);
    }
    EXPECT_EQ(s->hdr_mode, HdrMode::Auto);
    EXPECT_EQ(s->stream->output->hdr().params.peak, 1.5f);
    EXPECT_EQ(s->stream->output->hdr().params.knee, 1.0f);
}

TEST_F(UpkeepTest, CaptureDisplayOfAWindow) {
    DisplaySpec left;
    left.id = 2;
    left.bounds = {-1920, 0, 1920, 1080};
    m.world->add_display(left);
    add_window(800, 600);
    m.world->move_window(600, -1000, 100);
    auto s = open(CaptureTarget::hwnd(600));
    EXPECT_EQ(capture_display_id(*s), 2u);
    m.world->close_window(600);
    EXPECT_EQ(capture_display_id(*s), std::nullopt);
    auto d = open(CaptureTarget::monitor(1));
    EXPECT_EQ(capture_display_id(*d), 1u);
}

}  // namespace
}  // namespace vantle::capture
