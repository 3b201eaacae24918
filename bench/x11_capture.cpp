// The desktop machine's capture on a private Xvfb: a 1920x1080 window captured frame by
// frame through the X11 stream (Composite pixmap, MIT-SHM, DAMAGE, the pooled frames and
// the output queue) against a bare MIT-SHM read of the same window, each after the same
// small change to the window; a 1920x1080 display that leaves one window out against
// its plain stream; an idle desktop streamed at 60 fps; and the display leaving a window
// out while a window nothing of which shows draws.
//
// The figures are processor time per frame, this process and the X server together
// (`bare_ms_per_frame`, `stream_ms_per_frame`; the server's share `…server_ms_per_frame`),
// so the stream's pacing does not count; `ratio` is the cost of the stream over the bare
// read (goal: at most 1.3). The two take turns in blocks of frames, and both read at the
// stream's rate (240 fps), so both find the machine's load, the caches and the server in
// the same state (back to back with warm caches the bare read costs about half). The idle
// case reports this process's share of one core (`cpu_percent`, goal: under 1).
//
//   build/bench/bench/bench_x11_capture   (3 runs, medians, beside /proc/loadavg)
//
// Leaving one 800x600 window out of the 1920x1080 display (release build, 5 runs, load
// average 0.4-9.7): with the picture kept on the server and made again only where it
// changed, ratio 1.03-1.24 with the counter window alone beneath it and 1.04-1.24 with
// a third window in its rows. Reading the left-out window's rows from the window
// spanning them and the third window apart, as before, gave 1.14-1.48 and 1.24-1.29 in
// the same program (3 runs); painting the hole again over the root's whole picture (where
// the server cannot keep the picture and no window spans those rows) gave 1.55.
//
// Making sure a left-out window that moved or was mapped while a frame was read is not in
// it reads the events already queued after each frame (another request only where one
// went): release build, one run each in turn, load average 14-17: ratio 1.26 with the
// counter window alone beneath it and 1.29 with a third window, against 1.26 and 1.36
// before; the window stream 1.17 against 1.18; idle 0.27% of a core both.
//
// A display leaving one window out over a still desktop, behind which a covered window
// draws 60 times a second (release build, 2 runs each, load average 9-12): 0 frames a
// second delivered, 0.63-0.64% of a core for this process, of which the drawing loop
// itself takes 0.56% (the benchmark's CPU column); before, when every listed window
// reported its drawing, 60 full frames a second were made, read and delivered, 2.3-2.7%.
// The plain idle stream stays at 0.06-0.08%; the left-out display's ratio 1.01 and 1.06
// (before 1.04 and 1.00, one run each).
//
// A desktop of eight windows of other programs (one shaped) with one window left out,
// each window painted only inside its shape and no frame held for a window's drawing
// (release build, one run each on the shared machine, load average 22-57): left out 1.62
// ms a frame against the plain stream's 1.31, ratio 1.18; the code before, in the same
// program, 1.67 against 1.13, ratio 1.49. The left-out display behind which a window
// draws: 1.11-1.69% of a core against 1.16-1.58% before (0 frames a second both); idle
// 0.14-0.16% against 0.23-0.26%.
//
// Release build, medians of 3 on the shared 8-core machine (load average 11-12): stream
// 0.98 ms a frame against the bare read's 0.78, ratio 1.17 (1.16-1.30); idle 0.11% of a
// core. Before the capture thread slept on its connection and kept the pointer it read
// (same program, load 14-18): ratio 1.31, idle 0.47% (0.35-0.97).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11.h"
#include "platform/sim/patterns.h"

extern char** environ;

namespace {

using namespace vantle;
using namespace std::chrono_literals;

constexpr int kW = 1920, kH = 1080;
constexpr int kRate = 240;  // the stream's fastest, and the bare read's pace
// Frames per timed block; the bare read and the stream take turns, block by block, so
// both see the same load on the machine.
constexpr int kBlock = 100, kRounds = 6;
// The display with a window left out against the plain display: more rounds, and the
// median of each round's ratio, so a burst of the machine's other work in one block
// does not decide the figure.
constexpr int kLeftOutRounds = 15, kLeftOutBlock = 200;

// A private Xvfb for the whole run, with one window of the counter picture.
struct Screen {
    pid_t xvfb = -1;
    xcb_connection_t* c = nullptr;
    xcb_window_t win = 0;
    xcb_gcontext_t gc = 0;
    std::uint32_t colour = 0;

    Screen() {
        int fds[2];
        if (pipe(fds) != 0) return;
        const std::string fd = std::to_string(fds[1]);
        const std::string size = std::to_string(kW) + "x" + std::to_string(kH) + "x24";
        std::vector<const char*> argv{"Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                                      size.c_str(), nullptr};
        if (posix_spawnp(&xvfb, "Xvfb", nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) return;
        close(fds[1]);
        std::string number;
        char ch = 0;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 30'000) > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        close(fds[0]);
        if (number.empty()) return;
        setenv("DISPLAY", (":" + number).c_str(), 1);
        c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        win = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, kW, kH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          s->root_visual, 0, nullptr);
        xcb_map_window(c, win);
        gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, win, 0, nullptr);
        std::vector<std::uint8_t> px(std::size_t(kW) * kH * 4);
        platform::sim::render_frame(platform::sim::Pattern{}, 7, kW, kH, std::size_t(kW) * 4, false, px.data());
        for (int y = 0; y < kH; y += 40)
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, kW, 40, 0, static_cast<std::int16_t>(y), 0,
                          s->root_depth, kW * 40 * 4, px.data() + std::size_t(y) * kW * 4);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    ~Screen() {
        if (c) xcb_disconnect(c);
        if (xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
        }
    }
    bool ok() const { return c && !xcb_connection_has_error(c); }

    // A small change, as a game's next frame would make somewhere.
    void change() {
        colour ^= 0xFFFFFF;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
        const xcb_rectangle_t r{100, 300, 64, 64};
        xcb_poly_fill_rectangle(c, win, gc, 1, &r);
        xcb_flush(c);
    }

    static std::uint64_t own_cpu_ns() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
    }
    // The server's time on a processor in nanoseconds (the scheduler's own count: the
    // clock ticks of /proc/<pid>/stat are 10 ms, a tenth of a block).
    std::uint64_t server_cpu_ns() const {
        std::ifstream f("/proc/" + std::to_string(xvfb) + "/schedstat");
        std::uint64_t on_cpu = 0;
        f >> on_cpu;
        return on_cpu;
    }
};

Screen& screen() {
    static Screen s;
    return s;
}

// Processor time of this process and of the X server over a block of frames.
struct Cost {
    std::uint64_t own = 0, server = 0;
    int frames = 0;
    double ms_per_frame() const { return double(own + server) / 1e6 / frames; }
    double server_ms_per_frame() const { return double(server) / 1e6 / frames; }
    void add(const Cost& o) {
        own += o.own;
        server += o.server;
        frames += o.frames;
    }
};

template <class Frame>
void timed_block(Screen& s, Cost& cost, Frame frame, int frames = kBlock) {
    const auto own0 = Screen::own_cpu_ns(), server0 = s.server_cpu_ns();
    for (int i = 0; i < frames; ++i) frame();
    cost.own += Screen::own_cpu_ns() - own0;
    cost.server += s.server_cpu_ns() - server0;
    cost.frames += frames;
}

// Counts the frames a stream delivers.
class Counter final : public platform::StreamOutput {
public:
    void stream_did_output_sample_buffer(const platform::SampleBuffer& sample, std::int64_t) override {
        platform::PixelBuffer* px = sample.image_buffer();
        if (!px || !px->lock_base_address_read_only()) return;
        benchmark::DoNotOptimize(px->base_address()[0]);
        px->unlock_base_address();
        std::lock_guard lk(mu);
        ++frames;
        cv.notify_all();
    }
    void stream_did_stop_with_error(const platform::ErrorRef&) override {}
    // The frames delivered so far.
    std::uint64_t count() {
        std::lock_guard lk(mu);
        return frames;
    }
    // Waits (at most ten seconds) for a frame after the first `seen`.
    void wait_after(std::uint64_t seen) {
        std::unique_lock lk(mu);
        cv.wait_for(lk, 10s, [&] { return frames > seen; });
    }
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t frames = 0;
};

std::shared_ptr<platform::Stream> start(platform::x11::Facilities& f, const platform::ContentFilter& filter,
                                        std::int32_t rate, std::shared_ptr<Counter> out) {
    platform::StreamConfiguration config;
    config.width = kW;
    config.height = kH;
    config.minimum_frame_interval = platform::cm_time_make(1, rate);
    auto stream = f.screen_capture->make_stream(filter, config, out);
    stream->add_stream_output(out, platform::kSCStreamOutputTypeScreen,
                              f.screen_capture->make_serial_queue("bench.frames", true));
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    stream->start_capture([&](const platform::ErrorRef&) {
        std::lock_guard lk(mu);
        started = true;
        cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return started; });
    return stream;
}

void stop(platform::Stream& stream) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    stream.stop_capture([&](const platform::ErrorRef&) {
        std::lock_guard lk(mu);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait_for(lk, 30s, [&] { return done; });
}

// The window to leave out: 800x600 at 400,200, red, mapped, named as made by `pid` (a
// process that is not this one).
xcb_window_t map_left_out_window(xcb_connection_t* c, const xcb_screen_t* root, std::uint32_t pid) {
    const xcb_window_t ui = xcb_generate_id(c);
    const std::uint32_t red = 0xff0000;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, ui, root->root, 400, 200, 800, 600, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      root->root_visual, XCB_CW_BACK_PIXEL, &red);
    const char* pid_name = "_NET_WM_PID";
    auto* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(pid_name)), pid_name), nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, ui, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    std::free(atom);
    xcb_map_window(c, ui);
    return ui;
}

void BM_StreamOverBareRead1080pWindow(benchmark::State& state) {
    Screen& s = screen();
    if (!s.ok()) return state.SkipWithError("no Xvfb");
    const std::size_t bytes = std::size_t(kW) * kH * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* mem = shmat(id, nullptr, 0);
    const xcb_shm_seg_t seg = xcb_generate_id(s.c);
    xcb_shm_attach(s.c, seg, static_cast<std::uint32_t>(id), 0);
    shmctl(id, IPC_RMID, nullptr);
    auto f = platform::x11::make_facilities(platform::system_process_table(), platform::system_info(), nullptr);
    platform::SCWindow w;
    w.window_id = s.win;
    auto out = std::make_shared<Counter>();
    auto stream = start(f, platform::ContentFilter::desktop_independent_window(w), kRate, out);
    out->wait_after(0);
    stop(*stream);
    for (auto _ : state) {
        Cost bare, streamed;
        for (int round = 0; round < kRounds; ++round) {
            // The bare read, at the stream's pace, with the stream stopped.
            auto next = std::chrono::steady_clock::now();
            timed_block(s, bare, [&] {
                next += std::chrono::nanoseconds(1'000'000'000 / kRate);
                std::this_thread::sleep_until(next);
                s.change();
                std::free(xcb_shm_get_image_reply(
                    s.c, xcb_shm_get_image(s.c, s.win, 0, 0, kW, kH, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
                    nullptr));
                benchmark::DoNotOptimize(static_cast<volatile std::uint8_t*>(mem)[bytes / 2]);
            });
            // The stream: each change comes out as one frame.
            const auto before = out->count();
            stream->start_capture([](const platform::ErrorRef&) {});
            out->wait_after(before);
            timed_block(s, streamed, [&] {
                const auto seen = out->count();
                s.change();
                out->wait_after(seen);
            });
            stop(*stream);
        }
        state.counters["bare_ms_per_frame"] = bare.ms_per_frame();
        state.counters["bare_server_ms_per_frame"] = bare.server_ms_per_frame();
        state.counters["stream_ms_per_frame"] = streamed.ms_per_frame();
        state.counters["stream_server_ms_per_frame"] = streamed.server_ms_per_frame();
        state.counters["ratio"] = streamed.ms_per_frame() / bare.ms_per_frame();
    }
    xcb_shm_detach(s.c, seg);
    shmdt(mem);
}
BENCHMARK(BM_StreamOverBareRead1080pWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 1920x1080 display with an 800x600 window of another process over the counter
// window: the display stream that leaves that process out against the same display's
// plain stream, each frame after the same small change. `ratio`: left out over plain,
// the median of the rounds' (goal: at most 1.5); the per-frame figures are over all
// rounds. /0: the counter window alone beneath the left-out one; /1: with a third
// window beside the left-out one in its rows; /2: a desktop of eight windows of other
// programs about the screen, some over the left-out one and one of them shaped.
void BM_LeftOutWindowOverPlain1080pDisplay(benchmark::State& state) {
    Screen& s = screen();
    if (!s.ok()) return state.SkipWithError("no Xvfb");
    // The window to leave out, named as made by a process that is not this one.
    constexpr std::uint32_t kLeftOutPid = 999'999;
    xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(s.c)).data;
    const xcb_window_t ui = map_left_out_window(s.c, root, kLeftOutPid);
    std::vector<xcb_window_t> beside;
    auto add_window = [&](std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t colour) {
        const xcb_window_t win = xcb_generate_id(s.c);
        xcb_create_window(s.c, XCB_COPY_FROM_PARENT, win, root->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          root->root_visual, XCB_CW_BACK_PIXEL, &colour);
        xcb_map_window(s.c, win);
        beside.push_back(win);
    };
    if (state.range(0) == 1) add_window(1300, 300, 300, 200, 0x00ff00);
    if (state.range(0) == 2) {
        for (int i = 0; i < 8; ++i)
            add_window(static_cast<std::int16_t>(200 + (i % 4) * 430), static_cast<std::int16_t>(80 + (i / 4) * 480), 420,
                       300, 0x203040u * std::uint32_t(i + 1));
        // One of them a plus in its box, over the left-out window; the counter window's
        // changing square (at 100,300) stays uncovered.
        const std::array<xcb_rectangle_t, 2> plus{xcb_rectangle_t{0, 120, 420, 60}, xcb_rectangle_t{180, 0, 60, 300}};
        xcb_shape_rectangles(s.c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_UNSORTED, beside[5], 0, 0,
                             2, plus.data());
    }
    std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));

    auto f = platform::x11::make_facilities(platform::system_process_table(), platform::system_info(), nullptr);
    platform::SCDisplay d;
    d.display_id = f.displays->main_display_id();
    const auto plain_filter = platform::ContentFilter::display_excluding_windows(d, {});
    const auto left_out_filter = platform::ContentFilter::display_excluding_applications(
        d, {platform::SCRunningApplication{std::int32_t(kLeftOutPid), "", ""}}, {});
    auto out = std::make_shared<Counter>();
    // A stream of its own for each block: starting one that leaves windows out
    // redirects them all and its end gives them back, work the server does while the
    // stream is not timed (the round trip after the end waits for it) and not spread
    // over the next block.
    auto block = [&](const platform::ContentFilter& filter, Cost& cost) {
        const auto before = out->count();
        auto stream = start(f, filter, kRate, out);
        out->wait_after(before);
        timed_block(
            s, cost,
            [&] {
                const auto seen = out->count();
                s.change();
                out->wait_after(seen);
            },
            kLeftOutBlock);
        stop(*stream);
        std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
    };
    for (auto _ : state) {
        Cost plain, left_out;
        std::vector<double> ratios;
        for (int round = 0; round < kLeftOutRounds; ++round) {
            Cost p, l;
            block(plain_filter, p);
            block(left_out_filter, l);
            ratios.push_back(l.ms_per_frame() / p.ms_per_frame());
            plain.add(p);
            left_out.add(l);
        }
        std::sort(ratios.begin(), ratios.end());
        state.counters["plain_ms_per_frame"] = plain.ms_per_frame();
        state.counters["left_out_ms_per_frame"] = left_out.ms_per_frame();
        state.counters["left_out_server_ms_per_frame"] = left_out.server_ms_per_frame();
        state.counters["ratio"] = ratios[ratios.size() / 2];
    }
    xcb_destroy_window(s.c, ui);
    for (const xcb_window_t w : beside) xcb_destroy_window(s.c, w);
    std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
}
BENCHMARK(BM_LeftOutWindowOverPlain1080pDisplay)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleDesktop60fps(benchmark::State& state) {
    Screen& s = screen();
    if (!s.ok()) return state.SkipWithError("no Xvfb");
    auto f = platform::x11::make_facilities(platform::system_process_table(), platform::system_info(), nullptr);
    platform::SCDisplay d;
    d.display_id = f.displays->main_display_id();
    auto out = std::make_shared<Counter>();
    auto stream = start(f, platform::ContentFilter::display_excluding_windows(d, {}), 60, out);
    std::this_thread::sleep_for(500ms);  // the first picture
    for (auto _ : state) {
        const auto own0 = Screen::own_cpu_ns();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_percent"] = double(Screen::own_cpu_ns() - own0) / 1e9 / wall * 100.0;
    }
    stop(*stream);
}
BENCHMARK(BM_IdleDesktop60fps)->Iterations(1)->Unit(benchmark::kMillisecond);

// A display leaving one window out, streamed at 60 fps over a still desktop where a
// window nothing of which shows (a video behind a full-screen game) draws 60 times a
// second: this process's share of one core (`cpu_percent`) and the frames delivered a
// second (`frames_per_second`; goal: none but the idle ones, the picture does not change).
void BM_IdleLeftOutDisplayBehindWhichAWindowDraws(benchmark::State& state) {
    Screen& s = screen();
    if (!s.ok()) return state.SkipWithError("no Xvfb");
    constexpr std::uint32_t kLeftOutPid = 999'998;
    xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(s.c)).data;
    const std::uint32_t green = 0x00ff00;
    const xcb_window_t ui = map_left_out_window(s.c, root, kLeftOutPid), video = xcb_generate_id(s.c);
    // Beneath the full-screen counter window, apart from the left-out one.
    xcb_create_window(s.c, XCB_COPY_FROM_PARENT, video, root->root, 40, 40, 320, 180, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      root->root_visual, XCB_CW_BACK_PIXEL, &green);
    xcb_map_window(s.c, video);
    const std::uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(s.c, video, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));

    auto f = platform::x11::make_facilities(platform::system_process_table(), platform::system_info(), nullptr);
    platform::SCDisplay d;
    d.display_id = f.displays->main_display_id();
    auto out = std::make_shared<Counter>();
    auto stream = start(f,
                        platform::ContentFilter::display_excluding_applications(
                            d, {platform::SCRunningApplication{std::int32_t(kLeftOutPid), "", ""}}, {}),
                        60, out);
    out->wait_after(0);
    std::this_thread::sleep_for(500ms);  // the windows' first changes
    for (auto _ : state) {
        const auto frames0 = out->count();
        const auto own0 = Screen::own_cpu_ns();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 180; ++i) {
            const std::uint32_t colour = i % 2 ? green : 0xffff00;
            xcb_change_window_attributes(s.c, video, XCB_CW_BACK_PIXEL, &colour);
            xcb_clear_area(s.c, 0, video, 0, 0, 0, 0);
            xcb_flush(s.c);
            std::this_thread::sleep_for(16ms);
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["cpu_percent"] = double(Screen::own_cpu_ns() - own0) / 1e9 / wall * 100.0;
        state.counters["frames_per_second"] = double(out->count() - frames0) / wall;
    }
    stop(*stream);
    xcb_destroy_window(s.c, video);
    xcb_destroy_window(s.c, ui);
    std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
}
BENCHMARK(BM_IdleLeftOutDisplayBehindWhichAWindowDraws)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
