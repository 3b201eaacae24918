// A small game of our own for the desktop tests: one X window showing the simulated
// machine's `counter` picture with a patch of noise (game_picture.h) at 60 frames a
// second (the frame index readable from any copy of it), a tone through its own
// playback stream when a sound server answers (silent otherwise), and a log of the keys
// and mouse buttons it receives ("press N" for an X keycode, "button N" for an X button).
// With --override-redirect it plays full screen as SDL 1.2 and some engines do: the
// picture goes into a second window across the whole screen that bypasses the window
// manager (override-redirect, naming no process), while the managed window stays
// mapped, black and unchanged. With --window-of-parent it stands in for the picture of a
// game that an interpreter runs: its windows name the process that started it (the
// interpreter running the game's script) as theirs, and it ends with that process.
// With --full-screen-on-usr1 it starts in its window and goes full screen that way when
// it receives SIGUSR1 (as SDL 1.2 games do on their full-screen key): the full-screen
// window is mapped over the old one, which stays mapped and is no longer drawn.
// With --colour RRGGBB its picture is that plain colour (the noise patch kept) in place
// of the counter, which no reader then finds. With --helper-on-usr2 PROGRAM it starts
// another program as its child when it receives SIGUSR2, as a game opens a browser, a
// launcher or a settings tool: PROGRAM (the test game) with a 1000x600 window titled
// "<title> Helper", plain orange and silent, which ends with the game. With
// --to-front-on-hup it asks the window manager to bring its window to the front on
// SIGHUP, as the player's click on its entry in a task bar does.
// With --helpers N it first starts N helpers of its own program (its own executable run
// again with --helper, as NW.js and Electron games start their zygote and GPU helpers),
// which show nothing and end with it. With --window-after S it shows its window S
// seconds after it started (a game that loads first).
// With --click-every N it also plays an 8 ms click with every N-th picture (those whose
// counter is a multiple of N), through a playback stream of its own with a short
// buffer: each click is written ahead by the stream's latency as the server reports it,
// so that it is heard when its picture is due (a picture drawn late, on a busy machine,
// comes after its click). With --cork-clicks-on-usr1, from SIGUSR1 on, it plays only
// every second click, and that stream is corked while it is silent, from 0.15 s after
// each click until 0.3 s before the next (as games under Wine stop their sound when they
// are quiet; a sound server that suspends an idle output then sends its monitors nothing).
// With --sink NAME its sound plays on that output of the sound server, not the default.
// With --minimise-on-winch it asks the window manager to minimise (iconify) its window
// when it receives SIGWINCH, as a full-screen game does when a program it opened takes
// the focus, and logs "minimised at N" (N: the next picture it draws) to its key log; it
// goes on drawing meanwhile.
//
// With --burst-streams HZ it plays, every 1.3 s, a burst of a sine of HZ (0.1 s of
// silence, then 0.25 s of the tone) through a stream made for that burst alone, drained
// and deleted once it played, as games that open their sound per effect or per level do:
// every second burst from a child process of its own (--play-burst HZ, which plays one
// burst and ends).
//
//   vantle_test_game [--title T] [--size WxH] [--frozen] [--keys FILE] [--tone HZ] [--override-redirect]
//                    [--window-of-parent] [--full-screen-on-usr1] [--colour RRGGBB]
//                    [--helper-on-usr2 PROGRAM] [--to-front-on-hup] [--helpers N] [--window-after S]
//                    [--click-every N] [--cork-clicks-on-usr1] [--sink NAME] [--minimise-on-winch]
//                    [--burst-streams HZ] [--play-burst HZ]
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include "desktop/game_picture.h"

namespace {

volatile std::sig_atomic_t g_full_screen_asked = 0;
void ask_full_screen(int) { g_full_screen_asked = 1; }
volatile std::sig_atomic_t g_helper_asked = 0;
void ask_helper(int) { g_helper_asked = 1; }
volatile std::sig_atomic_t g_to_front_asked = 0;
void ask_front(int) { g_to_front_asked = 1; }
volatile std::sig_atomic_t g_minimise_asked = 0;
void ask_minimise(int) { g_minimise_asked = 1; }
volatile std::sig_atomic_t g_cork_asked = 0;
void ask_cork(int) { g_cork_asked = 1; }

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
}

// Plays a sine tone on the output `sink` (null: the default) for as long as the game
// runs; returns at once when no sound server answers, or for a tone of 0 Hz (a silent
// game).
void play_tone(double hz, const char* sink) {
    if (hz <= 0) return;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "vantle_test_game", PA_STREAM_PLAYBACK, sink, "tone", &spec, nullptr,
                                 nullptr, &error);
    if (!s) return;
    std::vector<float> block(2 * 480);
    double phase = 0;
    for (;;) {
        for (std::size_t i = 0; i < block.size(); i += 2) {
            block[i] = block[i + 1] = static_cast<float>(0.3 * std::sin(phase));
            phase += 2 * M_PI * hz / 48000.0;
            if (phase > 2 * M_PI) phase -= 2 * M_PI;
        }
        if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &error) < 0) break;
    }
    pa_simple_free(s);
}

// One burst of --burst-streams on a stream of its own: made, written, drained, deleted.
void play_burst(double hz, const char* sink) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "vantle_test_game", PA_STREAM_PLAYBACK, sink, "burst", &spec, nullptr,
                                 nullptr, &error);
    if (!s) return;
    std::vector<float> burst(2 * 48000 * 35 / 100, 0.0f);
    for (std::size_t i = 2 * 4800; i < burst.size(); i += 2)
        burst[i] = burst[i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i / 2) / 48000.0));
    if (pa_simple_write(s, burst.data(), burst.size() * sizeof(float), &error) >= 0) (void)pa_simple_drain(s, &error);
    pa_simple_free(s);
}

// The bursts of --burst-streams, for as long as the game runs.
void play_bursts(double hz, const char* sink) {
    if (hz <= 0) return;
    auto next = std::chrono::steady_clock::now();
    for (int n = 0;; ++n) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(1300);
        if (n % 2 == 0) {
            play_burst(hz, sink);
            continue;
        }
        const std::string hz_text = std::to_string(hz);
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (sink)
                ::execl("/proc/self/exe", "vantle_test_game", "--play-burst", hz_text.c_str(), "--sink", sink,
                        static_cast<char*>(nullptr));
            else
                ::execl("/proc/self/exe", "vantle_test_game", "--play-burst", hz_text.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child > 0) (void)::waitpid(child, nullptr, 0);
    }
}

// Starts `argv` as a child that ends with this process.
void start_child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    execv(args[0], args.data());
    _exit(127);
}

// Sends the window manager a request about `win`, as a client message to the root.
void ask_manager(xcb_connection_t* c, xcb_window_t root, xcb_window_t win, const char* type, std::uint32_t first,
                 std::uint32_t second = 0) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = win;
    ev.type = intern(c, type);
    ev.data.data32[0] = first;
    ev.data.data32[1] = second;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
}

// Asks the window manager to make `win` the active window, raised in front of the
// others, as a pager or task bar does (source 2).
void ask_to_front(xcb_connection_t* c, xcb_window_t root, xcb_window_t win) {
    ask_manager(c, root, win, "_NET_ACTIVE_WINDOW", 2, XCB_CURRENT_TIME);
}

// Asks the window manager to minimise `win` (ICCCM's WM_CHANGE_STATE to IconicState).
void minimise_window(xcb_connection_t* c, xcb_window_t root, xcb_window_t win) {
    ask_manager(c, root, win, "WM_CHANGE_STATE", 3);
}

// Paints the picture but its noise patch (the lower left sixteenth) in one colour.
void paint_over(std::uint32_t rgb, std::size_t width, std::size_t height, std::size_t stride, std::uint8_t* bgra) {
    for (std::size_t y = 0; y < height; ++y) {
        std::uint8_t* row = bgra + y * stride;
        for (std::size_t x = y < height - height / 4 ? 0 : width / 4; x < width; ++x) {
            row[x * 4] = static_cast<std::uint8_t>(rgb);
            row[x * 4 + 1] = static_cast<std::uint8_t>(rgb >> 8);
            row[x * 4 + 2] = static_cast<std::uint8_t>(rgb >> 16);
            row[x * 4 + 3] = 255;
        }
    }
}

// Plays the clicks of --click-every: an 8 ms burst of a 2 kHz tone, near full scale,
// starting when picture k * every is due (`first` is when picture 0 was), on the output
// `sink` (null: the default). Returns at once without a sound server. Once
// `g_cork_asked` (--cork-clicks-on-usr1), only every second click is played (those of
// pictures k * 2 * every), and the stream is corked while it is silent: it runs from
// 0.3 s before each click until 0.15 s after it.
void play_clicks(std::chrono::steady_clock::time_point first, int every, const char* sink) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "vantle_test_game");
    const auto wake = [](auto*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); };
    pa_context_set_state_callback(ctx, wake, loop);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 || pa_threaded_mainloop_start(loop) < 0)
        return;
    pa_threaded_mainloop_lock(loop);
    while (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) return pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_wait(loop);
    }
    pa_stream* s = pa_stream_new(ctx, "clicks", &spec, nullptr);
    pa_stream_set_state_callback(s, wake, loop);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(30'000, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // The flags pa_simple gives its streams: the latency is read between the server's
    // reports.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(s, sink, &attr, flags, nullptr, nullptr) < 0)
        return pa_threaded_mainloop_unlock(loop);
    while (pa_stream_get_state(s) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_wait(loop);
    }
    const double period = static_cast<double>(every) / 60.0;
    // Since the last click was due; once corking, only every second click is played.
    const auto since_click = [&](double t) {
        const double cycle = g_cork_asked ? 2 * period : period;
        return t - std::floor(t / cycle) * cycle;
    };
    std::vector<float> block(2 * 240);
    bool corked = false;
    for (;;) {
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
        const bool cork = g_cork_asked && since_click(now) > 0.15 && 2 * period - since_click(now) > 0.3;
        if (cork != corked) {
            if (pa_operation* op = pa_stream_cork(s, cork ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
            corked = cork;
        }
        const std::size_t room = corked ? 0 : pa_stream_writable_size(s);
        if (room == static_cast<std::size_t>(-1)) break;  // the stream failed
        if (room < block.size() * sizeof(float)) {
            // Corked, or the buffer is full: wait for the server, or for the time to uncork.
            pa_threaded_mainloop_unlock(loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pa_threaded_mainloop_lock(loop);
            continue;
        }
        // The first frame of this block is heard once what was written before it has played.
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(s, &latency, &negative) < 0 || negative) latency = 0;
        const double heard = now + static_cast<double>(latency) / 1e6;
        for (std::size_t i = 0; i < block.size(); i += 2) {
            const double into = since_click(heard + static_cast<double>(i / 2) / 48000.0);
            const float v = into < 0.008 ? static_cast<float>(0.8 * std::sin(2 * M_PI * 2000.0 * into)) : 0.0f;
            block[i] = block[i + 1] = v;
        }
        if (pa_stream_write(s, block.data(), block.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
    }
    pa_threaded_mainloop_unlock(loop);
}

}  // namespace

int main(int argc, char** argv) {
    std::string title = "Test Game";
    int width = 1280, height = 720;
    bool frozen = false;
    const char* key_log = nullptr;
    double tone_hz = 440;
    bool bypass = false;
    bool of_parent = false;
    bool on_usr1 = false;
    std::optional<std::uint32_t> colour;
    std::string helper;
    bool to_front_on_hup = false;
    bool is_helper = false;
    int helpers = 0;
    double window_after = 0;
    int click_every = 0;
    bool minimise_on_winch = false;
    bool cork_on_usr1 = false;
    const char* sink = nullptr;
    double burst_hz = 0, play_one_burst = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--title" && i + 1 < argc) title = argv[++i];
        else if (a == "--size" && i + 1 < argc) std::sscanf(argv[++i], "%dx%d", &width, &height);
        else if (a == "--frozen") frozen = true;
        else if (a == "--keys" && i + 1 < argc) key_log = argv[++i];
        else if (a == "--tone" && i + 1 < argc) tone_hz = std::atof(argv[++i]);
        else if (a == "--override-redirect") bypass = true;
        else if (a == "--window-of-parent") of_parent = true;
        else if (a == "--full-screen-on-usr1") on_usr1 = true;
        else if (a == "--colour" && i + 1 < argc) colour = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16));
        else if (a == "--helper-on-usr2" && i + 1 < argc) helper = argv[++i];
        else if (a == "--to-front-on-hup") to_front_on_hup = true;
        else if (a == "--helper") is_helper = true;
        else if (a == "--helpers" && i + 1 < argc) helpers = std::atoi(argv[++i]);
        else if (a == "--window-after" && i + 1 < argc) window_after = std::atof(argv[++i]);
        else if (a == "--click-every" && i + 1 < argc) click_every = std::atoi(argv[++i]);
        else if (a == "--minimise-on-winch") minimise_on_winch = true;
        else if (a == "--cork-clicks-on-usr1") cork_on_usr1 = true;
        else if (a == "--sink" && i + 1 < argc) sink = argv[++i];
        else if (a == "--burst-streams" && i + 1 < argc) burst_hz = std::atof(argv[++i]);
        else if (a == "--play-burst" && i + 1 < argc) play_one_burst = std::atof(argv[++i]);
    }
    if (play_one_burst > 0) {
        play_burst(play_one_burst, sink);
        return 0;
    }
    if (is_helper) {
        const pid_t parent = getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) return 0;
        for (;;) ::pause();
    }
    for (int i = 0; i < helpers; ++i) {
        if (::fork() != 0) continue;
        ::execl("/proc/self/exe", argv[0], "--helper", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (window_after > 0) std::this_thread::sleep_for(std::chrono::duration<double>(window_after));
    if (on_usr1) std::signal(SIGUSR1, ask_full_screen);
    if (cork_on_usr1) std::signal(SIGUSR1, ask_cork);
    if (!helper.empty()) std::signal(SIGUSR2, ask_helper);
    if (to_front_on_hup) std::signal(SIGHUP, ask_front);
    if (minimise_on_winch) std::signal(SIGWINCH, ask_minimise);
    // The windows' process: this one, or the one that started it.
    std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    if (of_parent) {
        const pid_t parent = getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) return 0;  // it ended before the line above
        pid = static_cast<std::uint32_t>(parent);
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "test game: no X display\n");
        return 1;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t win = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel,
                                    XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                        XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const xcb_atom_t pid_atom = intern(c, "_NET_WM_PID");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, win);
    // Where the picture goes: the managed window, or the full-screen one above it.
    xcb_window_t canvas = win;
    // The full-screen window that bypasses the window manager, mapped over everything.
    auto go_full_screen = [&] {
        width = screen->width_in_pixels;
        height = screen->height_in_pixels;
        canvas = xcb_generate_id(c);
        const std::uint32_t full[] = {screen->black_pixel, 1, values[1]};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, canvas, screen->root, 0, 0, static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, full);
        if (of_parent)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, canvas, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_map_window(c, canvas);
    };
    if (bypass) go_full_screen();
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, canvas, 0, nullptr);
    xcb_flush(c);

    std::FILE* keys = key_log ? std::fopen(key_log, "a") : nullptr;
    std::thread(play_tone, tone_hz, sink).detach();
    auto next = std::chrono::steady_clock::now();
    if (click_every > 0) std::thread(play_clicks, next, click_every, sink).detach();
    std::thread(play_bursts, burst_hz, sink).detach();
    std::size_t stride = static_cast<std::size_t>(width) * 4;
    std::vector<std::uint8_t> px(stride * static_cast<std::size_t>(height));
    // Rows per request, well inside the server's request size.
    int band = std::max(1, static_cast<int>(200'000 / stride));
    const auto period = std::chrono::nanoseconds(1'000'000'000 / 60);
    for (std::uint64_t frame = 0;; ++frame) {
        if (g_full_screen_asked && canvas == win) {
            // From here on only the full-screen window is drawn; the counter goes on.
            go_full_screen();
            xcb_free_gc(c, gc);
            gc = xcb_generate_id(c);
            xcb_create_gc(c, gc, canvas, 0, nullptr);
            stride = static_cast<std::size_t>(width) * 4;
            px.assign(stride * static_cast<std::size_t>(height), 0);
            band = std::max(1, static_cast<int>(200'000 / stride));
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, canvas, XCB_CURRENT_TIME);
        }
        if (g_helper_asked && !helper.empty()) {
            start_child({helper, "--title", title + " Helper", "--size", "1000x600", "--colour", "ff8000", "--tone",
                         "0"});
            helper.clear();  // one helper
        }
        if (g_to_front_asked) {
            g_to_front_asked = 0;
            ask_to_front(c, screen->root, win);
        }
        if (g_minimise_asked) {
            g_minimise_asked = 0;
            minimise_window(c, screen->root, win);
            if (keys) {
                std::fprintf(keys, "minimised at %llu\n", static_cast<unsigned long long>(frame));
                std::fflush(keys);
            }
        }
        if (!frozen || frame == 0) {
            vantle::testing::draw_game_picture(frame, static_cast<std::size_t>(width),
                                               static_cast<std::size_t>(height), stride, px.data());
            if (colour)
                paint_over(*colour, static_cast<std::size_t>(width), static_cast<std::size_t>(height), stride,
                           px.data());
            for (int y = 0; y < height; y += band) {
                const int rows = std::min(band, height - y);
                xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, canvas, gc, static_cast<std::uint16_t>(width),
                              static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, screen->root_depth,
                              static_cast<std::uint32_t>(stride * static_cast<std::size_t>(rows)),
                              px.data() + stride * static_cast<std::size_t>(y));
            }
        }
        if (frame == 1 || frame == 30) {
            // Without a window manager the keyboard goes where the game says.
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, canvas, XCB_CURRENT_TIME);
        }
        xcb_flush(c);
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            if ((ev->response_type & 0x7F) == XCB_KEY_PRESS && keys) {
                std::fprintf(keys, "press %u\n", reinterpret_cast<xcb_key_press_event_t*>(ev)->detail);
                std::fflush(keys);
            }
            if ((ev->response_type & 0x7F) == XCB_BUTTON_PRESS && keys) {
                std::fprintf(keys, "button %u\n", reinterpret_cast<xcb_button_press_event_t*>(ev)->detail);
                std::fflush(keys);
            }
            std::free(ev);
        }
        if (xcb_connection_has_error(c)) return 0;
        next += period;
        std::this_thread::sleep_until(next);
    }
}
