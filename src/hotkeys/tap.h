// The keyboard and mouse event tap of the session and its supervisor thread
// ("mac-hotkeys").
//
// The tap's callback fires the hotkey slots whose keyboard or mouse binding was
// pressed, keeps a pressed shortcut from the game when it may (a filtering tap, a
// capture running, `hotkey_passthrough` off), and, while input recording is on, keeps
// the keyboard and mouse part of the input overlay's live state. It takes no lock.
//
// With Accessibility trust the thread makes a filtering tap, with only Input Monitoring
// a listen-only one (and looks every 10 s whether it may filter now), with neither none:
// it asks for Input Monitoring once and tries again every 3 s.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantle::hotkeys {

// 0 never started, 1 no tap could be made, 2 listen-only tap, 3 filtering tap.
inline constexpr std::uint8_t TAP_NEVER = 0;
inline constexpr std::uint8_t TAP_NONE = 1;
inline constexpr std::uint8_t TAP_LISTEN = 2;
inline constexpr std::uint8_t TAP_FILTERING = 3;
std::uint8_t tap_status();

// The live `hotkey_passthrough` setting (stored by `register_hotkeys`).
std::atomic<bool>& live_hotkey_passthrough();

// Whether a capture runs (the capture's flag; handed in at start-up, since capture
// lives above this folder). Until installed, no capture counts as running.
void set_capture_active_probe(bool (*probe)());

// Starts the "mac-hotkeys" thread on the first call; later calls do nothing.
void hotkey_tap_start();

// One event as the callback reads it.
struct TapInput {
    std::uint32_t type = 0;
    std::uint64_t flags = 0;
    std::int64_t keycode = 0;
    bool autorepeat = false;
    std::int64_t button = 0;
};
// The callback's decision for one event: true lets it pass. `filtering` is whether the
// running tap may drop events at all.
bool handle_tap_event(const TapInput& e, bool filtering);

// The held modifiers (binding bits) of an event's flags.
std::uint8_t modifiers_of_flags(std::uint64_t flags);

// Forgets the keys and buttons whose presses were kept from the game (tests).
void clear_swallowed_for_testing();

// The supervisor record of a privileged hotkey helper. No helper runs here, so the
// record stays idle and notices are dropped.
void hotkey_supervisor_notify(bool listen_idle);
// Notifies the hotkey mode: passthrough on, or no capture running.
void hotkey_supervisor_refresh();
void hotkey_supervisor_notify_input_recording(bool on);

}  // namespace vantle::hotkeys
