// The input time line kept next to the video while the input overlay records: one
// sample whenever the pressed keys, buttons or stick axes change, keyed by the frame
// time of the submission, in a ring as long as the replay buffer.
//
// Input is recorded only while the captured game is the frontmost application; in any
// other case the recorded state is all zeros, so typing into other programs never
// reaches a clip.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace vantle::input_overlay {

inline constexpr std::size_t kAxisCount = 6;

// The pressed keys and buttons (112 bits in two words) and the stick axes at time `t`
// (milliseconds on the replay buffer's time line).
struct InputSample {
    std::int64_t t = 0;
    std::array<std::uint64_t, 2> mask{};
    std::array<std::int8_t, kAxisCount> axes{};
    bool operator==(const InputSample&) const = default;
};

// The live input state, written by the keyboard and gamepad listeners and read here
// without a lock (a sample may mix words of two successive states). `mask3` is ORed
// into the second mask word when sampling.
struct LiveInputState {
    std::atomic<std::uint64_t> mask1{0}, mask2{0}, mask3{0};
    std::array<std::atomic<std::int8_t>, kAxisCount> axes{};
};
LiveInputState& live_input_state();

// The input key number (0 to 89) a macOS virtual key code sets, -1 for a key without
// one (the Command keys, F13 and up, the navigation block, the keypad operators).
int input_key_number(std::int64_t mac_key_code);
// Sets or clears one key number (0 to 111) in the live state.
void set_live_key(int number, bool down);

// Whether the keyboard tap and the gamepad listener may start: always, except in
// test-recorder mode, where only with VANTLE_SANDBOX_INPUT=1.
bool input_listeners_allowed();

// Called by the capture thread once per submission (real frames and duplicates).
void record_input_sample(std::int64_t pts_ms);
// Empties the ring and keeps `keep_seconds` from now on; zeroes the live state and the
// last recorded sample.
void input_samples_reset(std::uint32_t keep_seconds);
// Turns input recording for the overlay on or off (and starts the listeners when on).
void arm_input_overlay(bool on);

// Whether the overlay records (the flag `arm_input_overlay` sets).
bool input_overlay_armed();
// Forgets the last frontmost-window check, so the next sample checks at once.
void clear_foreground_check();
// A new keep length (0: keep everything); drops what falls out of it at once, keeping
// the newest sample at or before the start of the kept range.
void input_samples_set_keep_ms(std::uint64_t keep_ms);
std::uint64_t input_samples_keep_ms();
// A copy of the ring, oldest first (for the inputs sidecar of a clip).
std::vector<InputSample> input_samples_snapshot();
// The samples of a clip starting at `start_ms` (the first frame's time before the save
// moved the clip to 0) and `length_ms` long, their times made relative to the start;
// the state in force at the start comes first with time 0.
std::vector<InputSample> take_input_samples(std::int64_t start_ms, std::uint64_t length_ms);
// The same rule over any list of samples, oldest first.
std::vector<InputSample> samples_in_range(const std::vector<InputSample>& samples, std::int64_t start_ms,
                                          std::uint64_t length_ms);

// What arming reaches in the hotkey and gamepad subsystem. Each slot may be empty
// (nothing happens). The hooks run on the caller's thread, which may hold the daemon
// state lock: they must not take it.
struct InputListenerHooks {
    // Sends the new recording flag to the hotkey supervisor; does nothing while its
    // command channel is closed.
    std::function<void(bool)> send_overlay_flag;
    // Start the keyboard listener thread ("mac-hotkeys") and the gamepad listener
    // ("gamepad"); each is called at most once per process.
    std::function<void()> start_keyboard_listener;
    std::function<void()> start_gamepad_listener;
};
void set_input_listener_hooks(InputListenerHooks hooks);

// Tests: who owns the frontmost window (default: the window list of the current
// platform). An empty function restores the default.
void set_frontmost_probe_for_testing(std::function<std::optional<std::uint32_t>()> probe);

}  // namespace vantle::input_overlay
