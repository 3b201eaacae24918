// The desktop machine's key tap against a private Xvfb: a press of a bound key or mouse
// button reaches the tap's callback exactly once, whether the tap's own grab takes the
// press, another program holds the keyboard or the pointer, or the left button is held
// over a game (its implicit grab).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "desktop/private_x.h"
#include "platform/linux/x11/x11.h"

namespace vantle::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::ActiveGrab;
using testing::PrivateX;
using testing::TestGame;

// macOS key codes of F8 (bound) and A (bound to nothing); the tap's number of the back
// button (bound); the X keycodes and buttons that make them.
constexpr std::int64_t kTapF8 = 0x64, kTapA = 0x00, kTapBack = 3;
constexpr unsigned kXF8 = 74, kXA = 38, kXBack = 8, kXLeft = 1;

// What the callback heard, in order: the event type and its key code or button number.
struct HeardEvent {
    std::uint32_t type = 0;
    std::int64_t code = 0;
};
std::mutex g_heard_mu;
std::condition_variable g_heard_cv;
std::vector<HeardEvent> g_heard;
std::atomic<EventTapSystem*> g_tap_layer{nullptr};

// Keeps F8 and the back button from the applications, as a bound save key does.
const TapEvent* on_tap_event(std::uint32_t type, const TapEvent* e) {
    EventTapSystem* layer = g_tap_layer.load();
    HeardEvent h{type, -1};
    if (type == EVENT_KEY_DOWN || type == EVENT_KEY_UP)
        h.code = layer->event_get_integer_value_field(e, FIELD_KEYBOARD_KEYCODE);
    else if (type == EVENT_OTHER_MOUSE_DOWN || type == EVENT_OTHER_MOUSE_UP)
        h.code = layer->event_get_integer_value_field(e, FIELD_MOUSE_BUTTON_NUMBER);
    const bool key = type == EVENT_KEY_DOWN || type == EVENT_KEY_UP;
    const bool keep = key ? h.code == kTapF8
                          : (type == EVENT_OTHER_MOUSE_DOWN || type == EVENT_OTHER_MOUSE_UP) && h.code == kTapBack;
    {
        std::lock_guard lk(g_heard_mu);
        g_heard.push_back(h);
    }
    g_heard_cv.notify_all();
    return keep ? nullptr : e;
}

// A filtering tap run on a thread of its own, as the hotkeys run theirs, holding F8 and
// the back button.
class TapThread {
public:
    explicit TapThread(EventTapSystem& layer) : layer_(layer) {
        g_tap_layer.store(&layer);
        thread_ = std::thread([this] {
            const TapRef tap = layer_.event_tap_create(TAP_LOCATION_SESSION, TAP_PLACEMENT_HEAD, TAP_OPTION_DEFAULT,
                                                       ~0ull, &on_tap_event);
            const RunLoopSourceRef source = tap ? layer_.run_loop_source_create(tap) : 0;
            layer_.run_loop_add_source(source);
            layer_.event_tap_enable(tap, true);
            made_.store(tap != 0 ? 1 : -1);
            while (tap != 0 && !stop_.load()) layer_.run_loop_run(0.1);
            layer_.run_loop_remove_source(source);
            layer_.mach_port_invalidate(tap);
            layer_.release_source(source);
            layer_.release_tap(tap);
        });
    }
    ~TapThread() {
        stop_.store(true);
        thread_.join();
    }
    // Waits until the tap is made; false when it could not be.
    bool made() {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (made_.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return made_.load() == 1;
    }

private:
    EventTapSystem& layer_;
    std::atomic<int> made_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Whether a grab of the key (or button) on the root is taken by another client: a
// grab of our own fails then.
bool grab_taken(bool button, unsigned code) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto ck = button ? xcb_grab_button_checked(c, 0, root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                                                     XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                                     static_cast<std::uint8_t>(code), XCB_MOD_MASK_ANY)
                           : xcb_grab_key_checked(c, 0, root, XCB_MOD_MASK_ANY, static_cast<xcb_keycode_t>(code),
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* err = xcb_request_check(c, ck);
    const bool taken = err != nullptr;
    std::free(err);
    xcb_disconnect(c);  // a grab that was ours goes with the connection
    return taken;
}

// Waits until the callback has heard `type` for `code` after the first `from` events;
// the number of events heard then.
std::optional<std::size_t> wait_heard(std::size_t from, std::uint32_t type, std::int64_t code) {
    std::unique_lock lk(g_heard_mu);
    std::optional<std::size_t> at;
    g_heard_cv.wait_for(lk, 30s, [&] {
        for (std::size_t i = from; i < g_heard.size(); ++i)
            if (g_heard[i].type == type && g_heard[i].code == code) at = g_heard.size();
        return at.has_value();
    });
    return at;
}

std::size_t count_heard(std::size_t from, std::size_t to, std::uint32_t type, std::int64_t code) {
    std::lock_guard lk(g_heard_mu);
    std::size_t n = 0;
    for (std::size_t i = from; i < to && i < g_heard.size(); ++i) n += g_heard[i].type == type && g_heard[i].code == code;
    return n;
}

TEST(X11EventTap, EachPressOfABoundKeyOrButtonReachesTheCallbackOnceWhoeverHoldsTheGrab) {
    PrivateX x(640, 360);
    ASSERT_TRUE(x.ok());
    // A game under the pointer: a held left button is its implicit grab.
    TestGame::Options game;
    game.width = 640;
    game.height = 360;
    game.tone_hz = 0;
    TestGame g(game);
    Facilities f = make_facilities(system_process_table(), system_info(), [] {
        return std::vector<HeldKey>{HeldKey{static_cast<std::uint16_t>(kTapF8), 0, false},
                                    HeldKey{static_cast<std::uint16_t>(kTapBack), 0, true}};
    });
    ASSERT_TRUE(f.missing.empty()) << f.missing;
    const auto listed = std::chrono::steady_clock::now() + 30s;
    auto game_listed = [&] {
        if (auto list = f.windows->copy_window_info(kWindowListOptionOnScreenOnly, kNullWindowID))
            for (const auto& w : *list)
                if (w[kWindowName] == game.title) return true;
        return false;
    };
    while (!game_listed() && std::chrono::steady_clock::now() < listed) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(game_listed()) << "the game's window never showed";
    TapThread tap(*f.event_taps);
    ASSERT_TRUE(tap.made());
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!(grab_taken(false, kXF8) && grab_taken(true, kXBack)) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(grab_taken(false, kXF8) && grab_taken(true, kXBack)) << "the tap never grabbed its key and button";

    struct Case {
        const char* name;
        std::optional<ActiveGrab::Of> grab;
        std::function<bool()> press;
        bool button;
    };
    const Case cases[] = {
        {"F8 through the tap's own grab", std::nullopt, [] { return testing::type_key(kXF8); }, false},
        {"F8 while another program grabs the keyboard", ActiveGrab::Of::Keyboard,
         [] { return testing::type_key(kXF8); }, false},
        {"the back button through the tap's own grab", std::nullopt, [] { return testing::click_button(kXBack); },
         true},
        {"the back button while another program grabs the pointer", ActiveGrab::Of::Pointer,
         [] { return testing::click_button(kXBack); }, true},
        {"the back button while the left button is held over the game", std::nullopt,
         [] {
             return testing::set_button(kXLeft, true) && testing::click_button(kXBack) &&
                    testing::set_button(kXLeft, false);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ActiveGrab grab(c.grab);
        ASSERT_TRUE(grab.ok());
        std::size_t from = 0;
        {
            std::lock_guard lk(g_heard_mu);
            from = g_heard.size();
        }
        ASSERT_TRUE(c.press());
        const std::uint32_t down = c.button ? EVENT_OTHER_MOUSE_DOWN : EVENT_KEY_DOWN;
        const std::uint32_t up = c.button ? EVENT_OTHER_MOUSE_UP : EVENT_KEY_UP;
        const std::int64_t code = c.button ? kTapBack : kTapF8;
        // A kept press freezes the pointer or keyboard until the tap answers its grab,
        // and the release comes after that answer: a key typed meanwhile on the other
        // device may be heard first. So the release is waited for before the marker.
        ASSERT_TRUE(wait_heard(from, up, code)) << "the release was never heard";
        // A key bound to nothing, typed after: once it is heard, so is everything before.
        ASSERT_TRUE(testing::type_key(kXA));
        const auto to = wait_heard(from, EVENT_KEY_DOWN, kTapA);
        ASSERT_TRUE(to) << "the key typed after was never heard";
        EXPECT_EQ(count_heard(from, *to, down, code), 1u);
        EXPECT_EQ(count_heard(from, *to, up, code), 1u);
    }
}

}  // namespace
}  // namespace vantle::platform::x11
