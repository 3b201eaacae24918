/*
 * Holds the table of hotkey slots and runs their actions. Registering parses the text, stores the
 * action and then the packed binding, and starts the input source the binding needs. Bindings and
 * held flags are atomics, while a mutex in each slot guards its action. The push-to-talk slot
 * keeps its held state and release time in the audio module's key, so reach them through the
 * accessors.
 */
#include "hotkeys/slots.h"

#include <array>
#include <memory>
#include <mutex>

#include "audio/mic_chain.h"
#include "audio/source_change_port.h"
#include "core/clock.h"
#include "hotkeys/gamepad.h"
#include "hotkeys/shortcut.h"
#include "hotkeys/tap.h"
#include "input_overlay/samples.h"
#include "util/threads.h"

namespace vantle::hotkeys {

namespace {

struct Slot {
    std::atomic<std::uint32_t> binding{0};
    std::mutex mu;
    std::shared_ptr<const HotkeyAction> action;
    std::atomic<bool> held{false};
    std::atomic<std::uint64_t> last_fire_ms{0};
    std::atomic<std::uint64_t> released_ms{0};
};

std::array<Slot, SLOT_COUNT>& slots() {
    static std::array<Slot, SLOT_COUNT> s;
    return s;
}

std::mutex g_starter_mu;
std::function<void(bool)> g_starter;

}  // namespace

void start_input_source(bool gamepad) {
    std::function<void(bool)> starter;
    {
        std::lock_guard lk(g_starter_mu);
        starter = g_starter;
    }
    if (starter) return starter(gamepad);
    if (!input_overlay::input_listeners_allowed()) return;
    if (gamepad)
        gamepad_listener_start();
    else
        hotkey_tap_start();
}

std::atomic<std::uint32_t>& slot_binding(std::size_t slot) { return slots()[slot].binding; }

std::atomic<bool>& slot_held(std::size_t slot) {
    if (slot == SLOT_PUSH_TO_TALK) return audio::push_to_talk_key().held;
    return slots()[slot].held;
}

std::atomic<std::uint64_t>& slot_released_ms(std::size_t slot) {
    if (slot == SLOT_PUSH_TO_TALK) return audio::push_to_talk_key().released_ms;
    return slots()[slot].released_ms;
}

std::atomic<std::uint64_t>& slot_last_fire_ms(std::size_t slot) { return slots()[slot].last_fire_ms; }

void press_push_to_talk() {
    audio::PushToTalkKey& key = audio::push_to_talk_key();
    // Repeated press events keep the first press time. It is stored before held, so a reader that
    // sees the key held also finds its time.
    if (!key.held.load()) key.pressed_ms.store(hotkey_clock_ms());
    key.held.store(true);
}

std::uint64_t hotkey_clock_ms() { return audio::reopen_clock_ms(now_mono()); }

Status register_hotkey_slot(std::size_t slot, std::string_view text, HotkeyAction action) {
    // Parsing comes first, so a bad text returns with the slot untouched.
    VANTLE_ASSIGN_OR_RETURN(const Hotkey hotkey, parse_hotkey(text));
    Slot& s = slots()[slot];
    {
        std::lock_guard lk(s.mu);
        s.action = action ? std::make_shared<const HotkeyAction>(std::move(action)) : nullptr;
    }
    // Published after the action, so a reader that sees the new binding finds its action in place.
    s.binding.store(pack_binding(hotkey), std::memory_order_release);
    slot_held(slot).store(false);
    if (slot == SLOT_PUSH_TO_TALK) audio::push_to_talk_key().bound.store(true);
    start_input_source(hotkey.kind == HotkeyKind::Gamepad);
    return Ok();
}

void unregister_hotkey_slot(std::size_t slot) {
    Slot& s = slots()[slot];
    s.binding.store(0, std::memory_order_release);
    // Takes the action out of the lock, so its captured handles are released after the mutex.
    std::shared_ptr<const HotkeyAction> dropped;
    {
        std::lock_guard lk(s.mu);
        dropped = std::move(s.action);
    }
    slot_held(slot).store(false);
    if (slot == SLOT_PUSH_TO_TALK) audio::push_to_talk_key().bound.store(false);
}

bool fire_guard_passes(std::atomic<std::uint64_t>& last_fire_ms, std::uint64_t now_ms) {
    // The time is stored even when the press is refused, so rapid presses keep extending the quiet
    // period. A clock that went backwards counts as 0 elapsed and is refused.
    const std::uint64_t before = last_fire_ms.exchange(now_ms);
    if (before == 0) return true;
    const std::uint64_t since = now_ms > before ? now_ms - before : 0;
    return since >= FIRE_GUARD_MS;
}

void fire_hotkey_action(std::size_t slot) {
    if (slot >= SLOT_COUNT) return;
    Slot& s = slots()[slot];
    if (!fire_guard_passes(s.last_fire_ms, hotkey_clock_ms())) return;
    std::shared_ptr<const HotkeyAction> action;
    {
        std::lock_guard lk(s.mu);
        action = s.action;
    }
    if (!action || !*action) return;
    // The thread shares ownership of the action, so unbinding the slot meanwhile cannot destroy it
    // mid-run.
    auto t = spawn_named_thread("", [action] { (*action)(); }, DEFAULT_THREAD_STACK_BYTES);
    if (t.ok()) t->detach();
}

void release_held_slots(std::uint8_t kind, std::uint16_t code) {
    for (std::size_t i = 0; i < SLOT_COUNT; ++i) {
        const std::uint32_t word = slot_binding(i).load(std::memory_order_acquire);
        // Modifiers are not compared, so letting go of them before the key still releases the
        // slot.
        if (word == 0 || binding_kind(word) != kind || binding_code(word) != code) continue;
        if (slot_held(i).exchange(false)) slot_released_ms(i).store(hotkey_clock_ms());
    }
}

void set_input_source_starter_for_testing(std::function<void(bool gamepad)> starter) {
    std::lock_guard lk(g_starter_mu);
    g_starter = std::move(starter);
}

}  // namespace vantle::hotkeys
