// The keyboard and mouse event tap on X11.
//
// XInput2 raw events on the root window show every key, modifier and mouse button
// without taking them from anyone, and they arrive while another program holds the
// pointer or keyboard (a game with a confined cursor, a held button's implicit grab),
// when no passive grab of ours can start. So the tap's callback hears each press from
// its raw event. A key or mouse button the daemon may keep from the game (a bound
// hotkey) is also taken with a passive grab of that key or button (any modifiers,
// keyboard or pointer frozen until we answer) while the binding exists; the grab's copy
// of the press only carries the callback's answer back, dropped or replayed to the game,
// and never reaches the callback a second time. Every other key and button reaches the
// game untouched.
//
// Taps, run-loop sources and the run loop belong to the thread that runs them, as on
// the system this layer mirrors; each tap has its own connection.
#include "platform/linux/x11/facilities.h"

#include <poll.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/log.h"
#include "platform/linux/x11/keymap.h"
#include "platform/sim/input.h"  // the layer's event record (one definition for the program)

namespace vantle::platform::x11 {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Flags of the event record: device-independent modifier flags and the per-key bits.
constexpr std::uint64_t kFlagAlphaShift = 0x10000;
constexpr std::uint64_t kFlagShift = 0x20000;
constexpr std::uint64_t kFlagControl = 0x40000;
constexpr std::uint64_t kFlagOption = 0x80000;
constexpr std::uint64_t kFlagCommand = 0x100000;

struct ModifierKey {
    std::uint32_t evdev;
    std::uint64_t device_bit;
    std::uint64_t flag;
};
constexpr std::array<ModifierKey, 8> kModifierKeys = {{
    {42, 0x02, kFlagShift},   {54, 0x04, kFlagShift},  {29, 0x01, kFlagControl}, {97, 0x2000, kFlagControl},
    {56, 0x20, kFlagOption},  {100, 0x40, kFlagOption}, {125, 0x08, kFlagCommand}, {126, 0x10, kFlagCommand},
}};
constexpr std::uint32_t kCapsLock = 58;

// How often the run loop looks at the bindings to grab.
constexpr std::chrono::milliseconds kGrabRefresh{100};

// What was pressed, and which of its two copies this is.
enum class Pressed : std::uint8_t { Key, Button };
enum class HeardThrough : std::uint8_t { RawEvent, Grab };

// One press the callback has answered, heard from its raw event or through a grab,
// until its other copy arrives. The server stamps both copies of one press with the
// same time; the raw one comes first, except while a grab of ours is already active
// (then the server sends us no raw events at all).
struct Press {
    std::uint32_t time = 0;
    std::uint32_t code = 0;  // X keycode or button
    Pressed what = Pressed::Key;
    HeardThrough heard = HeardThrough::RawEvent;
    bool pass = true;
    bool waiting = false;
};
// The two copies of a press arrive next to each other, so a few presses suffice; a
// copy that never comes (another program held the grab) is written over in time.
constexpr std::size_t kPressesKept = 16;

struct Tap {
    std::unique_ptr<Connection> conn;
    TapCallback callback = nullptr;
    std::uint32_t option = TAP_OPTION_DEFAULT;
    std::uint64_t mask = 0;
    bool enabled = true;  // a new tap is on, as the system makes them
    bool in_run_loop = false;
    std::uint8_t xi_opcode = 0;
    std::set<std::uint32_t> grabbed;          // X keycodes
    std::set<std::uint32_t> grabbed_buttons;  // X button numbers
    // Keys and buttons whose press was kept: the grab stays active until they are let
    // go, and their release comes to us through it (not as a raw event).
    std::set<std::uint32_t> kept_keys, kept_buttons;
    std::set<std::uint32_t> down;     // X keycodes held now
    std::array<Press, kPressesKept> presses{};
    std::size_t next_press = 0;
    std::uint64_t device_bits = 0;
    bool caps = false;
    bool grab_failure_logged = false;
    bool button_grab_failure_logged = false;
};

// The X button of the tap's mouse button number (the inverse of `X11Input::button`):
// 2 middle, 3 back (X 8), 4 forward (X 9), then X 10 and up; none for the wheel's.
std::optional<std::uint32_t> x_button_of_tap_button(std::uint32_t n) {
    switch (n) {
        case 2: return 2;
        case 3: return 8;
        case 4: return 9;
        default: return n >= 5 && n <= 250 ? std::optional<std::uint32_t>(n + 5) : std::nullopt;
    }
}

class X11Input final : public EventTapSystem {
public:
    X11Input(std::shared_ptr<Session> s, HeldKeys held) : s_(std::move(s)), held_(std::move(held)) {}

    bool ax_is_process_trusted() override { return s_->connection() != nullptr; }
    bool preflight_listen_event_access() override { return s_->connection() != nullptr; }
    bool request_listen_event_access() override { return s_->connection() != nullptr; }

    TapRef event_tap_create(std::uint32_t, std::uint32_t, std::uint32_t option, std::uint64_t mask,
                            TapCallback callback) override {
        if (!callback) return 0;
        auto c = Connection::open();
        if (!c.ok()) return 0;
        auto tap = std::make_unique<Tap>();
        tap->conn = std::move(*c);
        tap->callback = callback;
        tap->option = option;
        tap->mask = mask;
        auto xi = select_raw_events(tap->conn->get(), tap->conn->root(),
                                    XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                                        XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
                                        XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE);
        if (!xi.ok()) {
            log_once("platform: " + xi.error() + "; no keys can be heard");
            return 0;
        }
        tap->xi_opcode = *xi;
        std::lock_guard lk(mu_);
        const TapRef ref = next_++;
        taps_.emplace(ref, std::move(tap));
        return ref;
    }

    bool event_tap_is_enabled(TapRef ref) override {
        std::lock_guard lk(mu_);
        Tap* t = find(ref);
        return t && t->enabled && !t->conn->broken();
    }

    void event_tap_enable(TapRef ref, bool enable) override {
        std::lock_guard lk(mu_);
        Tap* t = find(ref);
        if (!t || t->conn->broken()) return;
        t->enabled = enable;
        if (!enable) release_grabs(*t);
    }

    RunLoopSourceRef run_loop_source_create(TapRef ref) override {
        std::lock_guard lk(mu_);
        if (!find(ref)) return 0;
        const RunLoopSourceRef s = next_++;
        sources_[s] = ref;
        return s;
    }
    void run_loop_add_source(RunLoopSourceRef source) override { set_in_run_loop(source, true); }
    void run_loop_remove_source(RunLoopSourceRef source) override { set_in_run_loop(source, false); }

    // Handles the events of the taps in the run loop for `seconds`; the callback runs
    // here, on the caller's thread.
    void run_loop_run(double seconds) override {
        const auto until = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                    std::chrono::duration<double>(std::max(seconds, 0.0)));
        for (;;) {
            std::vector<Tap*> taps;
            {
                std::lock_guard lk(mu_);
                for (auto& [ref, t] : taps_)
                    if (t->in_run_loop && t->enabled && !t->conn->broken()) taps.push_back(t.get());
            }
            const auto now = SteadyClock::now();
            if (now >= until) return;
            if (taps.empty()) {
                std::this_thread::sleep_for(std::min<SteadyClock::duration>(until - now, kGrabRefresh));
                continue;
            }
            if (now - last_refresh_ >= kGrabRefresh) {
                last_refresh_ = now;
                const auto held = held_ ? held_() : std::vector<HeldKey>{};
                std::set<std::uint32_t> codes, buttons;
                for (const auto& k : held) {
                    if (k.button) {
                        if (auto b = x_button_of_tap_button(k.key_code)) buttons.insert(*b);
                    } else if (auto e = evdev_of_mac_key(k.key_code)) {
                        codes.insert(x_keycode_of_evdev(*e));
                    }
                }
                for (Tap* t : taps) {
                    if (t->option == TAP_OPTION_LISTEN_ONLY) continue;
                    set_grabs(*t, codes);
                    set_button_grabs(*t, buttons);
                }
            }
            std::vector<pollfd> fds;
            for (Tap* t : taps) fds.push_back(pollfd{xcb_get_file_descriptor(t->conn->get()), POLLIN, 0});
            const auto wait = std::min<SteadyClock::duration>(until - now, kGrabRefresh);
            bool pending = false;
            for (Tap* t : taps) pending = handle_events(*t) || pending;
            if (!pending)
                (void)poll(fds.data(), fds.size(),
                           static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1);
            for (Tap* t : taps) handle_events(*t);
        }
    }

    void mach_port_invalidate(TapRef ref) override {
        std::lock_guard lk(mu_);
        if (Tap* t = find(ref)) {
            t->enabled = false;
            release_grabs(*t);
        }
    }
    void release_source(RunLoopSourceRef source) override {
        std::lock_guard lk(mu_);
        sources_.erase(source);
    }
    void release_tap(TapRef ref) override {
        std::unique_ptr<Tap> gone;
        {
            std::lock_guard lk(mu_);
            auto it = taps_.find(ref);
            if (it == taps_.end()) return;
            gone = std::move(it->second);
            taps_.erase(it);
        }
    }

    std::uint64_t event_get_flags(const TapEvent* e) override { return e ? e->flags : 0; }
    std::int64_t event_get_integer_value_field(const TapEvent* e, std::uint32_t field) override {
        if (!e) return 0;
        switch (field) {
            case FIELD_KEYBOARD_KEYCODE: return e->keycode;
            case FIELD_KEYBOARD_AUTOREPEAT: return e->autorepeat;
            case FIELD_MOUSE_BUTTON_NUMBER: return e->button;
            default: return 0;
        }
    }

private:
    Tap* find(TapRef ref) {
        auto it = taps_.find(ref);
        return it == taps_.end() ? nullptr : it->second.get();
    }

    void set_in_run_loop(RunLoopSourceRef source, bool in) {
        std::lock_guard lk(mu_);
        auto it = sources_.find(source);
        if (it == sources_.end()) return;
        if (Tap* t = find(it->second)) {
            t->in_run_loop = in;
            if (!in) release_grabs(*t);
        }
    }

    void log_once(const std::string& line) {
        std::lock_guard lk(log_mu_);
        if (logged_.insert(line).second) write_log_line(line);
    }

    // Grabs exactly `codes` (X keycodes) on the root, with any modifiers.
    void set_grabs(Tap& t, const std::set<std::uint32_t>& codes) {
        if (codes == t.grabbed || t.conn->broken()) return;
        auto* xc = t.conn->get();
        for (std::uint32_t k : t.grabbed)
            if (!codes.count(k))
                xcb_ungrab_key(xc, static_cast<xcb_keycode_t>(k), t.conn->root(), XCB_MOD_MASK_ANY);
        std::set<std::uint32_t> now;
        for (std::uint32_t k : codes) {
            if (t.grabbed.count(k)) {
                now.insert(k);
                continue;
            }
            auto ck = xcb_grab_key_checked(xc, 1, t.conn->root(), XCB_MOD_MASK_ANY, static_cast<xcb_keycode_t>(k),
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC);
            if (auto* err = xcb_request_check(xc, ck)) {
                std::free(err);
                if (!t.grab_failure_logged)
                    write_log_line("platform: another program holds a hotkey's key; it reaches the game as well");
                t.grab_failure_logged = true;
                continue;
            }
            now.insert(k);
        }
        xcb_flush(xc);
        t.grabbed = std::move(now);
    }

    // Grabs exactly `buttons` (X button numbers) on the root, with any modifiers; the
    // pointer waits for our answer to each press.
    void set_button_grabs(Tap& t, const std::set<std::uint32_t>& buttons) {
        if (buttons == t.grabbed_buttons || t.conn->broken()) return;
        auto* xc = t.conn->get();
        for (std::uint32_t b : t.grabbed_buttons)
            if (!buttons.count(b)) xcb_ungrab_button(xc, static_cast<std::uint8_t>(b), t.conn->root(), XCB_MOD_MASK_ANY);
        std::set<std::uint32_t> now;
        for (std::uint32_t b : buttons) {
            if (t.grabbed_buttons.count(b)) {
                now.insert(b);
                continue;
            }
            auto ck = xcb_grab_button_checked(xc, 0, t.conn->root(),
                                              XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                                              XCB_GRAB_MODE_SYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                              static_cast<std::uint8_t>(b), XCB_MOD_MASK_ANY);
            if (auto* err = xcb_request_check(xc, ck)) {
                std::free(err);
                if (!t.button_grab_failure_logged)
                    write_log_line("platform: another program holds a hotkey's mouse button; it reaches the game as well");
                t.button_grab_failure_logged = true;
                continue;
            }
            now.insert(b);
        }
        xcb_flush(xc);
        t.grabbed_buttons = std::move(now);
    }

    void release_grabs(Tap& t) {
        set_grabs(t, {});
        set_button_grabs(t, {});
    }

    std::uint64_t flags_of(const Tap& t) const {
        std::uint64_t f = t.device_bits;
        for (const auto& m : kModifierKeys)
            if (t.device_bits & m.device_bit) f |= m.flag;
        if (t.caps) f |= kFlagAlphaShift;
        return f;
    }

    // Calls the tap's callback; true when it lets the event pass.
    static bool call(const Tap& t, std::uint32_t type, const TapEvent& e) {
        if (type < 64 && (t.mask & (std::uint64_t{1} << type)) == 0) return true;
        return t.callback(type, &e) != nullptr;
    }

    // Calls the tap's callback for a key; true when it lets the event pass.
    bool key(Tap& t, std::uint32_t keycode, bool down) {
        const std::uint32_t evdev = evdev_of_x_keycode(keycode);
        const auto mac = mac_key_of_evdev(evdev);
        bool pass = true;
        const bool repeat = down && t.down.count(keycode) != 0;
        if (down)
            t.down.insert(keycode);
        else
            t.down.erase(keycode);
        if (mac) {
            TapEvent e;
            e.keycode = *mac;
            const auto mod = std::find_if(kModifierKeys.begin(), kModifierKeys.end(),
                                          [&](const ModifierKey& m) { return m.evdev == evdev; });
            if (mod != kModifierKeys.end() || evdev == kCapsLock) {
                if (evdev == kCapsLock) {
                    if (down && !repeat) t.caps = !t.caps;
                } else if (down) {
                    t.device_bits |= mod->device_bit;
                } else {
                    t.device_bits &= ~mod->device_bit;
                }
                e.flags = flags_of(t);
                if (!repeat) call(t, EVENT_FLAGS_CHANGED, e);
            } else {
                e.flags = flags_of(t);
                e.autorepeat = repeat ? 1 : 0;
                pass = call(t, down ? EVENT_KEY_DOWN : EVENT_KEY_UP, e);
            }
        }
        return pass;
    }

    // A key's or button's press, from its raw event or through a grab: the callback's
    // answer, asked once per press (the other copy of the press takes the same answer).
    bool press(Tap& t, Pressed what, std::uint32_t code, std::uint32_t time, HeardThrough heard) {
        for (Press& p : t.presses) {
            if (p.waiting && p.time == time && p.code == code && p.what == what && p.heard != heard) {
                p.waiting = false;
                return p.pass;
            }
        }
        const bool pass = what == Pressed::Button ? button_event(t, code, true) : key(t, code, true);
        t.presses[t.next_press] = Press{time, code, what, heard, pass, true};
        t.next_press = (t.next_press + 1) % t.presses.size();
        return pass;
    }

    // Answers the press a grab holds (the keyboard or pointer stays frozen until the
    // answer reaches the server): replayed, the press goes on to the game; otherwise the
    // grab keeps it, and its release comes to us through the grab.
    void answer_grab(Tap& t, Pressed what, std::uint32_t code, bool pass) {
        const bool is_button = what == Pressed::Button;
        if (!pass) (is_button ? t.kept_buttons : t.kept_keys).insert(code);
        const auto mode = is_button ? (pass ? XCB_ALLOW_REPLAY_POINTER : XCB_ALLOW_ASYNC_POINTER)
                                    : (pass ? XCB_ALLOW_REPLAY_KEYBOARD : XCB_ALLOW_ASYNC_KEYBOARD);
        xcb_allow_events(t.conn->get(), static_cast<std::uint8_t>(mode), XCB_CURRENT_TIME);
        xcb_flush(t.conn->get());
    }

    // Calls the tap's callback for a button; true when it lets the event pass.
    bool button_event(Tap& t, std::uint32_t detail, bool down) {
        TapEvent e;
        e.flags = flags_of(t);
        std::uint32_t type = 0;
        switch (detail) {
            case 1: type = down ? EVENT_LEFT_MOUSE_DOWN : EVENT_LEFT_MOUSE_UP; break;
            case 3: type = down ? EVENT_RIGHT_MOUSE_DOWN : EVENT_RIGHT_MOUSE_UP; break;
            case 2: e.button = 2; break;
            case 8: e.button = 3; break;
            case 9: e.button = 4; break;
            default:
                if (detail < 10) return true;  // the wheel
                e.button = detail - 5;
        }
        if (type == 0) type = down ? EVENT_OTHER_MOUSE_DOWN : EVENT_OTHER_MOUSE_UP;
        e.button = type == EVENT_LEFT_MOUSE_DOWN || type == EVENT_LEFT_MOUSE_UP     ? 0
                   : type == EVENT_RIGHT_MOUSE_DOWN || type == EVENT_RIGHT_MOUSE_UP ? 1
                                                                                   : e.button;
        return call(t, type, e);
    }

    // Handles what arrived; true when there was anything.
    bool handle_events(Tap& t) {
        bool any = false;
        auto* xc = t.conn->get();
        while (xcb_generic_event_t* ev = xcb_poll_for_event(xc)) {
            any = true;
            const std::uint8_t type = ev->response_type & 0x7F;
            if (type == XCB_KEY_PRESS) {
                // Through a grab of ours: the keyboard waits for our answer.
                const auto* e = reinterpret_cast<xcb_key_press_event_t*>(ev);
                t.kept_keys.erase(e->detail);
                const bool pass = press(t, Pressed::Key, e->detail, e->time, HeardThrough::Grab);
                answer_grab(t, Pressed::Key, e->detail, pass);
            } else if (type == XCB_KEY_RELEASE) {
                const auto code = reinterpret_cast<xcb_key_release_event_t*>(ev)->detail;
                if (t.kept_keys.erase(code)) key(t, code, false);
            } else if (type == XCB_BUTTON_PRESS) {
                // Through a grab of ours: the pointer waits for our answer.
                const auto* e = reinterpret_cast<xcb_button_press_event_t*>(ev);
                t.kept_buttons.erase(e->detail);
                const bool pass = press(t, Pressed::Button, e->detail, e->time, HeardThrough::Grab);
                answer_grab(t, Pressed::Button, e->detail, pass);
            } else if (type == XCB_BUTTON_RELEASE) {
                const auto b = reinterpret_cast<xcb_button_release_event_t*>(ev)->detail;
                if (t.kept_buttons.erase(b)) button_event(t, b, false);
            } else if (type == XCB_GE_GENERIC) {
                auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
                auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev);
                if (ge->extension == t.xi_opcode) {
                    switch (ge->event_type) {
                        case XCB_INPUT_RAW_KEY_PRESS:
                            press(t, Pressed::Key, raw->detail, raw->time, HeardThrough::RawEvent);
                            break;
                        case XCB_INPUT_RAW_KEY_RELEASE:
                            // A kept key's release comes through the grab.
                            if (!t.kept_keys.count(raw->detail)) key(t, raw->detail, false);
                            break;
                        case XCB_INPUT_RAW_BUTTON_PRESS:
                            press(t, Pressed::Button, raw->detail, raw->time, HeardThrough::RawEvent);
                            break;
                        case XCB_INPUT_RAW_BUTTON_RELEASE:
                            if (!t.kept_buttons.count(raw->detail)) button_event(t, raw->detail, false);
                            break;
                        default: break;
                    }
                }
            }
            std::free(ev);
        }
        return any;
    }

    std::shared_ptr<Session> s_;
    HeldKeys held_;
    std::mutex mu_;
    std::map<TapRef, std::unique_ptr<Tap>> taps_;
    std::map<RunLoopSourceRef, TapRef> sources_;
    std::uint64_t next_ = 1;
    SteadyClock::time_point last_refresh_{};
    std::mutex log_mu_;
    std::set<std::string> logged_;
};

}  // namespace

std::shared_ptr<EventTapSystem> make_event_taps(std::shared_ptr<Session> session, HeldKeys held_keys) {
    return std::make_shared<X11Input>(std::move(session), std::move(held_keys));
}

}  // namespace vantle::platform::x11
