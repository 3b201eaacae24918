/*
 * Checks the simulated machine from its drawn pictures up to its control socket. Most tests build
 * a `SimMachine`, change its world directly, by scenario or by control request, and then look at
 * the result through the same platform interfaces a capture program would use. Time moves only
 * when a test calls `advance()`, so frame counts and delays can be compared exactly. Stream tests
 * go through `start()`, which feeds a `Collector`; frames are read after `advance()` returns,
 * while an expected stop is waited for, because it arrives on another queue.
 */
#include "platform/sim/world.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/sim_fixture.h"
#include "e2e/harness.h"
#include "platform/sim/control_socket.h"
#include "platform/sim/patterns.h"
#include "util/text.h"

namespace vantle::platform::sim {
namespace {

using namespace std::chrono_literals;
using json::Json;
using vantle::testing::SimMachine;

// ---------------------------------------------------------------------------------
// Pictures

TEST(SimPatterns, CounterReadsBackAtAnySizeAndStride) {
    // `padding` is the number of extra bytes after the pixels of each row. With 1921 pixels and 36
    // bytes of padding the stride is 7684 + 36 = 7720.
    struct Case {
        std::size_t w, h, padding;
        std::uint64_t index;
    };
    // The indexes run from 0 to 16777215, which is 2^24 - 1, and the sizes include an odd one and
    // a small one.
    for (const Case& c : {Case{1920, 1080, 0, 0}, Case{1920, 1080, 0, 16777215}, Case{64, 48, 0, 12345},
                          Case{1921, 1081, 36, 77}, Case{3024, 1964, 0, 1u << 20}}) {
        const std::size_t stride = c.w * 4 + c.padding;
        // Filled with a known byte, so that a write past the end of a row's pixels shows up in the
        // padding.
        std::vector<std::uint8_t> px(stride * c.h, 0xAB);
        render_frame(Pattern{}, c.index, c.w, c.h, stride, false, px.data());
        EXPECT_EQ(decode_counter(px.data(), c.w, c.h, stride), c.index) << c.w << "x" << c.h;
        // The padding is left alone.
        if (c.padding) {
            EXPECT_EQ(px[c.w * 4], 0xAB);
        }
    }
}

TEST(SimPatterns, CounterSurvivesHalvingAndOtherPicturesDoNotRead) {
    const std::size_t w = 1920, h = 1080;
    std::vector<std::uint8_t> px(w * h * 4);
    render_frame(Pattern{}, 4242, w, h, w * 4, false, px.data());
    std::vector<std::uint8_t> half((w / 2) * (h / 2) * 4);
    // Halves the picture by keeping every second pixel of every second row, without averaging:
    // pixel (1, 0) of the small picture is pixel (2, 0) of the large one.
    for (std::size_t y = 0; y < h / 2; ++y)
        for (std::size_t x = 0; x < w / 2; ++x)
            std::memcpy(&half[(y * (w / 2) + x) * 4], &px[(2 * y * w + 2 * x) * 4], 4);
    // The small picture has w / 2 pixels of 4 bytes in a row, so its stride is w * 2.
    EXPECT_EQ(decode_counter(half.data(), w / 2, h / 2, w * 2), 4242u);

    Pattern grey;
    grey.kind = Pattern::Kind::Solid;
    grey.bgr = {128, 128, 128};
    render_frame(grey, 1, w, h, w * 4, false, px.data());
    // A picture without a counter must read as nothing; a made-up number would pass for a real
    // frame.
    EXPECT_EQ(decode_counter(px.data(), w, h, w * 4), std::nullopt);

    Pattern frozen;
    frozen.kind = Pattern::Kind::Frozen;
    // The frozen index wins over the one passed in: asked for frames 100 and 200, both pictures
    // show 9.
    frozen.frozen_at = 9;
    std::vector<std::uint8_t> a(w * h * 4), b(w * h * 4);
    render_frame(frozen, 100, w, h, w * 4, false, a.data());
    render_frame(frozen, 200, w, h, w * 4, false, b.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(decode_counter(a.data(), w, h, w * 4), 9u);
}

TEST(SimPatterns, FloatToHalf) {
    // A half float has a sign bit, five exponent bits with a bias of 15 and ten fraction bits. 1.0
    // has exponent 0, stored as 15, and 15 << 10 is 0x3C00.
    EXPECT_EQ(float_to_half(1.0f), 0x3C00);
    EXPECT_EQ(float_to_half(0.5f), 0x3800);
    EXPECT_EQ(float_to_half(-2.0f), 0xC000);
    // 65504 is the largest finite half; the next line's 1e6 is beyond it and becomes infinity
    // instead of wrapping round.
    EXPECT_EQ(float_to_half(65504.0f), 0x7BFF);
    EXPECT_EQ(float_to_half(1e6f), 0x7C00);
    // About 2^-24, the smallest half above zero, which must not be flushed to zero.
    EXPECT_EQ(float_to_half(5.9604645e-8f), 0x0001);
    // NaN and infinity both have all exponent bits set. Only a fraction other than zero tells them
    // apart, so both parts are checked.
    EXPECT_EQ(float_to_half(std::nanf("")) & 0x7C00, 0x7C00);
    EXPECT_NE(float_to_half(std::nanf("")) & 0x03FF, 0);
}

TEST(SimPatterns, PatternJson) {
    for (const char* text : {R"("counter")", R"("black")", R"("near-black")", R"("noise")", R"("hdr")",
                             R"({"solid":[1,2,3]})", R"({"frozen":5})"}) {
        auto v = json::parse_json(text);
        ASSERT_TRUE(v.ok());
        auto p = pattern_from_json(*v);
        ASSERT_TRUE(p.ok()) << text;
        // Writing the pattern back must give the JSON it was read from, so the two functions have
        // to change together.
        EXPECT_EQ(pattern_to_json(*p), *v);
    }
    EXPECT_FALSE(pattern_from_json(Json("plaid")).ok());
    // A solid colour needs three components.
    EXPECT_FALSE(pattern_from_json(Json{{"solid", {1, 2}}}).ok());
}

// ---------------------------------------------------------------------------------
// Windows

std::vector<std::uint32_t> numbers(const std::optional<std::vector<Json>>& list) {
    // `list` must hold a value, since it is opened without a check; the test of a failing list
    // compares the optional itself. The order of the list is kept, so callers check order as well
    // as membership.
    std::vector<std::uint32_t> out;
    for (const auto& d : *list) out.push_back(d.at(kWindowNumber).get<std::uint32_t>());
    return out;
}

TEST(SimWindows, ProcessBoundWindowsFollowTheirProcess) {
    SimMachine m;
    WindowSpec game;
    game.owner_process = "fakegame";
    game.title = "Fake Game";
    EXPECT_EQ(m.world->add_window(game), 0u);  // not running yet
    WindowSpec dock;
    dock.fixed_pid = 50;
    dock.owner_name = "Dock";
    dock.number = 7;
    m.world->add_window(dock);
    auto& ws = *m.platform->windows;
    EXPECT_EQ(numbers(ws.copy_window_info(0, 0)), std::vector<std::uint32_t>{7});

    m.procs->add(4321, 1, "fakegame");
    auto list = ws.copy_window_info(0, 0);
    // The game is listed before the dock although its process came later, because its window was
    // added first.
    ASSERT_EQ(list->size(), 2u);
    const Json& g = (*list)[0];
    EXPECT_EQ(g[kWindowOwnerPID], 4321);
    EXPECT_EQ(g[kWindowOwnerName], "fakegame");
    EXPECT_EQ(g[kWindowName], "Fake Game");
    // The spec gave no bounds, so these are the defaults.
    EXPECT_EQ(g[kWindowBounds], (Json{{"X", 0.0}, {"Y", 0.0}, {"Width", 1280.0}, {"Height", 720.0}}));
    // Kept by value, since the window is about to go away with its process.
    const auto first_number = g[kWindowNumber].get<std::uint32_t>();

    m.procs->remove(4321);
    EXPECT_EQ(numbers(ws.copy_window_info(0, 0)), std::vector<std::uint32_t>{7});
    // A new process of that name gets a window with a new number.
    m.procs->add(5555, 1, "fakegame");
    auto again = ws.copy_window_info(0, 0);
    // The window spec outlives the process, so a new process with the same name brings the window
    // back without another `add_window()`.
    EXPECT_NE((*again)[0][kWindowNumber].get<std::uint32_t>(), first_number);
    EXPECT_EQ((*again)[0][kWindowOwnerPID], 5555);
}

TEST(SimWindows, ListOptionsAndFaults) {
    SimMachine m;
    auto add = [&](std::uint32_t number, bool onscreen, bool desktop) {
        WindowSpec w;
        w.fixed_pid = 10;
        w.number = number;
        w.onscreen = onscreen;
        w.desktop = desktop;
        m.world->add_window(w);
    };
    add(1, true, false);
    add(2, false, false);
    add(3, true, true);
    WindowSpec raw;
    // A raw entry is listed as it stands, even with an owner pid of the wrong type, so that
    // readers can be tested against malformed lists.
    raw.raw = Json{{kWindowNumber, 4}, {kWindowOwnerPID, "not a number"}};
    m.world->add_window(raw);
    auto& ws = *m.platform->windows;
    EXPECT_EQ(numbers(ws.copy_window_info(0, 0)), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(numbers(ws.copy_window_info(kWindowListOptionOnScreenOnly, 0)), (std::vector<std::uint32_t>{1, 3, 4}));
    // 17 leaves out both the window that is off screen and the desktop one, so 2 and 3 are gone.
    EXPECT_EQ(numbers(ws.copy_window_info(17, 0)), (std::vector<std::uint32_t>{1, 4}));
    // Asking for one window by number finds it even when it is off screen. An unknown number gives
    // an empty list, not a failure.
    EXPECT_EQ(numbers(ws.copy_window_info(kWindowListOptionIncludingWindow, 2)), std::vector<std::uint32_t>{2});
    EXPECT_EQ(numbers(ws.copy_window_info(kWindowListOptionIncludingWindow, 4)), std::vector<std::uint32_t>{4});
    EXPECT_TRUE(ws.copy_window_info(kWindowListOptionIncludingWindow, 99)->empty());
    EXPECT_TRUE(m.world->close_window(1));
    // The second close finds nothing left to close and says so.
    EXPECT_FALSE(m.world->close_window(1));
    EXPECT_EQ(numbers(ws.copy_window_info(17, 0)), std::vector<std::uint32_t>{4});
    Faults f;
    f.window_list_fails = true;
    m.world->set_faults(f);
    // A failed list is no value at all, unlike the empty list above.
    EXPECT_EQ(ws.copy_window_info(0, 0), std::nullopt);
}

// ---------------------------------------------------------------------------------
// Scenario and control requests

TEST(SimScenario, LoadsEveryPartAndRefusesBadOnesWhole) {
    SimMachine m(true, false);
    auto scenario = json::parse_json(R"({
        "displays": [{"id": 1, "bounds": [0, 0, 1512, 982], "scale": 2, "main": true, "builtin": true,
                      "headroom": 2.5},
                     {"id": 2, "bounds": [-1920, 0, 1920, 1080]}],
        "windows": [{"owner": "$parent", "title": "Vantle", "bounds": [10, 10, 800, 600]},
                    {"pid": 77, "owner_name": "Dock", "bounds": [0, 900, 1512, 82], "layer": 20}],
        "applications": [{"pid": "$parent", "bundle": "app.vantle.desktop"}],
        "pattern": "near-black",
        "modifiers": {"rate": 120, "stall": {"every": 10, "ms": 250}, "format": "420v"},
        "faults": {"shareable_content": {"delay_ms": 9000}, "start": {"error": -3802, "hdr_only": true}},
        "permissions": {"screen": true},
        "microphones": [{"name": "Sim Mic"}]
    })");
    ASSERT_TRUE(scenario.ok());
    ASSERT_TRUE(m.world->load_scenario(*scenario).ok());
    auto& d = *m.platform->displays;
    EXPECT_EQ(d.active_display_list(16), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(d.main_display_id(), 1u);
    // The mode size is the bounds times the scale: 1512 x 2 = 3024 and 982 x 2 = 1964.
    EXPECT_EQ(d.display_mode_pixel_size(1), (PixelSize{3024, 1964}));
    EXPECT_TRUE(d.display_is_builtin(1));
    EXPECT_EQ(d.display_bounds(2).x, -1920);
    auto screens = d.screens();
    ASSERT_TRUE(screens);
    EXPECT_EQ((*screens)[0].maximum_extended_dynamic_range, 2.5);
    auto list = m.platform->windows->copy_window_info(0, 0);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0][kWindowOwnerPID], 999);  // the parent of the fake program
    EXPECT_EQ((*list)[1][kWindowLayer], 20);
    auto f = m.world->faults();
    // `delay_ms` alone is enough to turn the answer into a delayed one.
    EXPECT_EQ(f.shareable_content.mode, Answer::Mode::After);
    EXPECT_EQ(f.shareable_content.after, 9000ms);
    ASSERT_TRUE(f.start.error);
    EXPECT_EQ(f.start.error->code, -3802);
    // `hdr_only` sits beside the error code in the JSON but is stored in a field of its own.
    EXPECT_TRUE(f.start_error_hdr_only);

    struct Bad {
        const char* text;
        const char* error;
    };
    // Messages name the path to the bad value, counting from zero. In the first three cases the
    // first entry is fine and the second is not, which would expose a loader that applies entries
    // as it reads them.
    for (const Bad& b : {Bad{R"({"displays": [{"id": 3}, {"id": 3}]})", "displays[1]: the id 3 is used twice"},
                         Bad{R"({"windows": [{"title": "a"}, {"bounds": [1, 2]}]})",
                             "windows[1]: window.bounds: expected [x, y, width, height]"},
                         Bad{R"({"windows": [{"titel": "a"}]})", "windows[0]: window: unknown key `titel`"},
                         Bad{R"({"pattern": "plaid"})", "pattern: unknown pattern `plaid`"},
                         Bad{R"({"faults": {"start": {"never": 1}}})", "faults.start.never: expected true or false"},
                         Bad{R"([])", "a scenario is a JSON object"}}) {
        auto v = json::parse_json(b.text);
        ASSERT_TRUE(v.ok());
        auto r = m.world->load_scenario(*v);
        ASSERT_FALSE(r.ok()) << b.text;
        EXPECT_EQ(r.error(), b.error);
    }
    // Nothing of the refused scenarios was applied.
    EXPECT_EQ(d.active_display_list(16), (std::vector<std::uint32_t>{1, 2}));
    // Still the two windows of the good scenario, neither cleared nor added to.
    EXPECT_EQ(m.platform->windows->copy_window_info(0, 0)->size(), 2u);
}

TEST(SimControl, OperationsAnswerOkOrError) {
    SimMachine m;
    WindowSpec editor;
    editor.fixed_pid = 5;
    editor.title = "Editor";
    editor.number = 300;
    m.world->add_window(editor);
    // Whole answers are compared here, so an extra key in a plain success would fail the test.
    EXPECT_EQ(m.world->control({{"op", "window.resize"}, {"title", "Editor"}, {"width", 900}, {"height", 500}}),
              (Json{{"ok", true}}));
    auto list = m.platform->windows->copy_window_info(0, 0);
    EXPECT_EQ((*list)[0][kWindowBounds]["Width"], 900.0);
    EXPECT_EQ(m.world->control({{"op", "window.close"}, {"number", 300}}), (Json{{"ok", true}}));
    EXPECT_EQ(m.world->control({{"op", "window.close"}, {"number", 300}}),
              (Json{{"ok", false}, {"error", "no window 300"}}));
    EXPECT_EQ(m.world->control({{"op", "display.remove"}, {"id", 1}})["ok"], true);
    EXPECT_TRUE(m.platform->displays->active_display_list(16)->empty());
    EXPECT_EQ(m.world->control({{"op", "pattern.set"}, {"pattern", "noise"}})["ok"], true);
    EXPECT_EQ(m.world->control({{"op", "perm.set"}, {"screen", false}})["ok"], true);
    EXPECT_FALSE(m.platform->displays->preflight_screen_capture_access());
    EXPECT_EQ(m.world->control({{"op", "bogus"}}), (Json{{"ok", false}, {"error", "unknown op `bogus`"}}));
    EXPECT_EQ(m.world->control(Json::array()),
              (Json{{"ok", false}, {"error", "a request is an object with an `op` text"}}));
    // An added op returns only its own keys; `control()` adds `ok` to them, or turns the error
    // into `ok` false with the text under `error`.
    m.world->add_control_op("camera.unplug", [](const Json& req) -> Result<Json> {
        if (!req.contains("id")) return Err("needs `id`");
        return Json{{"unplugged", req["id"]}};
    });
    EXPECT_EQ(m.world->control({{"op", "camera.unplug"}, {"id", "c1"}}), (Json{{"ok", true}, {"unplugged", "c1"}}));
    EXPECT_EQ(m.world->control({{"op", "camera.unplug"}})["error"], "needs `id`");
    auto stats = m.world->control({{"op", "stats"}});
    EXPECT_EQ(stats["ok"], true);
    EXPECT_TRUE(stats["calls"].is_array());
    EXPECT_TRUE(stats["draw_cpu_ms"].is_number_unsigned());
    EXPECT_EQ(stats["draw_bytes"], 0u);  // no stream draws
    const auto wall = m.world->clock()->wall_now();
    EXPECT_EQ(m.world->control({{"op", "clock.wall_jump"}, {"ms", 3600000}})["ok"], true);
    // Exact equality works because wall time stands still between the two readings apart from the
    // jump: 3600000 ms is one hour.
    EXPECT_EQ(m.world->clock()->wall_now() - wall, std::chrono::hours(1));
}

// ---------------------------------------------------------------------------------
// Answers and frames on manual time

TEST(SimTime, DelayedAnswersComeAtTheirTimeOnAnotherThread) {
    SimMachine m;
    Faults f;
    f.shareable_content.mode = Answer::Mode::After;
    f.shareable_content.after = 500ms;
    m.world->set_faults(f);
    // The answer comes on another thread. `on` is written before this flag is set and read after
    // the flag is seen, so it needs no lock of its own.
    std::atomic<bool> answered{false};
    std::thread::id on;
    m.platform->screen_capture->get_shareable_content(
        [&](std::shared_ptr<const ShareableContent> c, const ErrorRef& e) {
            EXPECT_TRUE(c);
            EXPECT_FALSE(e);
            on = std::this_thread::get_id();
            answered = true;
        });
    // One millisecond short of the 500 ms delay nothing may arrive; the next millisecond reaches
    // it, and the answer is in by the time `advance()` returns.
    m.world->advance(499ms);
    EXPECT_FALSE(answered);
    m.world->advance(1ms);
    EXPECT_TRUE(answered);
    EXPECT_NE(on, std::this_thread::get_id());
}

// Records what a stream delivers. Callbacks come from other threads, so they take `mu`. Each
// sample adds one entry to `pts_ns`, `formats` and `counters`, which keeps an index pointing at
// the same frame in all three.
struct Collector final : StreamOutput {
    std::mutex mu;
    std::vector<std::int64_t> pts_ns;
    std::vector<std::optional<std::uint64_t>> counters;
    std::vector<std::uint32_t> formats;
    std::vector<ErrorRef> stops;
    void stream_did_output_sample_buffer(const SampleBuffer& s, std::int64_t) override {
        std::lock_guard lk(mu);
        pts_ns.push_back(s.presentation_time_stamp().value);
        auto* img = s.image_buffer();
        formats.push_back(img->pixel_format());
        // Stays empty when the frame is not BGRA or cannot be locked, but is still pushed, so that
        // the vectors keep the same length.
        std::optional<std::uint64_t> c;
        if (img->pixel_format() == kPixelFormat32BGRA && img->lock_base_address_read_only()) {
            // The base address is only used between the lock and the unlock.
            c = decode_counter(img->base_address(), img->width(), img->height(), img->bytes_per_row());
            img->unlock_base_address();
        }
        counters.push_back(c);
    }
    void stream_did_stop_with_error(const ErrorRef& e) override {
        {
            std::lock_guard lk(mu);
            stops.push_back(e);
        }
        // Notified after the lock is released, so the woken waiter can take the mutex at once.
        stopped.notify_all();
    }
    // The stops so far once there is at least one, or none after a generous deadline
    // (a stop comes on the system queue, which a busy machine may run late).
    std::vector<ErrorRef> wait_for_stop() {
        std::unique_lock lk(mu);
        // The condition is checked before waiting, so a stop that arrived earlier is not missed.
        stopped.wait_for(lk, std::chrono::seconds(30), [&] { return !stops.empty(); });
        return stops;
    }
    std::condition_variable stopped;
};

// Starts a 640x360 stream of display 1, with `out` as both the stream's delegate and its screen
// output. The caller must hold on to the returned stream, since letting go of it ends the frames.
std::shared_ptr<Stream> start(SimMachine& m, const std::shared_ptr<Collector>& out, std::int32_t max_rate) {
    auto& sck = *m.platform->screen_capture;
    StreamConfiguration c;
    c.width = 640;
    c.height = 360;
    // The shortest time between frames is 1/max_rate seconds, so this sets an upper limit and not
    // the rate itself.
    c.minimum_frame_interval = cm_time_make(1, max_rate);
    SCDisplay d;
    d.display_id = 1;
    auto stream = sck.make_stream(ContentFilter::display_excluding_windows(d, {}), c, out);
    EXPECT_FALSE(stream->add_stream_output(out, kSCStreamOutputTypeScreen, sck.make_serial_queue("t.capture", false)));
    std::atomic<bool> started{false};
    stream->start_capture([&](const ErrorRef& e) {
        EXPECT_FALSE(e);
        started = true;
    });
    // Lets the start answer arrive without moving time. It must come before this function returns,
    // because the callback writes to the local `started`.
    m.world->advance(0ms);
    EXPECT_TRUE(started);
    return stream;
}

TEST(SimTime, FramesFollowRateStallsAndBursts) {
    SimMachine m;
    Modifiers mods;
    mods.rate_hz = 120;
    m.world->set_modifiers(mods);
    auto out = std::make_shared<Collector>();
    auto stream = start(m, out, 240);
    m.world->advance(1s);
    // The picture changes 120 times a second and the cap is 240, so the picture's own rate
    // decides.
    ASSERT_EQ(out->pts_ns.size(), 120u);
    // Counters run from 0 without a gap, so no frame was skipped or repeated.
    for (std::size_t i = 0; i < out->counters.size(); ++i) EXPECT_EQ(out->counters[i], i);
    // A 120th of a second is 8333333.33 ns, so one nanosecond is allowed for rounding.
    EXPECT_NEAR(static_cast<double>(out->pts_ns[1] - out->pts_ns[0]), 1e9 / 120, 1);
    // The machine's own drawing memory: one 640x360 BGRA picture per drawing stream.
    constexpr std::uint64_t kPicture = 640 * 360 * 4;
    EXPECT_EQ(m.world->draw_bytes(), kPicture);

    // The configuration caps the rate.
    auto slow = std::make_shared<Collector>();
    auto s2 = start(m, slow, 30);
    stream.reset();
    m.world->advance(1s);
    // The picture still changes at 120 Hz, but the cap of 30 lets only 30 frames through.
    EXPECT_EQ(slow->pts_ns.size(), 30u);
    EXPECT_EQ(m.world->draw_bytes(), kPicture);  // the first stream's went with it

    mods.rate_hz = 100;
    mods.stall_every = 5;
    mods.stall_ms = 500;
    mods.burst_every = 0;
    m.world->set_modifiers(mods);
    auto stalled = std::make_shared<Collector>();
    s2.reset();
    auto s3 = start(m, stalled, 240);
    m.world->advance(1s);
    // 10 ms apart, and after every fifth frame a 500 ms pause.
    ASSERT_GE(stalled->pts_ns.size(), 6u);
    // The usual 10 ms step plus the 500 ms stall, in nanoseconds.
    EXPECT_NEAR(static_cast<double>(stalled->pts_ns[5] - stalled->pts_ns[4]), 510e6, 1);
    // Five frames take about 50 ms, the stall follows, and the next five are done by about 600 ms.
    // Another stall then puts the eleventh past the end of the second.
    EXPECT_EQ(stalled->pts_ns.size(), 10u);
    s3->stop_capture([](const ErrorRef&) {});
    const auto n = stalled->pts_ns.size();
    m.world->advance(1s);
    // Stopping is enough to end the frames, even though the stream object still exists.
    EXPECT_EQ(stalled->pts_ns.size(), n);
    s3.reset();
    // Drawing memory is checked once the last stream is gone, so a leaked picture would show here.
    EXPECT_EQ(m.world->draw_bytes(), 0u);
}

TEST(SimTime, LosingTheTargetStopsFramesOrTheStream) {
    SimMachine m;
    auto out = std::make_shared<Collector>();
    auto stream = start(m, out, 120);
    m.world->advance(100ms);
    const auto before = out->pts_ns.size();
    EXPECT_GT(before, 0u);
    ASSERT_TRUE(m.world->remove_display(1));
    m.world->advance(1s);
    EXPECT_EQ(out->pts_ns.size(), before);
    // Without `stop_on_loss` the stream just goes quiet: no more frames and no error either.
    EXPECT_TRUE(out->stops.empty());

    SimMachine m2;
    Faults f;
    f.stop_on_loss = true;
    m2.world->set_faults(f);
    auto out2 = std::make_shared<Collector>();
    auto stream2 = start(m2, out2, 120);
    m2.world->remove_display(1);
    m2.world->advance(100ms);
    // Waits on real time, because `advance()` does not guarantee that the stop has been delivered.
    const auto stops2 = out2->wait_for_stop();
    ASSERT_EQ(stops2.size(), 1u);
    EXPECT_EQ(stops2[0]->code, kSCStreamErrorNoCaptureSource);

    // Revoking the permission stops running streams with the refusal.
    SimMachine m3;
    auto out3 = std::make_shared<Collector>();
    auto stream3 = start(m3, out3, 120);
    m3.world->set_screen_permission(false);
    // No `advance()` is needed here; taking the permission away is enough to send the stop.
    const auto stops3 = out3->wait_for_stop();
    ASSERT_EQ(stops3.size(), 1u);
    EXPECT_EQ(stops3[0]->code, kSCStreamErrorUserDeclined);
}

// ---------------------------------------------------------------------------------
// The control socket

std::string roundtrip(const std::string& path, const std::string& lines, std::size_t answers) {
    // Sends `lines` in one write and reads until `answers` newlines have come or the other side
    // closes. The read has no time limit, so `answers` must not be larger than the number of
    // replies the requests produce.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is left out of the copy, so the path always ends in a
    // zero; a longer path would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    (void)!::write(fd, lines.data(), lines.size());
    std::string got;
    char buf[4096];
    while (static_cast<std::size_t>(std::count(got.begin(), got.end(), '\n')) < answers) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // The end of the connection or a read error returns what has come so far, and the caller's
        // checks then show what is absent.
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

TEST(SimControlSocket, ServesLineRequestsFromAPrivateSocket) {
    vantle::testing::TempDir dir;
    const auto path = dir.path() / "sim.sock";
    vantle::testing::write_file(path, "not a socket");
    SimMachine m;
    // An ordinary file at the path is refused, not overwritten, so it has to be removed before the
    // next try.
    EXPECT_FALSE(ControlSocket::open(path, m.world).ok());
    std::filesystem::remove(path);

    auto sock = ControlSocket::open(path, m.world);
    ASSERT_TRUE(sock.ok()) << sock.error();
    struct stat st {};
    // `lstat` looks at the path itself and would not follow a link to a socket elsewhere.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Only the owner may read or write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The broken line is in the middle on purpose: it must get an error answer of its own, and the
    // request after it must still be served on the same connection.
    const std::string got = roundtrip(path.string(),
                                      "{\"op\":\"pattern.set\",\"pattern\":\"black\"}\n"
                                      "not json\n"
                                      "{\"op\":\"display.remove\",\"id\":9}\n",
                                      3);
    auto lines = text::split(got, '\n');
    // At least three, because the newline after the last answer can leave an empty piece at the
    // end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"ok":true})");
    EXPECT_NE(lines[1].find(R"("ok":false)"), std::string::npos);
    // Compared as text, so the order of the keys matters: `error` comes before `ok`.
    EXPECT_EQ(lines[2], R"({"error":"no display 9","ok":false})");

    // A stale socket of an earlier run is replaced.
    sock->reset();
    auto again = ControlSocket::open(path, m.world);
    ASSERT_TRUE(again.ok());
    // The figures in a stats answer vary, so only the opening brace is checked, which is enough to
    // show that the reopened socket serves requests.
    EXPECT_EQ(roundtrip(path.string(), "{\"op\":\"stats\"}\n", 1).substr(0, 1), "{");
    again->reset();
    // Closing the server also removes its file from the directory.
    EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace vantle::platform::sim
