// A private X server for one test program run: `Xvfb -displayfd` picks a free display
// number, so several test programs run at once. DISPLAY names it while the fixture
// lives; the server ends with the fixture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace vantle::testing {

class PrivateX {
public:
    // A screen of `width` x `height` at 24 bits, with Xvfb's further `args` (such as
    // "-extension", "Composite"). Fails the test (ADD_FAILURE) and leaves `ok()` false
    // when Xvfb cannot start.
    PrivateX(int width = 1280, int height = 720, const std::vector<std::string>& args = {});
    ~PrivateX();
    PrivateX(const PrivateX&) = delete;
    PrivateX& operator=(const PrivateX&) = delete;

    bool ok() const { return pid_ > 0; }
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }
    // Ends the server now (as when it goes away while the daemon records).
    void kill();

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The test game (tests/desktop/test_game.cpp) on the fixture's display: an X window
// titled `title` of `width` x `height` showing the `counter` pattern at 60 frames a
// second (frozen after its first frame with `frozen`), logging the keys and mouse
// buttons it receives to `key_log` (one "press N" line per X keycode, "button N" per X
// button), playing a sine of `tone_hz` on the sound server PULSE_SERVER names (silent
// without one). With `override_redirect` the picture goes into a second window across
// the screen that bypasses the window manager, as SDL 1.2's full screen does; with
// `full_screen_later` it goes full screen that way only when `go_full_screen` asks,
// leaving its first window mapped and no longer drawn. With `helper_later` it starts
// another program as its child when `start_helper` asks (a 1000x600 window titled
// "<title> Helper", plain orange: no counter is read from it), and asks the window
// manager to bring its own window to the front when `to_front` does. Started from a
// copy named `name` in `dir` when `name` is not empty. Killed when dropped.
class TestGame {
public:
    struct Options {
        std::string title = "Test Game";
        int width = 1280;
        int height = 720;
        bool frozen = false;
        bool override_redirect = false;
        bool full_screen_later = false;
        bool helper_later = false;
        double tone_hz = 440;
        // Above 0: an 8 ms click with every picture whose counter is a multiple of it,
        // heard when that picture is due (--click-every).
        int click_every = 0;
        // The game asks the window manager to minimise its window when `minimise` asks
        // (--minimise-on-winch); `to_front` with `helper_later` shows it again.
        bool minimise_later = false;
        // The clicks' stream is corked while it is silent once `cork_clicks` asks.
        bool cork_clicks_later = false;
        // Above 0: a burst of a sine of this many Hz every 1.3 s, each on a stream made
        // for it alone, drained and deleted; every second one from a child process of the
        // game (--burst-streams).
        double burst_hz = 0;
        // The sound server's output the game plays on; empty: the default one.
        std::string sink;
        std::filesystem::path key_log;
        std::filesystem::path dir;
        std::string name;
        // With `name`: the copy runs as `<mount_at>/<name>`, `dir` bound over `mount_at`
        // in a mount namespace of the game's own (a packaged game's folder such as
        // /usr/games, which the test never writes to). Needs `unshare` and the right to
        // mount (root, or unprivileged user namespaces).
        std::filesystem::path mount_at;
        // Run in place of the game (and of its copy): a script that starts it, given
        // the game's arguments.
        std::filesystem::path program;
    };
    explicit TestGame(const Options& o);
    ~TestGame();
    TestGame(const TestGame&) = delete;
    TestGame& operator=(const TestGame&) = delete;
    pid_t pid() const { return pid_; }
    // With `full_screen_later`: the game goes full screen now (as the player pressing
    // its full-screen key). False when it could not be told.
    bool go_full_screen();
    // With `helper_later`: starts the helper, or asks for the game's window to be
    // brought to the front. False when the game could not be told.
    bool start_helper();
    bool to_front();
    // With `minimise_later`: the game asks for its window to be minimised. False when the
    // game could not be told.
    bool minimise();
    // With `cork_clicks_later`: from now on the game plays every second click only, and
    // its clicks' stream is corked while it is silent, from 0.15 s after each click until
    // 0.3 s before the next, as games under Wine stop their sound when they are quiet.
    // False when the game could not be told.
    bool cork_clicks();
    void kill();

private:
    pid_t pid_ = -1;
};

// Plain windows this test process puts on the display DISPLAY names (over a
// connection of its own, closed with the fixture, which takes its windows away), each
// filled with one colour (its background, unless it keeps none) and mapped on top of the
// others.
class TestWindows {
public:
    struct Options {
        std::string title;
        int x = 0, y = 0, width = 320, height = 240;
        std::uint32_t colour = 0x000000;  // 0xRRGGBB
        // The `_NET_WM_WINDOW_TYPE` kinds, as the names after `_NET_WM_WINDOW_TYPE_`
        // ("DOCK", "DESKTOP", ...), or other atom names; none: no such property.
        std::vector<std::string> kinds;
        std::optional<std::uint32_t> pid;      // `_NET_WM_PID`; none: no such property
        std::optional<std::uint32_t> opacity;  // `_NET_WM_WINDOW_OPACITY`
        bool override_redirect = false;         // bypasses the window manager
        std::uint32_t parent = 0;               // inside this window (a manager's frame); 0: the root
        bool mapped = true;                     // false: made unmapped (`map` shows it)
        // false: it keeps no background (as a toolkit's window does), so the server
        // fills it from what the screen shows where it is mapped until it draws.
        bool background = true;
    };
    TestWindows();
    ~TestWindows();
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;
    bool ok() const;
    // The new window's number (0 when it could not be made), mapped once the server
    // answered.
    std::uint32_t make(const Options& o);
    void unmap(std::uint32_t window);
    // Maps `window` again, or moves it to (`x`, `y`) of its parent (as a user dragging it
    // or a window manager would); each returns once the server handled it.
    void map(std::uint32_t window);
    void move(std::uint32_t window, int x, int y);
    // Puts `window` above its siblings (as a click on it does), or beneath them; returns
    // once the server handled it.
    void raise(std::uint32_t window);
    void lower(std::uint32_t window);
    // Makes `window` `width` x `height`; with `fill` false it keeps no background first
    // (as a toolkit's window does), so the server fills its new part from what the screen
    // shows there until the window draws it. Returns once the server handled it.
    void resize(std::uint32_t window, int width, int height, bool fill = true);
    // Draws `window` whole in `colour` (0xRRGGBB), as its program redrawing it.
    void paint(std::uint32_t window, std::uint32_t colour);
    // Puts `window` inside `parent` (0: the root) at (`x`, `y`) of it, as a window
    // manager puts a client in its frame and gives it back; returns once the server
    // handled it.
    void reparent(std::uint32_t window, std::uint32_t parent, int x, int y);
    void destroy(std::uint32_t window);
    // The window `window` sits in (the root when no manager framed it); 0: gone.
    std::uint32_t parent(std::uint32_t window);
    std::uint32_t root() const;
    // Plays a window manager's part: lists `clients` (bottom to top) as the managed
    // windows (`_NET_CLIENT_LIST_STACKING` and `_NET_CLIENT_LIST` of the root);
    // `forget_managed` takes both lists away (a manager that keeps none).
    void list_managed(const std::vector<std::uint32_t>& clients);
    void forget_managed();

private:
    xcb_connection_t* c_ = nullptr;
};

// The options of a window titled `title` at (`x`, `y`) of `width` x `height`, filled
// with `colour` (0xRRGGBB), naming `pid` as its process (none: no such property).
TestWindows::Options window_at(std::string title, int x, int y, int width, int height, std::uint32_t colour = 0,
                               std::optional<std::uint32_t> pid = std::nullopt);

// A process that only waits (a copy of `sleep`), to own windows that are not this
// test process's. Killed when dropped.
class Bystander {
public:
    Bystander();
    ~Bystander();
    Bystander(const Bystander&) = delete;
    Bystander& operator=(const Bystander&) = delete;
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

private:
    pid_t pid_ = -1;
};

// Types one key (an X keycode: the evdev code + 8) on the display DISPLAY names, as a
// keyboard would, through XTEST; false when the display cannot be reached.
bool type_key(unsigned keycode);

// Presses and releases one mouse button (an X button: 1 left, 2 middle, 8 back,
// 9 forward) at (`x`, `y`) of the root window DISPLAY names, through XTEST; false
// when the display cannot be reached.
bool click_button(unsigned button, int x = 10, int y = 10);

// Moves the pointer to (`x`, `y`) of the root window DISPLAY names, through XTEST, and
// waits until the server has handled it; false when the display cannot be reached.
bool move_pointer(int x, int y);

// Presses (`down`) or releases one mouse button at (`x`, `y`) of the root window, through
// XTEST, and waits until the server has handled it: a button held while the test does
// something else (a player holding fire).
bool set_button(unsigned button, bool down, int x = 10, int y = 10);

// Another X client holding an active grab of the whole pointer or keyboard on the
// display DISPLAY names, as a game with a confined cursor or a full-screen program does;
// the grab ends with the object; none asked: nothing is grabbed. Fails the test
// (ADD_FAILURE) and leaves `ok()` false when the server refuses it.
class ActiveGrab {
public:
    enum class Of { Pointer, Keyboard };
    explicit ActiveGrab(std::optional<Of> what);
    ~ActiveGrab();
    ActiveGrab(const ActiveGrab&) = delete;
    ActiveGrab& operator=(const ActiveGrab&) = delete;
    bool ok() const { return held_; }

private:
    xcb_connection_t* c_ = nullptr;
    bool held_ = false;
};

// A window manager or a compositing manager on the display DISPLAY names, from when the
// object is made (it returns once the program has taken the display over: a window
// manager has named its check window, so every window mapped from then on is managed;
// a compositing manager owns the `_NET_WM_CM_S0` selection) until it is dropped: openbox,
// fluxbox (which takes a client out of its frame before it hides the frame), xcompmgr
// (which draws every window on the root itself), or picom with its XRender or its OpenGL
// backend (which draws into the overlay window, in pieces, from the window list it read
// when it got to its events), each with its packaged settings. Fails
// the test (ADD_FAILURE) and leaves `ok()` false when it does not start or take the
// display within a minute.
class DesktopManager {
public:
    enum class Kind { Openbox, Fluxbox, Xcompmgr, PicomXrender, PicomGlx };
    explicit DesktopManager(Kind kind = Kind::Openbox);
    ~DesktopManager();
    DesktopManager(const DesktopManager&) = delete;
    DesktopManager& operator=(const DesktopManager&) = delete;
    bool ok() const { return managing_; }
    pid_t pid() const { return pid_; }
    // Stops the program (SIGSTOP) until `resume`, as a busy one that answers nothing.
    void hold();
    void resume();

private:
    pid_t pid_ = -1;
    bool managing_ = false;
    std::filesystem::path home_;  // fluxbox's settings folder, made for it
};

// The title of the window in front of the others a window manager lists
// (`_NET_CLIENT_LIST_STACKING`); empty when it lists none.
std::string front_window_title();

// The path of the built test game.
std::filesystem::path test_game_binary();

}  // namespace vantle::testing
