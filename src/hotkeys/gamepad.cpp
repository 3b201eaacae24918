/*
 * Polls the gamepads on one background thread and turns their events into overlay state, hotkey
 * actions or a single captured button. `handle_gamepad_event` sends axes to the overlay state,
 * presses to `button_pressed`, and releases to the held bits and slots. An armed capture takes the
 * next press before any slot sees it. The polling thread and the arm and disarm calls share
 * `g_capture` under its mutex.
 */
#include "hotkeys/gamepad.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "hotkeys/shortcut.h"
#include "hotkeys/slots.h"
#include "input_overlay/samples.h"
#include "platform/platform.h"
#include "util/threads.h"

namespace vantle::hotkeys {

namespace {

using namespace std::chrono_literals;
using CaptureCallback = std::function<void(std::uint16_t)>;

std::mutex g_capture_mu;
// Holds at most one waiting callback; arming again replaces it.
std::shared_ptr<const CaptureCallback> g_capture;
std::once_flag g_gamepad_once;

// Taking and clearing in one locked step gives the callback to a single press. It is called after
// the lock is released, so it could arm or disarm without deadlock.
std::shared_ptr<const CaptureCallback> take_capture() {
    std::lock_guard lk(g_capture_mu);
    return std::exchange(g_capture, nullptr);
}

void set_held_button(std::uint16_t code, bool down) {
    if (!input_overlay::input_overlay_armed()) return;
    // Code 1 lands on bit 32, so buttons use the upper half of the mask. Codes must stay within 1
    // to 32 to fit in 64 bits.
    const std::uint64_t bit = std::uint64_t{1} << (31 + code);
    auto& held = input_overlay::live_input_state().mask3;
    if (down)
        held.fetch_or(bit, std::memory_order_relaxed);
    else
        held.fetch_and(~bit, std::memory_order_relaxed);
}

void button_pressed(std::uint16_t code) {
    set_held_button(code, true);
    if (auto capture = take_capture()) {
        (*capture)(code);
        // A captured press ends here, so choosing a button that is already bound does not also
        // fire its action.
        return;
    }
    const auto kind = static_cast<std::uint8_t>(HotkeyKind::Gamepad);
    for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
        const std::uint32_t word = slot_binding(i).load(std::memory_order_acquire);
        // A word of 0 is an unbound slot. The loop goes on after a match, so a button bound to two
        // slots triggers both.
        if (word == 0 || binding_kind(word) != kind || binding_code(word) != code) continue;
        if (i == SLOT_PUSH_TO_TALK)
            press_push_to_talk();
        else if (!slot_held(i).exchange(true))
            fire_hotkey_action(i);
    }
}

void gamepad_thread_body() {
    const auto p = platform::current_platform();
    auto layer = platform::make_gamepad_layer(p ? p->pad_script : nullptr);
    if (auto opened = layer ? layer->open() : Status(Err("no gamepad layer")); !opened.ok()) {
        write_log_line("gamepad: unavailable: " + opened.error());
        return;
    }
    write_log_line(fmt::format("gamepad: listening ({} connected)", layer->connected_count()));
    for (;;) {
        const int connected = layer->connected_count();
        while (auto e = layer->poll_event()) handle_gamepad_event(*e);
        // The queue is drained before sleeping. With no pad connected the longer pause saves
        // wake-ups, at the price of up to about 200 ms before a new pad is first polled.
        std::this_thread::sleep_for(connected > 0 ? 10ms : 200ms);
    }
}

}  // namespace

// Codes are the enumerator's value plus 1, so 0 is never a button. Reordering `PadButton` would
// change the meaning of codes held in bindings.
std::optional<std::uint16_t> gamepad_code_of(platform::PadButton button) {
    const auto index = static_cast<std::uint8_t>(button);
    if (index > static_cast<std::uint8_t>(platform::PadButton::DPadRight)) return std::nullopt;
    return static_cast<std::uint16_t>(index + 1);
}

std::int8_t gamepad_axis_value(float value) {
    if (!std::isfinite(value)) return 0;
    const float v = std::clamp(value, -1.0f, 1.0f);
    if (std::fabs(v) < 0.1f) return 0;
    // Rounds to steps of 5 on a scale of -100 to 100: 0.37 gives 7.4 steps, rounded to 7, so 35.
    // Anything nearer to the centre than 0.1 has already become 0.
    const long steps = std::lround(static_cast<double>(v) * 100.0 / 5.0);
    return static_cast<std::int8_t>(std::clamp<long>(steps * 5, -100, 100));
}

void handle_gamepad_event(const platform::PadEvent& e) {
    using Kind = platform::PadEvent::Kind;
    if (e.kind == Kind::Axis) {
        // `Other` is turned away before the axis serves as an array index.
        if (!input_overlay::input_overlay_armed() || e.axis == platform::PadAxis::Other) return;
        input_overlay::live_input_state().axes[static_cast<std::size_t>(e.axis)].store(gamepad_axis_value(e.value));
        return;
    }
    if (e.kind != Kind::ButtonDown && e.kind != Kind::ButtonUp) return;
    const auto code = gamepad_code_of(e.button);
    if (!code) return;
    if (e.kind == Kind::ButtonDown) {
        button_pressed(*code);
        return;
    }
    set_held_button(*code, false);
    release_held_slots(static_cast<std::uint8_t>(HotkeyKind::Gamepad), *code);
}

void gamepad_listener_start() {
    // Checked outside the `call_once`, so a call made while listeners are not allowed does not use
    // up the single start.
    if (!input_overlay::input_listeners_allowed()) return;
    std::call_once(g_gamepad_once, [] {
        auto t = spawn_named_thread("gamepad", &gamepad_thread_body, DEFAULT_THREAD_STACK_BYTES);
        if (t.ok()) t->detach();
    });
}

void gamepad_capture_arm(const SinkHandle& sink) {
    auto callback = std::make_shared<const CaptureCallback>([sink](std::uint16_t code) {
        const std::string_view name = gamepad_button_name(code);
        if (!name.empty()) (void)sink->emit("gamepad-captured", json::Json(std::string(name)));
    });
    {
        std::lock_guard lk(g_capture_mu);
        g_capture = std::move(callback);
    }
    // Started after the callback is stored, so a press from a freshly started source finds the
    // capture armed.
    start_input_source(true);
}

void gamepad_capture_disarm() {
    std::lock_guard lk(g_capture_mu);
    g_capture = nullptr;
}

}  // namespace vantle::hotkeys
