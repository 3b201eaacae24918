// Another program's windows for the desktop tests, over an X connection and in a process
// of their own (each window names this process in `_NET_WM_PID`, unless told not to),
// shown until the program is ended. Each option adds one window:
//   --flip X Y W H RRGGBB RRGGBB MS   a window (bypassing the window manager) drawn in the
//                                     two colours in turn, one every MS ms; it prints
//                                     "drew T" once the server answered each draw, T the
//                                     monotonic clock's microseconds: its own pace on this
//                                     machine
//   --shaped X Y SIZE ARM RRGGBB      a plus ARM wide inside a SIZE x SIZE box, shaped with
//                                     the SHAPE extension (bounding and clip), bypassing the
//                                     window manager and raised over the others every 200 ms
//                                     (as an on-screen display keeps itself in front)
//   --popup X Y W H RRGGBB ON PERIOD  a popup (bypassing the window manager; its background
//                                     its only drawing, as a menu's or a tooltip's) shown ON
//                                     ms of every PERIOD ms
//   --panel X Y W H RRGGBB            a dock (`_NET_WM_WINDOW_TYPE_DOCK`) that stays
//   --icons-in WINDOW N               24x24 windows put into WINDOW (another program's) and
//                                     destroyed again, N a second, in its slots left to
//                                     right, naming no process (as tray icons come and go)
// Once its windows are shown it prints "shown" and each window's number ("window N"), one
// a line, on the file descriptor --tell FD names (stdout otherwise).
//
//   vantle_other_program [--tell FD] [options above]...
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_end = 0;
void ask_end(int) { g_end = 1; }

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

void round_trip(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

std::uint32_t colour_of(const char* hex) { return static_cast<std::uint32_t>(std::strtoul(hex, nullptr, 16)); }

struct Flip {
    xcb_window_t window;
    xcb_gcontext_t gc;
    std::uint16_t w, h;
    std::uint32_t colours[2];
    Clock::duration every;
    Clock::time_point next;
    int drawn = 0;
};

struct Shaped {
    xcb_window_t window;
    Clock::time_point next;
};

struct Popup {
    xcb_window_t window;
    Clock::duration on, period;
    Clock::time_point next;
    bool shown = false;
};

struct Icons {
    xcb_window_t into;
    Clock::duration every;
    Clock::time_point next;
    xcb_window_t icon = 0;
    int slot = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, ask_end);
    std::signal(SIGINT, ask_end);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "vantle_other_program: no X display\n");
        return 1;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
    const xcb_atom_t pid_atom = intern(c, "_NET_WM_PID");
    int tell = 1;
    std::vector<xcb_window_t> made;
    std::vector<xcb_window_t> managed;  // those a window manager puts on the screen
    std::vector<Flip> flips;
    std::vector<Shaped> shaped;
    std::vector<Popup> popups;
    std::vector<Icons> icons;
    const auto now = Clock::now();

    // A window of this program at (x, y), filled with `colour` by the server.
    auto window = [&](int x, int y, int w, int h, std::uint32_t colour, bool bypass, xcb_window_t parent = 0,
                      bool named = true) {
        const xcb_window_t win = xcb_generate_id(c);
        const std::uint32_t values[] = {colour, bypass ? 1u : 0u};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, win, parent ? parent : screen->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (named)
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        return win;
    };

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto has = [&](int n) { return i + n < argc; };
        if (a == "--tell" && has(1)) {
            tell = std::atoi(argv[++i]);
        } else if (a == "--flip" && has(7)) {
            Flip f{};
            const int x = std::atoi(argv[i + 1]), y = std::atoi(argv[i + 2]);
            f.w = static_cast<std::uint16_t>(std::atoi(argv[i + 3]));
            f.h = static_cast<std::uint16_t>(std::atoi(argv[i + 4]));
            f.colours[0] = colour_of(argv[i + 5]);
            f.colours[1] = colour_of(argv[i + 6]);
            f.every = std::chrono::milliseconds(std::atoi(argv[i + 7]));
            i += 7;
            f.window = window(x, y, f.w, f.h, f.colours[0], true);
            f.gc = xcb_generate_id(c);
            xcb_create_gc(c, f.gc, f.window, XCB_GC_FOREGROUND, &f.colours[0]);
            xcb_map_window(c, f.window);
            f.next = now + f.every;
            made.push_back(f.window);
            flips.push_back(f);
        } else if (a == "--shaped" && has(5)) {
            const int x = std::atoi(argv[i + 1]), y = std::atoi(argv[i + 2]);
            const int size = std::atoi(argv[i + 3]), arm = std::atoi(argv[i + 4]);
            const std::uint32_t colour = colour_of(argv[i + 5]);
            i += 5;
            const xcb_window_t win = window(x, y, size, size, colour, true);
            const auto at = static_cast<std::int16_t>((size - arm) / 2);
            const auto s = static_cast<std::uint16_t>(size), w = static_cast<std::uint16_t>(arm);
            const xcb_rectangle_t plus[] = {{at, 0, w, s}, {0, at, s, w}};
            for (const auto kind : {XCB_SHAPE_SK_BOUNDING, XCB_SHAPE_SK_CLIP})
                xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, static_cast<xcb_shape_kind_t>(kind),
                                     XCB_CLIP_ORDERING_UNSORTED, win, 0, 0, 2, plus);
            xcb_map_window(c, win);
            made.push_back(win);
            shaped.push_back(Shaped{win, now});
        } else if (a == "--popup" && has(7)) {
            const int x = std::atoi(argv[i + 1]), y = std::atoi(argv[i + 2]);
            const int w = std::atoi(argv[i + 3]), h = std::atoi(argv[i + 4]);
            const std::uint32_t colour = colour_of(argv[i + 5]);
            Popup p{};
            p.on = std::chrono::milliseconds(std::atoi(argv[i + 6]));
            p.period = std::chrono::milliseconds(std::atoi(argv[i + 7]));
            i += 7;
            p.window = window(x, y, w, h, colour, true);
            p.next = now;  // shown by the first turn of the loop
            made.push_back(p.window);
            popups.push_back(p);
        } else if (a == "--panel" && has(5)) {
            const int x = std::atoi(argv[i + 1]), y = std::atoi(argv[i + 2]);
            const int w = std::atoi(argv[i + 3]), h = std::atoi(argv[i + 4]);
            const std::uint32_t colour = colour_of(argv[i + 5]);
            i += 5;
            const xcb_window_t win = window(x, y, w, h, colour, false);
            const xcb_atom_t dock = intern(c, "_NET_WM_WINDOW_TYPE_DOCK");
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, intern(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                                1, &dock);
            // Where it asked to be (USPosition, PPosition), as a panel places itself.
            std::uint32_t hints[18] = {1u | 4u, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                                18, hints);
            xcb_map_window(c, win);
            made.push_back(win);
            managed.push_back(win);
        } else if (a == "--icons-in" && has(2)) {
            Icons n{};
            n.into = static_cast<xcb_window_t>(std::strtoul(argv[i + 1], nullptr, 0));
            n.every = std::chrono::microseconds(1'000'000 / std::max(1, std::atoi(argv[i + 2])));
            i += 2;
            n.next = now;
            icons.push_back(n);
        } else {
            std::fprintf(stderr, "vantle_other_program: what is %s?\n", a.c_str());
            return 2;
        }
    }
    round_trip(c);
    // Shown once a window manager has put each on the screen (a busy one takes its time).
    for (const xcb_window_t w : managed)
        for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until && !g_end;) {
            auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
            const bool viewable = !a || a->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(a);
            if (viewable) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    fcntl(tell, F_SETFL, fcntl(tell, F_GETFL) | O_NONBLOCK);
    std::string told = "shown\n";
    for (const xcb_window_t w : made) told += "window " + std::to_string(w) + "\n";
    if (write(tell, told.data(), told.size()) < 0) return 1;

    while (!g_end && !xcb_connection_has_error(c)) {
        const auto t = Clock::now();
        auto soonest = t + std::chrono::milliseconds(200);
        for (Flip& f : flips) {
            if (t >= f.next) {
                f.next = std::max(f.next + f.every, t);
                ++f.drawn;
                const std::uint32_t colour = f.colours[f.drawn % 2];
                xcb_change_gc(c, f.gc, XCB_GC_FOREGROUND, &colour);
                const xcb_rectangle_t all{0, 0, f.w, f.h};
                xcb_poly_fill_rectangle(c, f.window, f.gc, 1, &all);
                round_trip(c);
                // The machine's monotonic clock, which the test reads too. A line that
                // does not fit (nobody read the ones before) is dropped.
                const auto done = std::chrono::duration_cast<std::chrono::microseconds>(
                    Clock::now().time_since_epoch());
                const std::string line = "drew " + std::to_string(done.count()) + "\n";
                if (write(tell, line.data(), line.size()) < 0 && errno != EAGAIN) g_end = 1;
            }
            soonest = std::min(soonest, f.next);
        }
        for (Shaped& s : shaped) {
            if (t >= s.next) {
                const std::uint32_t above = XCB_STACK_MODE_ABOVE;
                xcb_configure_window(c, s.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
                s.next = t + std::chrono::milliseconds(200);
            }
            soonest = std::min(soonest, s.next);
        }
        for (Popup& p : popups) {
            if (t >= p.next) {
                p.shown = !p.shown;
                if (p.shown) {
                    xcb_map_window(c, p.window);
                    p.next = t + p.on;
                } else {
                    xcb_unmap_window(c, p.window);
                    p.next = t + (p.period - p.on);
                }
            }
            soonest = std::min(soonest, p.next);
        }
        for (Icons& n : icons) {
            if (t >= n.next) {
                if (n.icon) xcb_destroy_window(c, n.icon);
                n.icon = window(4 + 28 * n.slot, 8, 24, 24, 0x202020, false, n.into, false);
                xcb_map_window(c, n.icon);
                n.slot = (n.slot + 1) % 8;
                n.next = t + n.every;
            }
            soonest = std::min(soonest, n.next);
        }
        xcb_flush(c);
        // Errors (a window of another program's gone) come as events; none is wanted.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
        std::this_thread::sleep_until(soonest);
    }
    xcb_disconnect(c);
    return 0;
}
