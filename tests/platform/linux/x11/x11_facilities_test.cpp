// The desktop machine's X11 facilities against a private Xvfb and the test game: the
// window list, window and display streams (the counter advancing, scaling, idle frames),
// the X server going away mid-stream, and the key table.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/private_x.h"
#include "desktop/x11_streams.h"
#include "platform/linux/x11/keymap.h"
#include "platform/linux/x11/x11.h"
#include "platform/sim/patterns.h"

namespace vantle::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::PrivateX;
using testing::TestGame;
using testing::wait_completion;

// What a stream delivered.
class Frames final : public StreamOutput {
public:
    // Sorts each sample into an idle count or a decoded picture, all under `mu_`. A sample with no
    // attachments is treated as a picture. One with no image buffer, or whose buffer can't be
    // locked, records nothing but still wakes the waiters.
    void stream_did_output_sample_buffer(const SampleBuffer& sample, std::int64_t) override {
        std::lock_guard lk(mu_);
        const json::Json* att = sample.sample_attachments();
        if (att && (*att)[0][kSCStreamFrameInfoStatus] == kSCFrameStatusIdle) {
            ++idle;
        } else if (PixelBuffer* px = sample.image_buffer(); px && px->lock_base_address_read_only()) {
            width = px->width();
            height = px->height();
            // Decoded while the base address is locked, since the pixels may be read only until
            // the unlock below. A picture whose counter can't be read still adds an entry, an
            // empty one, so `counters.size()` is the number of pictures delivered, not of counters
            // read.
            counters.push_back(sim::decode_counter(px->base_address(), px->width(), px->height(), px->bytes_per_row()));
            px->unlock_base_address();
        }
        cv_.notify_all();
    }
    void stream_did_stop_with_error(const ErrorRef& error) override {
        std::lock_guard lk(mu_);
        stopped = error;
        // Kept apart from `stopped`, so that a stop that carries no error can be told from no stop
        // at all.
        stopped_called = true;
        cv_.notify_all();
    }
    // Waits (generously) until `done` holds.
    template <class F>
    bool wait(F done, std::chrono::seconds limit = 30s) {
        // `done` runs with `mu_` held, so it may read the fields directly but must not call
        // `read_counters`, which locks the same mutex and would deadlock. False means the limit
        // passed with `done` still not holding.
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return done(); });
    }

    // Guards the fields below against the stream's callbacks. It is public because `read_counters`
    // locks it from outside the class.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::optional<std::uint64_t>> counters;
    std::uint64_t idle = 0;
    // The size of the latest picture; idle frames leave it as it was.
    std::size_t width = 0, height = 0;
    ErrorRef stopped;
    bool stopped_called = false;
};

// The test game's options: its title and size, frozen after its first picture or not.
TestGame::Options game_of(const std::string& title, int width, int height, bool frozen = false) {
    TestGame::Options o;
    o.title = title;
    o.width = width;
    o.height = height;
    o.frozen = frozen;
    return o;
}

// A private screen and the facilities made on it. `make_facilities` is handed no display name, so
// it is called in the constructor's body, once `x` exists. `f` is declared after `x` and so is
// destroyed first, while the server object is still there.
struct Desktop {
    PrivateX x;
    Facilities f;
    Desktop(int w = 1280, int h = 720) : x(w, h) {
        f = make_facilities(system_process_table(), system_info(), nullptr);
    }
    // The game's window entry, once it is listed.
    json::Json wait_window(const std::string& title) {
        // The game is a process of its own and its window appears some time after it starts, so
        // the list is asked again until the title turns up. A query that gives no list counts as
        // not yet.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            if (auto list = f.windows->copy_window_info(kWindowListOptionOnScreenOnly, kNullWindowID))
                for (const auto& w : *list)
                    if (w[kWindowName] == title) return w;
            std::this_thread::sleep_for(20ms);
        }
        // Becomes a JSON null, which is why callers check `is_object()` before they read a field.
        return nullptr;
    }
    // `stream` is declared last and so is released first, while `frames`, its output, is still
    // held here.
    struct Running {
        std::shared_ptr<Frames> frames = std::make_shared<Frames>();
        std::shared_ptr<Stream> stream;
    };
    Running start(const ContentFilter& filter, std::size_t w, std::size_t h) {
        Running r;
        r.stream = testing::start_stream(*f.screen_capture, filter, w, h, 120, r.frames, "test.frames");
        return r;
    }
    // The window's number is the only field filled in; the filter is made from that alone.
    ContentFilter window_filter(std::uint32_t number) {
        SCWindow w;
        w.window_id = number;
        return ContentFilter::desktop_independent_window(w);
    }
};

// The distinct counter values read, in order; every frame must have read clearly.
std::vector<std::uint64_t> read_counters(Frames& fr) {
    std::lock_guard lk(fr.mu_);
    std::vector<std::uint64_t> out;
    for (const auto& c : fr.counters) {
        EXPECT_TRUE(c.has_value());
        // Only neighbouring repeats are dropped: 5, 5, 6 gives 5, 6, but 5, 6, 5 stays as it is,
        // so a counter that went backwards still shows. An unreadable frame fails the test above
        // and is skipped here, so the rest can still be compared.
        if (c && (out.empty() || out.back() != *c)) out.push_back(*c);
    }
    return out;
}

TEST(X11Facilities, TheGameWindowIsListedWithItsOwnerAndShared) {
    Desktop d;
    ASSERT_TRUE(d.x.ok());
    TestGame game(game_of("Listed Game", 640, 360));
    const json::Json w = d.wait_window("Listed Game");
    ASSERT_TRUE(w.is_object()) << "the game's window was never listed";
    EXPECT_EQ(w[kWindowOwnerPID], game.pid());
    EXPECT_EQ(w[kWindowOwnerName], "vantle_test_game");
    EXPECT_EQ(w[kWindowBounds], (json::Json{{"X", 0.0}, {"Y", 0.0}, {"Width", 640.0}, {"Height", 360.0}}));
    EXPECT_EQ(w[kWindowLayer], 0);
    EXPECT_EQ(w[kWindowIsOnscreen], true);
    const auto number = w[kWindowNumber].get<std::uint32_t>();
    // Asking by the number just listed must give that one window and no other.
    auto only = d.f.windows->copy_window_info(kWindowListOptionIncludingWindow, number);
    ASSERT_TRUE(only);
    ASSERT_EQ(only->size(), 1u);

    EXPECT_EQ(d.f.displays->active_display_list(8)->size(), 1u);
    const auto main = d.f.displays->main_display_id();
    EXPECT_EQ(d.f.displays->display_bounds(main), (Rect{0, 0, 1280, 720}));
    EXPECT_TRUE(d.f.displays->preflight_screen_capture_access());
    EXPECT_FALSE(d.f.screen_capture->configuration_responds_to(ConfigSelector::SetCaptureDynamicRange));

    // The capture side lists windows by a route of its own; it has to agree with the window list
    // on both the number and the owner.
    const auto content = testing::shareable_content(*d.f.screen_capture);
    ASSERT_TRUE(content);
    // Without this flag the checks in the loop would pass unseen if no window had the number.
    bool found = false;
    for (const auto& sw : content->windows)
        if (sw.window_id == number) {
            found = true;
            ASSERT_TRUE(sw.owning_application);
            EXPECT_EQ(sw.owning_application->process_id, game.pid());
        }
    EXPECT_TRUE(found);
}

TEST(X11Facilities, AWindowStreamCarriesTheCounterInOrderAtItsOwnSizeOrScaled) {
    Desktop d;
    ASSERT_TRUE(d.x.ok());
    TestGame game(game_of("Stream Game", 640, 360));
    const json::Json w = d.wait_window("Stream Game");
    ASSERT_TRUE(w.is_object());
    const ContentFilter filter = d.window_filter(w[kWindowNumber].get<std::uint32_t>());
    // The same filter is streamed twice: at the window's own 640x360, then at half of each side,
    // where the counter must still be readable after scaling.
    for (auto [width, height] : {std::pair<std::size_t, std::size_t>{640, 360}, {320, 180}}) {
        auto run = d.start(filter, width, height);
        ASSERT_TRUE(run.frames->wait([&] { return run.frames->counters.size() >= 30; }));
        EXPECT_EQ(run.frames->width, width);
        EXPECT_EQ(run.frames->height, height);
        const auto seen = read_counters(*run.frames);
        // One picture of the game may be delivered more than once, so 30 deliveries are asked to
        // hold only 10 different counters.
        ASSERT_GE(seen.size(), 10u);
        // Strictly growing, not growing by one: the stream may miss pictures of the game but must
        // not reorder them.
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
        // The completion must bring no error. Waiting for it also ends this stream before the next
        // size is started.
        EXPECT_FALSE(wait_completion([&](CompletionHandler h) { run.stream->stop_capture(std::move(h)); }));
    }
}

TEST(X11Facilities, AnUnchangedWindowGivesIdleFramesAndADisplayStreamReadsTheScreen) {
    // The screen is exactly the game's size, so the display stream further down sees the same
    // picture as the window stream, unscaled.
    Desktop d(640, 360);
    ASSERT_TRUE(d.x.ok());
    TestGame game(game_of("Frozen Game", 640, 360, true));
    const json::Json w = d.wait_window("Frozen Game");
    ASSERT_TRUE(w.is_object());
    auto run = d.start(d.window_filter(w[kWindowNumber].get<std::uint32_t>()), 640, 360);
    ASSERT_TRUE(run.frames->wait([&] { return run.frames->idle >= 8; }));
    EXPECT_LE(run.frames->counters.size(), 3u);  // the first picture, and the game's drawing of it
    const auto seen = read_counters(*run.frames);
    // A frozen game stays at counter 0, and repeated deliveries of it fold into a single entry.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{0}));

    SCDisplay display;
    display.display_id = d.f.displays->main_display_id();
    // Nothing is excluded, so the game's window is part of what the display shows.
    auto screen = d.start(ContentFilter::display_excluding_windows(display, {}), 640, 360);
    ASSERT_TRUE(screen.frames->wait([&] { return !screen.frames->counters.empty(); }));
    EXPECT_EQ(read_counters(*screen.frames), (std::vector<std::uint64_t>{0}));
}

TEST(X11Facilities, TheServerGoingAwayEndsTheStreamWithItsErrorAndTheQueriesAnswerEmpty) {
    Desktop d(640, 360);
    ASSERT_TRUE(d.x.ok());
    TestGame game(game_of("Lost Game", 320, 180));
    const json::Json w = d.wait_window("Lost Game");
    ASSERT_TRUE(w.is_object());
    auto run = d.start(d.window_filter(w[kWindowNumber].get<std::uint32_t>()), 320, 180);
    // A few pictures first, so that the kill hits a stream that is really running.
    ASSERT_TRUE(run.frames->wait([&] { return run.frames->counters.size() >= 5; }));
    d.x.kill();
    // Waits for the call, not for the error, so a stop without an error fails at the next line at
    // once instead of running out the 30 seconds.
    ASSERT_TRUE(run.frames->wait([&] { return run.frames->stopped_called; }));
    ASSERT_TRUE(run.frames->stopped);
    EXPECT_NE(run.frames->stopped->code, 0);
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The stream's end doesn't prove that the queries have noticed the loss too, so they are
    // polled separately.
    while (d.f.displays->preflight_screen_capture_access() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(d.f.displays->preflight_screen_capture_access());
    // The list must still be there, only empty: it is dereferenced without a check.
    EXPECT_EQ(d.f.windows->copy_window_info(kWindowListOptionAll, kNullWindowID)->size(), 0u);
    EXPECT_TRUE(d.f.displays->active_display_list(8)->empty());
    run.stream.reset();  // no hang when the stream ends after its server
}

TEST(X11Facilities, WithoutADisplayNothingCanBeCapturedOrHeard) {
    // The facilities are still made without a display. `missing` holds the reason, and each query
    // below gives its empty or zero answer.
    unsetenv("DISPLAY");
    Facilities f = make_facilities(system_process_table(), system_info(), nullptr);
    EXPECT_EQ(f.missing, "DISPLAY is not set");
    EXPECT_FALSE(f.displays->preflight_screen_capture_access());
    EXPECT_EQ(f.displays->main_display_id(), 0u);
    EXPECT_TRUE(f.windows->copy_window_info(kWindowListOptionAll, kNullWindowID)->empty());
    EXPECT_EQ(f.event_taps->event_tap_create(TAP_LOCATION_SESSION, TAP_PLACEMENT_HEAD, TAP_OPTION_DEFAULT, ~0ull,
                                             [](std::uint32_t, const TapEvent* e) { return e; }),
              0u);
}

// A server that took the connection and does not answer (here a stopped one) counts as
// missing once the bounded wait is over; when it runs again the queries find it.
TEST(X11Facilities, AStoppedServerIsMissingUntilItRunsAgain) {
    PrivateX x(640, 360);
    ASSERT_TRUE(x.ok());
    ASSERT_EQ(::kill(x.pid(), SIGSTOP), 0);
    // A failed assertion returns from the test early, which would leave the server stopped. This
    // is declared after `x`, so it wakes the server before `x` is destroyed. A second SIGCONT to a
    // running process changes nothing.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{x.pid()};
    Facilities f = make_facilities(system_process_table(), system_info(), nullptr);
    EXPECT_EQ(f.missing, "the display " + x.display() + " did not answer in time");
    EXPECT_FALSE(f.displays->preflight_screen_capture_access());
    EXPECT_EQ(f.event_taps->event_tap_create(TAP_LOCATION_SESSION, TAP_PLACEMENT_HEAD, TAP_OPTION_DEFAULT, ~0ull,
                                             [](std::uint32_t, const TapEvent* e) { return e; }),
              0u);
    ASSERT_EQ(::kill(x.pid(), SIGCONT), 0);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!f.displays->preflight_screen_capture_access() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    // The same `f` made while the server was stopped must recover; it isn't made anew.
    ASSERT_TRUE(f.displays->preflight_screen_capture_access());
    EXPECT_EQ(f.displays->active_display_list(8)->size(), 1u);
}

TEST(X11KeyTable, LinuxKeysMapToTheDaemonsKeyCodesAndBack) {
    struct Case {
        std::uint32_t evdev;
        std::uint16_t mac;
    };
    // A, Z, 1, 0, Return, Space, Escape, F1, F8, F12, left Shift, right Command, F13, F20.
    for (const Case c : {Case{30, 0x00}, {44, 0x06}, {2, 0x12}, {11, 0x1D}, {28, 0x24}, {57, 0x31}, {1, 0x35},
                         {59, 0x7A}, {66, 0x64}, {88, 0x6F}, {42, 0x38}, {126, 0x36}, {183, 0x69}, {190, 0x5A}}) {
        // Both directions are checked for each pair, so a code entered in only one of them is
        // caught.
        EXPECT_EQ(mac_key_of_evdev(c.evdev), c.mac) << c.evdev;
        EXPECT_EQ(evdev_of_mac_key(c.mac), c.evdev) << c.mac;
    }
    // Unmapped keys give an empty optional and not 0, because 0x00 is itself a valid code, that of
    // A.
    EXPECT_EQ(mac_key_of_evdev(0), std::nullopt);
    EXPECT_EQ(mac_key_of_evdev(240), std::nullopt);
    // X keycodes are the evdev codes plus 8: F8 is 66, so 74.
    EXPECT_EQ(x_keycode_of_evdev(66), 74u);
}

}  // namespace
}  // namespace vantle::platform::x11
