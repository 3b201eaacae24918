/*
 * Runs a private X server for the desktop tests, starts programs on it, and sends it windows,
 * input and grabs over xcb. PrivateX comes first: it puts its display in DISPLAY, which the later
 * connections and child processes read. Child processes are started by spawn and ended by end,
 * which share one rule: a pid of 0 or less means there is no process. xcb only queues requests, so
 * the helpers that change the display finish with a focus query whose answer is thrown away; once
 * it arrives, the server has handled what was sent before it. Failed starts are reported as gtest
 * failures, not thrown.
 */
#include "desktop/private_x.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "test_paths.h"

extern char** environ;

namespace vantle::testing {

namespace {

// Finds argv[0] through PATH and returns the child's pid, or -1 when it could not be started. The
// child's input and output go to /dev/null; its error output stays the test's own unless `quiet`.
pid_t spawn(const std::vector<std::string>& argv, int keep_fd, bool quiet = false) {
    std::vector<char*> args;
    // posix_spawnp wants char* but does not write to the strings; the pointers hold because `argv`
    // outlives the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Close-on-exec covers only this descriptor: the copies made as 0, 1 and 2 in the child do not
    // inherit the flag and stay open there.
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&fa, devnull, 0);
    posix_spawn_file_actions_adddup2(&fa, devnull, 1);
    if (quiet) posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    // The change is made in the child alone. The parent's descriptor stays close-on-exec, so
    // programs started later do not inherit it.
    if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, keep_fd, keep_fd);  // clears close-on-exec
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(devnull);
    return pid;
}

// Asks with SIGTERM, looks every 10 ms for up to ten seconds, then uses SIGKILL. The child is
// reaped here and `pid` becomes -1, so a second call (a test's kill(), then the destructor) does
// nothing.
void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // 0 means still running. The pid (now reaped) or -1 (no such child) both end the loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            // May block without a deadline, since SIGKILL cannot be caught or ignored.
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10'000);
    }
    pid = -1;
}

}  // namespace

// Xvfb picks a free display number itself and writes it to the pipe with a newline, so test runs
// side by side do not compete for a fixed number. Reading "99\n" gives the display ":99". The
// number also tells that the server is ready for connections.
PrivateX::PrivateX(int width, int height, const std::vector<std::string>& args) {
    int fds[2];
    // Both ends are close-on-exec; spawn reopens the way for the write end only, so the server
    // does not hold the read end.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return;
    }
    std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
                                  std::to_string(width) + "x" + std::to_string(height) + "x24", "+extension",
                                  "Composite", "+extension", "DAMAGE", "+extension", "RANDR"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, fds[1]);
    // Xvfb must hold the only write end: if it dies, read() then returns 0 and the loop below ends
    // at once instead of running out its 60 seconds.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
        // Waits in slices of 200 ms so that the deadline is looked at again even when nothing
        // arrives.
        if (poll(&p, 1, 200) <= 0) continue;
        char c = 0;
        // One byte at a time, up to the newline; end of file or an error stops the reading too.
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (pid_ <= 0 || number.empty()) {
        ADD_FAILURE() << "Xvfb did not start (is the xvfb package installed?)";
        end(pid_);
        return;
    }
    display_ = ":" + number;
    // Set for the whole process: xcb_connect(nullptr, …) reads it here, and spawn hands it on
    // through `environ`.
    setenv("DISPLAY", display_.c_str(), 1);
}

PrivateX::~PrivateX() { kill(); }

void PrivateX::kill() { end(pid_); }

namespace {

// Sends `send`'s fake input (given the connection and the root window) over a connection
// of its own to the display DISPLAY names, and waits until the server has handled it;
// false when the display cannot be reached.
bool fake_input(const std::function<void(xcb_connection_t*, xcb_window_t)>& send) {
    // xcb_connect does not return null on failure but a connection in error, which still has to be
    // given to xcb_disconnect.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    send(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root);
    // A round trip: the server has handled the input once it answers.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // Tells that the connection lasted, not that each request was accepted: a request the server
    // refuses comes back as an X error in the event queue and leaves the connection usable.
    const bool ok = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    return ok;
}

}  // namespace

// Takes an X keycode, not a keysym; the protocol's keycodes run from 8 to 255, and the cast keeps
// only the low 8 bits. Press and release go in one call, so the key is not left down.
bool type_key(unsigned keycode) {
    const auto code = static_cast<std::uint8_t>(keycode);
    return fake_input([&](xcb_connection_t* c, xcb_window_t root) {
        xcb_test_fake_input(c, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(c, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, root, 0, 0, 0);
    });
}

// Button events happen where the pointer is, so it is moved first; the zeros in the press and
// release are not a position.
bool click_button(unsigned button, int x, int y) {
    const auto b = static_cast<std::uint8_t>(button);
    return fake_input([&](xcb_connection_t* c, xcb_window_t root) {
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(x),
                            static_cast<std::int16_t>(y), 0);
        xcb_test_fake_input(c, XCB_BUTTON_PRESS, b, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(c, XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, root, 0, 0, 0);
    });
}

// A detail of 0 makes the motion absolute, in the root window's coordinates; 1 would make it
// relative.
bool move_pointer(int x, int y) {
    return fake_input([&](xcb_connection_t* c, xcb_window_t root) {
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(x),
                            static_cast<std::int16_t>(y), 0);
    });
}

// Sends one half of a click, so a call with `down` true needs a later one with false. As both move
// the pointer first, pressing at one point and releasing at another makes a drag.
bool set_button(unsigned button, bool down, int x, int y) {
    const auto b = static_cast<std::uint8_t>(button);
    return fake_input([&](xcb_connection_t* c, xcb_window_t root) {
        xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(x),
                            static_cast<std::int16_t>(y), 0);
        xcb_test_fake_input(c, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b, XCB_CURRENT_TIME, root, 0, 0, 0);
    });
}

// Holds a pointer or keyboard grab on the root window for as long as the object lives. With no
// `what` it opens no connection and still counts as held, so a caller can treat the case without a
// grab like the others.
ActiveGrab::ActiveGrab(std::optional<Of> what) {
    if (!what) {
        held_ = true;  // as asked
        return;
    }
    c_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c_)) {
        ADD_FAILURE() << "no X display for the grab";
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    // Starts as a refusal, so a reply that never comes is not taken for a grab.
    std::uint8_t status = XCB_GRAB_STATUS_INVALID_TIME;
    // Owner events are off, so the grabbed input is reported to this connection alone; the
    // asynchronous modes keep the server from freezing input while the grab lasts.
    if (*what == Of::Pointer) {
        auto* r = xcb_grab_pointer_reply(
            c_,
            xcb_grab_pointer(c_, 0, root, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        if (r) status = r->status;
        std::free(r);
    } else {
        auto* r = xcb_grab_keyboard_reply(
            c_, xcb_grab_keyboard(c_, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        if (r) status = r->status;
        std::free(r);
    }
    held_ = status == XCB_GRAB_STATUS_SUCCESS;
    if (!held_) ADD_FAILURE() << "the X server refused the grab (status " << int(status) << ")";
}

// Closing the connection is what releases the grab: the server ends a client's active grabs when
// it goes.
ActiveGrab::~ActiveGrab() {
    if (c_) xcb_disconnect(c_);
}

namespace {

// The 0 asks the server to create the atom if nobody has named it yet, so the result can be used
// before the program that sets the property has started. A failed reply gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                    nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
}

}  // namespace

// One connection is kept for the object's life because the windows belong to it.
TestWindows::TestWindows() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) ADD_FAILURE() << "no X display for the test's windows";
}

// The server destroys a client's windows when its connection closes, so windows still open here
// need no destroy().
TestWindows::~TestWindows() { xcb_disconnect(c_); }

bool TestWindows::ok() const { return !xcb_connection_has_error(c_); }

// Creates the window, sets its properties, then maps it, and returns its id, or 0 when the
// connection has failed. Only a failed connection gives 0: an X error for a bad option, such as a
// width of 0, does not.
std::uint32_t TestWindows::make(const Options& o) {
    if (!ok()) return 0;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t w = xcb_generate_id(c_);
    // The server reads the values in the order of the mask's bits, so the background comes before
    // override-redirect. Without a background the server paints nothing itself, and the content
    // stays undefined until paint().
    const std::uint32_t values[] = {o.background ? o.colour : std::uint32_t{XCB_BACK_PIXMAP_NONE},
                                    o.override_redirect ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, o.parent ? o.parent : screen->root, static_cast<std::int16_t>(o.x),
                      static_cast<std::int16_t>(o.y), static_cast<std::uint16_t>(o.width),
                      static_cast<std::uint16_t>(o.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      (o.background ? XCB_CW_BACK_PIXEL : XCB_CW_BACK_PIXMAP) | XCB_CW_OVERRIDE_REDIRECT, values);
    // The title goes into `_NET_WM_NAME` only. front_window_title() reads WM_NAME and so does not
    // find it.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern(c_, "_NET_WM_NAME"), intern(c_, "UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(o.title.size()), o.title.data());
    if (!o.kinds.empty()) {
        std::vector<xcb_atom_t> atoms;
        // A kind starting with an underscore is used as it stands, and others get the prefix:
        // "DOCK" becomes `_NET_WM_WINDOW_TYPE_DOCK`. The order is kept, as the property lists
        // types by preference.
        for (const auto& k : o.kinds)
            atoms.push_back(intern(c_, k.find('_') == 0 ? k : "_NET_WM_WINDOW_TYPE_" + k));
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern(c_, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                            static_cast<std::uint32_t>(atoms.size()), atoms.data());
    }
    // Left out when not given, so that a window can be made that names no process.
    if (o.pid)
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &*o.pid);
    if (o.opacity)
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, intern(c_, "_NET_WM_WINDOW_OPACITY"), XCB_ATOM_CARDINAL,
                            32, 1, &*o.opacity);
    // Mapped last, so a window manager that handles the map finds the properties already set.
    if (o.mapped) xcb_map_window(c_, w);
    // A round trip: the window is mapped (and painted) once the server answers.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return ok() ? w : 0;
}

void TestWindows::unmap(std::uint32_t window) {
    xcb_unmap_window(c_, window);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// With a window manager running, the map of a window without override-redirect is passed to the
// manager as a request. The round trip then shows that the request was handed on, not that the
// window is on the screen.
void TestWindows::map(std::uint32_t window) {
    xcb_map_window(c_, window);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// The position is relative to the parent. A negative one survives the cast, as the server reads
// the low 16 bits as signed: -10 is sent as 4294967286 and read as -10.
void TestWindows::move(std::uint32_t window, int x, int y) {
    const std::uint32_t at[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// With no sibling named, the window goes above all its siblings; lower() is the same downwards.
void TestWindows::raise(std::uint32_t window) {
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void TestWindows::lower(std::uint32_t window) {
    const std::uint32_t below = XCB_STACK_MODE_BELOW;
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &below);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// With `fill` false the background is removed before the size changes, since the server would
// otherwise paint the newly exposed area with it. The background stays removed after the call.
void TestWindows::resize(std::uint32_t window, int width, int height, bool fill) {
    if (!fill) {
        const std::uint32_t none = XCB_BACK_PIXMAP_NONE;
        xcb_change_window_attributes(c_, window, XCB_CW_BACK_PIXMAP, &none);
    }
    const std::uint32_t size[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
    xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void TestWindows::paint(std::uint32_t window, std::uint32_t colour) {
    // Also finds out whether the window still exists: without a reply nothing is drawn.
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    if (!g) return;
    // Its own size: a rectangle far beyond it is drawn, but the server's damage of it
    // is lost.
    const xcb_rectangle_t all{0, 0, g->width, g->height};
    std::free(g);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, window, XCB_GC_FOREGROUND, &colour);
    xcb_poly_fill_rectangle(c_, window, gc, 1, &all);
    xcb_free_gc(c_, gc);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// A `parent` of 0 means the root; x and y are in the new parent's coordinates. The server unmaps a
// mapped window and maps it again around the move.
void TestWindows::reparent(std::uint32_t window, std::uint32_t parent, int x, int y) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    xcb_reparent_window(c_, window, parent ? parent : root, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

void TestWindows::destroy(std::uint32_t window) {
    xcb_destroy_window(c_, window);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// 0 when the query fails, and also for the root, which has no parent. For a window that a manager
// has framed this is the frame, not the root.
std::uint32_t TestWindows::parent(std::uint32_t window) {
    auto* r = xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr);
    const std::uint32_t p = r ? r->parent : 0;
    std::free(r);
    return p;
}

std::uint32_t TestWindows::root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

// Removes both lists, leaving the root as it is when no window manager publishes them. An empty
// list_managed() differs: the properties then exist with no entries.
void TestWindows::forget_managed() {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    for (const char* list : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"})
        xcb_delete_property(c_, root, intern(c_, list));
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// Plays the window manager's part by writing the root's lists. The same order goes into both; for
// the stacking list it means bottom to top, so the last client is the front one.
void TestWindows::list_managed(const std::vector<std::uint32_t>& clients) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    for (const char* list : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"})
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root, intern(c_, list), XCB_ATOM_WINDOW, 32,
                            static_cast<std::uint32_t>(clients.size()), clients.data());
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

TestWindows::Options window_at(std::string title, int x, int y, int width, int height, std::uint32_t colour,
                               std::optional<std::uint32_t> pid) {
    // A window left to the window manager, without type or opacity. Designated initialisers must
    // follow the order in which Options declares its fields.
    return {.title = std::move(title), .x = x, .y = y, .width = width, .height = height, .colour = colour,
            .kinds = {}, .pid = pid, .opacity = {}, .override_redirect = false, .parent = 0};
}

// An idle process with a real pid and no window. It ends by itself after ten minutes, should
// nothing end it before.
Bystander::Bystander() {
    pid_ = spawn({"sleep", "600"}, -1);
    if (pid_ <= 0) ADD_FAILURE() << "sleep did not start";
}

Bystander::~Bystander() { end(pid_); }

namespace {

// The window `_NET_SUPPORTING_WM_CHECK` of `on` names; 0: none.
xcb_window_t check_window(xcb_connection_t* c, xcb_window_t on, xcb_atom_t check) {
    // Asks for one 32-bit unit from offset 0, enough for a single window id. A property of another
    // type comes back without a value, which the checks below turn into 0.
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, on, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
    xcb_window_t w = 0;
    if (r && r->format == 32 && r->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(r) >= 4)
        std::memcpy(&w, xcb_get_property_value(r), 4);
    std::free(r);
    return w;
}

}  // namespace

// Starts the chosen window manager or compositor and returns when it has taken the display over,
// has exited, or 60 seconds have passed. `managing_` is true only in the first case.
DesktopManager::DesktopManager(Kind kind) {
    const bool picom = kind == Kind::PicomXrender || kind == Kind::PicomGlx;
    const bool compositor = picom || kind == Kind::Xcompmgr;
    const char* name = kind == Kind::Openbox   ? "openbox"
                       : kind == Kind::Fluxbox ? "fluxbox"
                       : picom                 ? "picom"
                                               : "xcompmgr";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        ADD_FAILURE() << "no X display for " << name;
        return;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The root's property changes are watched before the manager starts, so the one that
    // names its check window is never missed.
    const std::uint32_t watch = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &watch);
    const xcb_atom_t check = intern(c, "_NET_SUPPORTING_WM_CHECK");
    // The selection's suffix is the screen number: S0 is screen 0, the one PrivateX sets up.
    const xcb_atom_t compositing = intern(c, "_NET_WM_CM_S0");
    // Their packaged settings, whatever the user running the tests keeps: fluxbox writes
    // its own into a folder of its HOME, made for it here.
    std::vector<std::string> argv{"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"};
    if (kind == Kind::Fluxbox) {
        // mkdtemp writes the real name over the X's in place, hence a string of its own with a
        // writable buffer.
        std::string dir = (std::filesystem::temp_directory_path() / "vantle-fluxbox-XXXXXX").string();
        if (mkdtemp(dir.data())) home_ = dir;
        // env replaces itself with fluxbox, so `pid_` is the manager's own and signals reach it
        // directly.
        argv = {"env", "HOME=" + home_.string(), "fluxbox", "-no-slit", "-no-toolbar"};
    }
    if (kind == Kind::Xcompmgr) argv = {"xcompmgr"};
    // picom ships no settings of its own; whatever the user keeps is not read.
    if (picom) argv = {"picom", "--backend", kind == Kind::PicomGlx ? "glx" : "xrender", "--config", "/dev/null"};
    pid_ = spawn(argv, -1, /*quiet=*/true);
    if (pid_ <= 0) {
        xcb_disconnect(c);
        ADD_FAILURE() << name << " did not start (is the " << name << " package installed?)";
        return;
    }
    // A window manager manages once the root names a check window that names itself (it
    // selects the root's redirection before it sets it: every map from then on is its to
    // handle); a compositing manager draws once it owns its selection.
    auto taken = [&] {
        if (compositor) {
            auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, compositing), nullptr);
            const bool owned = r && r->owner != XCB_NONE;
            std::free(r);
            return owned;
        }
        const xcb_window_t w = check_window(c, root, check);
        // A check property can outlive the manager that set it. Its window is then gone, the
        // second lookup gives 0, and the stale property is not taken for a running manager.
        return w != 0 && check_window(c, w, check) == w;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    while (!managing_ && std::chrono::steady_clock::now() < until && !xcb_connection_has_error(c)) {
        if (taken()) {
            managing_ = true;
            break;
        }
        int status = 0;
        // The manager has exited and is reaped by this call. Its pid may be given to another
        // process, so it is forgotten before the destructor could signal it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) std::free(ev);
        // A property change wakes this early. The 200 ms limit is still needed: a new selection
        // owner raises no such event, and taken()'s own replies may already have pulled an event
        // off the socket.
        poll(&p, 1, 200);
    }
    xcb_disconnect(c);
    if (!managing_) ADD_FAILURE() << name << " did not take the display over";
}

// Order matters: a stopped process does not act on SIGTERM, so without the resume end() would wait
// its ten seconds and then kill it. The folder goes last, when the manager can no longer write to
// it, and through the error_code form, which reports failures without throwing.
DesktopManager::~DesktopManager() {
    resume();
    end(pid_);
    if (!home_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }
}

// Freezes the manager with SIGSTOP, so that it handles nothing until resume(); requests passed to
// it wait meanwhile.
void DesktopManager::hold() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return;
    // Returns once it is stopped.
    int status = 0;
    // WUNTRACED makes waitpid report a stop as well as an exit; a call interrupted by a signal is
    // repeated.
    while (waitpid(pid_, &status, WUNTRACED) == -1 && errno == EINTR) {
    }
}

void DesktopManager::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Takes the last window of the manager's stacking list and reads its WM_NAME. The result is empty
// when there is no display, no list or no name.
std::string front_window_title() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::string title;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* r = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, intern(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 4096),
            nullptr);
        xcb_window_t front = 0;
        if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4) {
            const int n = xcb_get_property_value_length(r) / 4;
            // The length is in bytes: 12 bytes are 3 windows, and index 2 is the front one.
            front = static_cast<const xcb_window_t*>(xcb_get_property_value(r))[n - 1];  // bottom to top
        }
        std::free(r);
        if (front != 0) {
            // Accepts a value of whatever type, as WM_NAME may be stored as STRING or in another
            // encoding. The limit of 1024 counts 32-bit units, so up to 4096 bytes are read.
            auto* t = xcb_get_property_reply(c, xcb_get_property(c, 0, front, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                             nullptr);
            if (t)
                title.assign(static_cast<const char*>(xcb_get_property_value(t)),
                             static_cast<std::size_t>(xcb_get_property_value_length(t)));
            std::free(t);
        }
    }
    xcb_disconnect(c);
    return title;
}

std::filesystem::path test_game_binary() {
    // Goes up from the daemon's folder to its sibling `tests`: build/daemon/vantled leads to
    // build/tests/vantle_test_game.
    return std::filesystem::path(vantled_binary()).parent_path().parent_path() / "tests" / "vantle_test_game";
}

// Chooses the program, builds its command line from the options and starts it. A later choice
// replaces an earlier one: the built game, its copy under `name`, `program`, and last the path
// under `mount_at`, which needs a `name`.
TestGame::TestGame(const Options& o) {
    std::filesystem::path program = test_game_binary();
    if (!o.name.empty()) {
        std::filesystem::create_directories(o.dir);
        const auto copy = o.dir / o.name;
        // copy_file fails on an existing target, so a second game of the same name reuses the
        // first one's copy.
        if (!std::filesystem::exists(copy)) std::filesystem::copy_file(program, copy);
        program = copy;
    }
    if (!o.program.empty()) program = o.program;
    std::vector<std::string> argv;
    if (!o.name.empty() && !o.mount_at.empty()) {
        argv = {"unshare", "--mount", "--propagation", "private"};
        // Mounting needs privileges; for an ordinary user this option adds a user namespace in
        // which it is root.
        if (::geteuid() != 0) argv.push_back("--map-root-user");
        // The shell execs the game: the process keeps the pid the test knows.
        argv.insert(argv.end(), {"sh", "-c", "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"", "sh",
                                 o.dir.string(), o.mount_at.string()});
        // This path leads to the copy only inside the game's namespace. The shell takes `dir` and
        // `mount_at` as $1 and $2, shifts them away, and runs what is left: this program and the
        // options added below.
        program = o.mount_at / o.name;
    }
    argv.insert(argv.end(), {program.string(), "--title", o.title, "--size",
                             std::to_string(o.width) + "x" + std::to_string(o.height)});
    if (o.frozen) argv.push_back("--frozen");
    if (o.override_redirect) argv.push_back("--override-redirect");
    if (o.full_screen_later) argv.push_back("--full-screen-on-usr1");
    // One option asks for both abilities: the helper that start_helper() signals for and the
    // coming to the front that to_front() signals for.
    if (o.helper_later) argv.insert(argv.end(), {"--helper-on-usr2", test_game_binary().string(), "--to-front-on-hup"});
    argv.push_back("--tone");
    argv.push_back(std::to_string(o.tone_hz));
    if (o.click_every > 0) {
        argv.push_back("--click-every");
        argv.push_back(std::to_string(o.click_every));
    }
    if (o.minimise_later) argv.push_back("--minimise-on-winch");
    if (o.cork_clicks_later) argv.push_back("--cork-clicks-on-usr1");
    if (o.burst_hz > 0) argv.insert(argv.end(), {"--burst-streams", std::to_string(o.burst_hz)});
    if (!o.sink.empty()) argv.insert(argv.end(), {"--sink", o.sink});
    if (!o.key_log.empty()) {
        argv.push_back("--keys");
        argv.push_back(o.key_log.string());
    }
    pid_ = spawn(argv, -1);
    if (pid_ <= 0) ADD_FAILURE() << "the test game did not start: " << program;
}

TestGame::~TestGame() { kill(); }

// True means the signal was sent, not that the window has changed; a caller has to wait for the
// effect. The same holds for the other signalling methods.
bool TestGame::go_full_screen() { return pid_ > 0 && ::kill(pid_, SIGUSR1) == 0; }

bool TestGame::start_helper() { return pid_ > 0 && ::kill(pid_, SIGUSR2) == 0; }

bool TestGame::to_front() { return pid_ > 0 && ::kill(pid_, SIGHUP) == 0; }

bool TestGame::minimise() { return pid_ > 0 && ::kill(pid_, SIGWINCH) == 0; }
// The same signal as go_full_screen(), so the options given at the start (`cork_clicks_later`,
// `full_screen_later`) decide what the game is asked to do on it.
bool TestGame::cork_clicks() { return pid_ > 0 && ::kill(pid_, SIGUSR1) == 0; }

void TestGame::kill() { end(pid_); }

}  // namespace vantle::testing
