/*
 * Turns keyboard and mouse events from a session event tap into hotkey presses and releases, and
 * decides for each event whether it reaches the game. A thread of its own makes the tap, runs it
 * until it stays off or a better one may be possible, tears it down and starts over. Each event
 * goes through the callback to `handle_tap_event`, which works out the held modifiers and hands
 * keys and extra mouse buttons to their handlers. These look up bound slots, fire the matching
 * ones and remember dropped presses. Everything the callback shares with the thread is atomic, so
 * it needs no lock in this code.
 */
#include "hotkeys/tap.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "audio/mic_chain.h"
#include "core/log.h"
#include "hotkeys/shortcut.h"
#include "hotkeys/slots.h"
#include "input_overlay/samples.h"
#include "platform/input_tap.h"
#include "platform/platform.h"
#include "util/threads.h"

namespace vantle::hotkeys {

namespace {

using namespace std::chrono_literals;

// Left and right mouse down and up, key down and up, flags changed, other mouse down
// and up.
constexpr std::uint64_t kEventMask = 0x6001C1E;
// Input key numbers of the mouse buttons: left, right, middle, back, forward.
constexpr int kKeyLeftMouse = 85;
constexpr int kKeyRightMouse = 86;
constexpr int kKeyMiddleMouse = 87;

std::atomic<std::uint8_t> g_status{TAP_NEVER};
std::atomic<bool> g_filtering{false};
// The tap being run, 0 between taps. The callback needs it to turn the tap back on after the
// system has disabled it.
std::atomic<platform::TapRef> g_tap_ref{0};
// Borrowed pointer: the tap thread's shared_ptr keeps the layer alive, and that thread's loop has
// no exit.
std::atomic<platform::EventTapSystem*> g_layer{nullptr};
std::atomic<bool> g_passthrough{false};
std::atomic<bool (*)()> g_capture_active{nullptr};
// Keys (by key code) and mouse buttons whose press was dropped: their repeats and
// releases are dropped too.
std::array<std::atomic<std::uint64_t>, 2> g_swallowed_keys{};
std::atomic<std::uint32_t> g_swallowed_buttons{0};
std::once_flag g_tap_once;

// Mirrors the state into the microphone chain's push-to-talk key, where only the listening and
// filtering states count as a running tap.
void set_status(std::uint8_t s) {
    g_status.store(s);
    audio::push_to_talk_key().tap_running.store(s == TAP_LISTEN || s == TAP_FILTERING);
}

// With no probe installed this is false, and `handle_tap_event` then drops no new press.
bool capture_active() {
    auto probe = g_capture_active.load();
    return probe && probe();
}

// Adds (or removes) a key code to the swallowed set; true when it was in it.
bool swallow_key(std::int64_t code, bool add) {
    // Two 64-bit words cover codes 0 to 127. Code 70, for example, is bit 6 of word 1.
    if (code < 0 || code > 127) return false;
    const std::uint64_t bit = std::uint64_t{1} << (code % 64);
    auto& word = g_swallowed_keys[static_cast<std::size_t>(code / 64)];
    // One atomic step both changes the set and tells what was there before, so a release can test
    // and clear its entry with a single call.
    const std::uint64_t before = add ? word.fetch_or(bit) : word.fetch_and(~bit);
    return (before & bit) != 0;
}
bool key_swallowed(std::int64_t code) {
    if (code < 0 || code > 127) return false;
    return (g_swallowed_keys[static_cast<std::size_t>(code / 64)].load() >> (code % 64)) & 1;
}
bool swallow_button(std::int64_t n, bool add) {
    // `n` must be 0 to 31, or the shift is undefined; `handle_other_mouse` clamps the button
    // number before it gets here.
    const std::uint32_t bit = std::uint32_t{1} << n;
    const std::uint32_t before = add ? g_swallowed_buttons.fetch_or(bit) : g_swallowed_buttons.fetch_and(~bit);
    return (before & bit) != 0;
}

void set_recorded_key(int number, bool down) {
    // Negative numbers mark keys the overlay does not record, such as the two Command keys in
    // `kModifierKeys`.
    if (number >= 0 && input_overlay::input_overlay_armed()) input_overlay::set_live_key(number, down);
}

struct Candidate {
    std::uint8_t slot = 0;
    std::uint8_t modifiers = 0;
};
struct Candidates {
    // Each slot adds at most one candidate, so SLOT_COUNT entries always suffice and the
    // callback's lookup needs no allocation.
    std::array<Candidate, SLOT_COUNT> items{};
    std::size_t count = 0;
};

Candidates candidates_for(HotkeyKind kind, std::int64_t code) {
    Candidates c;
    for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
        // Each word is loaded once and its modifiers are copied out, so the later comparisons work
        // on one snapshot even if a slot is bound again meanwhile. Modifiers are not filtered
        // here, since `fire_matching_bindings` has to weigh the candidates against each other.
        const std::uint32_t word = slot_binding(i).load(std::memory_order_acquire);
        if (word == 0 || binding_kind(word) != static_cast<std::uint8_t>(kind) || binding_code(word) != code) continue;
        c.items[c.count++] = Candidate{static_cast<std::uint8_t>(i), binding_modifiers(word)};
    }
    return c;
}

// Fires the candidates the held modifiers match: an exact match, or a binding whose
// modifiers are a strict subset of the held ones unless another held binding needs
// more of them. True when a match asks to drop the event.
bool fire_matching_bindings(const Candidates& c, std::uint8_t held, bool may_drop) {
    bool drop = false;
    for (std::size_t i = 0; i < c.count; ++i) {
        const Candidate& me = c.items[i];
        // Push-to-talk works whatever modifiers are held, and its press never asks for the event
        // to be dropped.
        if (me.slot == SLOT_PUSH_TO_TALK) {
            press_push_to_talk();
            continue;
        }
        // A binding that needs a modifier which is not held cannot match.
        if ((me.modifiers & ~held) != 0) continue;
        bool matches = true;
        if (me.modifiers != held) {
            for (std::size_t j = 0; j < c.count; ++j) {
                const Candidate& other = c.items[j];
                if (other.slot == SLOT_PUSH_TO_TALK || other.slot == me.slot) continue;
                // Say F9 and Shift+F9 are both bound. With Control and Shift held, F9 needs none
                // and Shift+F9 needs one, so only Shift+F9 fires. With Control alone, Shift+F9 is
                // not satisfied and plain F9 fires. Bindings needing equally many modifiers do not
                // exclude each other.
                if ((other.modifiers & ~held) == 0 && std::popcount(other.modifiers) > std::popcount(me.modifiers)) {
                    matches = false;
                    break;
                }
            }
        }
        if (!matches) continue;
        if (may_drop && slot_may_hold_back(me.slot)) drop = true;
        // The exchange lets only the first press through until `release_held_slots` clears the
        // flag. The drop decision above is made regardless, so a further press of a held slot can
        // still be kept from the game.
        if (!slot_held(me.slot).exchange(true)) fire_hotkey_action(me.slot);
    }
    return drop;
}

// Modifier keys: (key code, device-dependent bit, device-independent flag, key number).
struct ModifierKey {
    std::int64_t code;
    std::uint64_t device_bit;
    std::uint64_t flag;
    int number;
};
constexpr std::array<ModifierKey, 8> kModifierKeys = {{
    {54, 0x10, 0x100000, -1},   // right Command
    {55, 0x08, 0x100000, -1},   // left Command
    {56, 0x02, 0x20000, 48},    // left Shift
    {60, 0x04, 0x20000, 49},    // right Shift
    {59, 0x01, 0x40000, 50},    // left Control
    {62, 0x2000, 0x40000, 51},  // right Control
    {58, 0x20, 0x80000, 52},    // left Option
    {61, 0x40, 0x80000, 53},    // right Option
}};
// The union of the device bits in the table above. If none of them is set in an event, the sides
// cannot be told apart and the general flag decides.
constexpr std::uint64_t kDeviceBitsMask = 0x207F;
constexpr std::uint64_t kAlphaShift = 0x10000;

void handle_flags_changed(const TapInput& e) {
    // Key code 57 is Caps Lock. Its flag tells whether the lock is on, so the key is recorded as
    // down for as long as the lock stays on.
    if (e.keycode == 57) {
        set_recorded_key(59, (e.flags & kAlphaShift) != 0);
        return;
    }
    for (const auto& m : kModifierKeys) {
        if (m.code != e.keycode) continue;
        // A flags event does not say whether the key went up or down, so this is read from the
        // flags. If right Shift is released while left Shift stays held, 0x20000 is still set, but
        // 0x04 is clear and 0x02 set, so right Shift is correctly recorded as up.
        const bool down = (e.flags & kDeviceBitsMask) != 0 ? (e.flags & m.device_bit) != 0 : (e.flags & m.flag) != 0;
        set_recorded_key(m.number, down);
        return;
    }
}

bool handle_key(const TapInput& e, bool down, std::uint8_t held, bool may_drop) {
    // A repeat follows the fate of its first press and fires nothing, so holding a shortcut
    // neither starts its action again nor leaks repeats to the game.
    if (down && e.autorepeat) return !key_swallowed(e.keycode);
    if (down) {
        set_recorded_key(input_overlay::input_key_number(e.keycode), true);
        const Candidates c = candidates_for(HotkeyKind::Key, e.keycode);
        if (c.count != 0 && fire_matching_bindings(c, held, may_drop)) {
            swallow_key(e.keycode, true);
            return false;
        }
        // Removes an entry left over from an earlier press whose release never arrived; otherwise
        // the release of this passed press would be dropped.
        swallow_key(e.keycode, false);
        return true;
    }
    if (!e.autorepeat) set_recorded_key(input_overlay::input_key_number(e.keycode), false);
    // The range check keeps the narrowing cast from turning a bad key code into another, valid
    // one. Slots are released whatever modifiers are held now, because the user may let go of
    // those first.
    if (e.keycode >= 0 && e.keycode <= 0xFFFF)
        release_held_slots(static_cast<std::uint8_t>(HotkeyKind::Key), static_cast<std::uint16_t>(e.keycode));
    // The release is dropped exactly when its press was remembered as dropped, even if passthrough
    // was switched on or the capture ended in between.
    return !swallow_key(e.keycode, false);
}

bool handle_other_mouse(const TapInput& e, bool down, std::uint8_t held, bool may_drop) {
    // Clamping keeps the number valid for the 32-bit button set: button 40 is handled as 31, and a
    // negative one as 0.
    const std::int64_t n = e.button < 0 ? 0 : (e.button > 31 ? 31 : e.button);
    if (n <= 1) {
        set_recorded_key(n == 0 ? kKeyLeftMouse : kKeyRightMouse, down);
        return true;
    }
    // Buttons 2, 3 and 4 become input keys 87, 88 and 89; higher ones can be bound but are not
    // recorded.
    if (n <= 4) set_recorded_key(kKeyMiddleMouse + static_cast<int>(n - 2), down);
    if (down) {
        const Candidates c = candidates_for(HotkeyKind::Mouse, n);
        if (c.count != 0 && fire_matching_bindings(c, held, may_drop)) {
            swallow_button(n, true);
            return false;
        }
        swallow_button(n, false);
        return true;
    }
    release_held_slots(static_cast<std::uint8_t>(HotkeyKind::Mouse), static_cast<std::uint16_t>(n));
    return !swallow_button(n, false);
}

const platform::TapEvent* tap_callback(std::uint32_t type, const platform::TapEvent* event) {
    platform::EventTapSystem* layer = g_layer.load();
    // Handled before the event is looked at, since these notices report on the tap itself and
    // carry no input. Without enabling it again here, hotkeys would stay dead until `run_tap` next
    // checks the tap.
    if (type == platform::EVENT_TAP_DISABLED_BY_TIMEOUT || type == platform::EVENT_TAP_DISABLED_BY_USER_INPUT) {
        if (const platform::TapRef tap = g_tap_ref.load(); tap != 0 && layer) layer->event_tap_enable(tap, true);
        return event;
    }
    if (!event || !layer) return event;
    TapInput in;
    in.type = type;
    in.flags = layer->event_get_flags(event);
    if (type == platform::EVENT_KEY_DOWN || type == platform::EVENT_KEY_UP || type == platform::EVENT_FLAGS_CHANGED) {
        in.keycode = layer->event_get_integer_value_field(event, platform::FIELD_KEYBOARD_KEYCODE);
        in.autorepeat = layer->event_get_integer_value_field(event, platform::FIELD_KEYBOARD_AUTOREPEAT) != 0;
    } else if (type == platform::EVENT_OTHER_MOUSE_DOWN || type == platform::EVENT_OTHER_MOUSE_UP) {
        in.button = layer->event_get_integer_value_field(event, platform::FIELD_MOUSE_BUTTON_NUMBER);
    }
    // Returning null is what drops the event in a filtering tap.
    return handle_tap_event(in, g_filtering.load()) ? event : nullptr;
}

platform::TapRef make_tap(platform::EventTapSystem& layer, std::uint32_t option) {
    const platform::TapRef tap = layer.event_tap_create(platform::TAP_LOCATION_SESSION, platform::TAP_PLACEMENT_HEAD,
                                                        option, kEventMask, &tap_callback);
    if (tap == 0) return 0;
    // A tap that was created but is not enabled counts as a failure and is given back here, so the
    // caller owns a tap only when the result is not 0.
    if (layer.event_tap_is_enabled(tap)) return tap;
    layer.mach_port_invalidate(tap);
    layer.release_tap(tap);
    return 0;
}

bool prompt_allowed() {
    const char* v = std::getenv("VANTLE_NO_PERMISSION_PROMPT");
    return !(v && std::strcmp(v, "1") == 0);
}

// Runs a made tap until it stays off or (listen-only) Accessibility arrives.
void run_tap(platform::EventTapSystem& layer, platform::TapRef tap, bool filtering) {
    const platform::RunLoopSourceRef source = layer.run_loop_source_create(tap);
    layer.run_loop_add_source(source);
    layer.event_tap_enable(tap, true);
    bool switched_off = false;
    // Each pass runs the loop for up to 2 seconds, so the trust check on every fifth pass comes
    // about every 10 seconds. Leaving the loop for it lets the thread make a filtering tap
    // instead.
    for (std::uint64_t pass = 1;; ++pass) {
        layer.run_loop_run(2.0);
        if (!layer.event_tap_is_enabled(tap)) {
            // One attempt to revive the tap in place; if it stays off, it has to be made anew.
            layer.event_tap_enable(tap, true);
            if (!layer.event_tap_is_enabled(tap)) {
                switched_off = true;
                break;
            }
        }
        if (!filtering && pass % 5 == 0 && layer.ax_is_process_trusted()) break;
    }
    if (switched_off) write_log_line("hotkeys: the event tap was switched off; making it again");
    // Cleared before the teardown, so that the callback cannot enable a tap that is about to be
    // released. This function takes over ownership of `tap` and releases it with its source.
    g_tap_ref.store(0);
    g_filtering.store(false);
    layer.event_tap_enable(tap, false);
    layer.run_loop_remove_source(source);
    layer.mach_port_invalidate(tap);
    layer.release_source(source);
    layer.release_tap(tap);
}

void tap_thread_body(std::shared_ptr<platform::EventTapSystem> layer, std::shared_ptr<platform::Clock> clock) {
    g_layer.store(layer.get());
    bool reported = false;
    for (;;) {
        // Both permissions are read again on every round, so a grant made while the program runs
        // is picked up without a restart.
        const bool trusted = layer->ax_is_process_trusted();
        const bool listen = layer->preflight_listen_event_access();
        platform::TapRef tap = 0;
        bool filtering = false;
        if (trusted) {
            tap = make_tap(*layer, platform::TAP_OPTION_DEFAULT);
            filtering = tap != 0;
        }
        // Also the fallback when the process is trusted but the filtering tap could not be made.
        if (tap == 0 && listen) tap = make_tap(*layer, platform::TAP_OPTION_LISTEN_ONLY);
        if (tap == 0) {
            set_status(TAP_NONE);
            if (!reported) {
                write_log_line(fmt::format("hotkeys: no event tap (Input Monitoring not allowed: preflight {})",
                                           listen ? "true" : "false"));
                if (prompt_allowed()) layer->request_listen_event_access();
            }
            clock->sleep_for(3s);
            // Keeps the log line and the permission request to one per outage. A tap that ran
            // resets it, so a later outage is reported again.
            reported = true;
            continue;
        }
        // Stored before the tap is run, because the callback reads both from its first event on.
        g_tap_ref.store(tap);
        g_filtering.store(filtering);
        set_status(filtering ? TAP_FILTERING : TAP_LISTEN);
        write_log_line(fmt::format("hotkeys: listening through an event tap ({})",
                                   filtering ? "keys can be kept from the game"
                                             : "listen only: Accessibility not allowed"));
        run_tap(*layer, tap, filtering);
        // The pause keeps a tap that is switched off straight away from turning this into a busy
        // loop.
        clock->sleep_for(500ms);
        reported = false;
    }
}

std::mutex g_supervisor_mu;

}  // namespace

std::uint8_t tap_status() { return g_status.load(); }

std::atomic<bool>& live_hotkey_passthrough() { return g_passthrough; }

void set_capture_active_probe(bool (*probe)()) { g_capture_active.store(probe); }

// Reads only the side-independent flags, so left and right keys count alike: 0x120000 gives Shift
// and Command. Other flags, such as Caps Lock, are ignored and cannot spoil an exact match.
std::uint8_t modifiers_of_flags(std::uint64_t flags) {
    std::uint8_t m = 0;
    if (flags & 0x40000) m |= MOD_CONTROL;
    if (flags & 0x80000) m |= MOD_OPTION;
    if (flags & 0x20000) m |= MOD_SHIFT;
    if (flags & 0x100000) m |= MOD_COMMAND;
    return m;
}

bool handle_tap_event(const TapInput& e, bool filtering) {
    // Only presses depend on this. Repeats and releases follow the swallowed sets instead, so a
    // change of these settings in mid-press cannot split a press from its release.
    const bool may_drop = filtering && capture_active() && !g_passthrough.load();
    const std::uint8_t held = modifiers_of_flags(e.flags);
    switch (e.type) {
        case platform::EVENT_KEY_DOWN: return handle_key(e, true, held, may_drop);
        case platform::EVENT_KEY_UP: return handle_key(e, false, held, may_drop);
        case platform::EVENT_FLAGS_CHANGED: handle_flags_changed(e); return true;
        case platform::EVENT_LEFT_MOUSE_DOWN: set_recorded_key(kKeyLeftMouse, true); return true;
        case platform::EVENT_LEFT_MOUSE_UP: set_recorded_key(kKeyLeftMouse, false); return true;
        case platform::EVENT_RIGHT_MOUSE_DOWN: set_recorded_key(kKeyRightMouse, true); return true;
        case platform::EVENT_RIGHT_MOUSE_UP: set_recorded_key(kKeyRightMouse, false); return true;
        case platform::EVENT_OTHER_MOUSE_DOWN: return handle_other_mouse(e, true, held, may_drop);
        case platform::EVENT_OTHER_MOUSE_UP: return handle_other_mouse(e, false, held, may_drop);
        default: return true;
    }
}

void clear_swallowed_for_testing() {
    for (auto& w : g_swallowed_keys) w.store(0);
    g_swallowed_buttons.store(0);
}

void hotkey_tap_start() {
    std::call_once(g_tap_once, [] {
        const auto p = platform::current_platform();
        // The platform must be in place before the first call, since returning here uses up the
        // once flag as well.
        if (!p || !p->event_taps || !p->clock) return;
        auto t = spawn_named_thread("mac-hotkeys", [layer = p->event_taps, clock = p->clock] {
            tap_thread_body(layer, clock);
        }, DEFAULT_THREAD_STACK_BYTES);
        if (t.ok()) t->detach();
    });
}

void hotkey_supervisor_notify(bool) {
    // No privileged helper exists here: the record stays idle and drops the notice.
    std::lock_guard lk(g_supervisor_mu);
}

void hotkey_supervisor_notify_input_recording(bool) { std::lock_guard lk(g_supervisor_mu); }

// The argument is true when no shortcut has to be kept from the game.
void hotkey_supervisor_refresh() { hotkey_supervisor_notify(g_passthrough.load() || !capture_active()); }

}  // namespace vantle::hotkeys
