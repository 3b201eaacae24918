// The eleven hotkey slots: the packed shortcut of each binding (read without a lock by
// the keyboard event tap and the gamepad listener), the action a press runs, and the
// press bookkeeping those two listeners share.
//
// Thread rule: binding words, `held` flags and the times are atomics. An action is
// replaced under its slot's mutex before the binding word is published, and the word
// is cleared before the action is dropped, so a press seen through a word finds its
// action. Actions run on threads of their own, never on a listener's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "util/result.h"

namespace vantle::hotkeys {

inline constexpr std::size_t SLOT_COUNT = 11;
inline constexpr std::size_t SLOT_CLIP = 0;
inline constexpr std::size_t SLOT_SCREENSHOT = 1;
inline constexpr std::size_t SLOT_SECONDARY = 2;
inline constexpr std::size_t SLOT_PUSH_TO_TALK = 3;
inline constexpr std::size_t SLOT_MIC_MUTE = 4;
inline constexpr std::size_t SLOT_MARKER = 5;
inline constexpr std::size_t SLOT_THIRD = 6;
inline constexpr std::size_t SLOT_FOURTH = 7;
inline constexpr std::size_t SLOT_BOOKMARK = 8;
inline constexpr std::size_t SLOT_SESSION = 9;
inline constexpr std::size_t SLOT_SCREEN = 10;

// Presses of one slot closer together than this start its action once.
inline constexpr std::uint64_t FIRE_GUARD_MS = 250;

using HotkeyAction = std::function<void()>;

// The binding word of a slot (0: unbound).
std::atomic<std::uint32_t>& slot_binding(std::size_t slot);
// Set by the press being held, cleared by its release. The push-to-talk slot's flag and
// release time are the microphone chain's push-to-talk key.
std::atomic<bool>& slot_held(std::size_t slot);
std::atomic<std::uint64_t>& slot_released_ms(std::size_t slot);
std::atomic<std::uint64_t>& slot_last_fire_ms(std::size_t slot);
// The push-to-talk key went down: its press time (not moved by the key's repeats), then
// held. The microphone chain lets through sound captured from the press on.
void press_push_to_talk();
// Whether a press of the slot's binding may be kept from the game (every slot but
// push-to-talk).
constexpr bool slot_may_hold_back(std::size_t slot) { return slot != SLOT_PUSH_TO_TALK; }

// Milliseconds on the process clock (the machine's monotonic clock, the one the
// microphone chain reads for the push-to-talk tail); at least 1, so 0 means never.
std::uint64_t hotkey_clock_ms();

// Parses `text`, installs `action`, publishes the binding and starts the input source
// it needs (the gamepad listener or the keyboard event tap). The parser's error leaves
// the slot as it was.
Status register_hotkey_slot(std::size_t slot, std::string_view text, HotkeyAction action);
void unregister_hotkey_slot(std::size_t slot);

// A press of a bound slot: applies the 250 ms guard (ignored presses move it too) and
// runs the action on a new detached thread.
void fire_hotkey_action(std::size_t slot);
// The guard alone: stores `now_ms`; true when the press may fire.
bool fire_guard_passes(std::atomic<std::uint64_t>& last_fire_ms, std::uint64_t now_ms);

// Releases every slot bound to (kind, code) whose `held` flag is set, storing the
// release time. Used by the tap (key and mouse) and the gamepad listener.
void release_held_slots(std::uint8_t kind, std::uint16_t code);

// Starts the gamepad listener or the keyboard tap (under the test-recorder rule).
void start_input_source(bool gamepad);

// Tests: what starting an input source does (true: the gamepad listener, false: the
// keyboard tap). An empty function restores the real starters.
void set_input_source_starter_for_testing(std::function<void(bool gamepad)> starter);

}  // namespace vantle::hotkeys
