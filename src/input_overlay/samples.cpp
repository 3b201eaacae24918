#include "input_overlay/samples.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "core/recording_session.h"
#include "detection/window_list.h"
#include "hotkeys/shortcut.h"
#include "core/folders.h"
#include "platform/platform.h"

namespace vantle::input_overlay {

namespace {

// A new foreground test is due this long after the last one.
constexpr std::int64_t kForegroundRecheckMs = 200;

struct Ring {
    std::mutex mu;
    std::deque<InputSample> samples;
    std::uint64_t keep_ms = 0;
    // The key state of the newest stored sample (its `t` is not compared).
    InputSample last;
};
Ring& ring() {
    static Ring r;
    return r;
}

// A copy of the ring's `last` that the capture thread compares without the lock (an
// idle player's frames change nothing): written under the ring's lock, between two
// steps of `seq` (odd while a write is under way), so a reader that sees `seq` even and
// unchanged around its reads holds one whole state.
struct LastState {
    std::atomic<std::uint32_t> seq{0};
    std::atomic<std::uint64_t> mask0{0}, mask1{0}, axes{0};
};
constinit LastState g_last;

std::uint64_t pack_axes(const std::array<std::int8_t, kAxisCount>& axes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kAxisCount; ++i) v |= std::uint64_t(static_cast<std::uint8_t>(axes[i])) << (8 * i);
    return v;
}

// Sets `last` and its lock-free copy; the caller holds `r.mu`.
void set_last_locked(Ring& r, const InputSample& s) {
    r.last = s;
    const std::uint32_t seq = g_last.seq.load(std::memory_order_relaxed);
    g_last.seq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    g_last.mask0.store(s.mask[0], std::memory_order_relaxed);
    g_last.mask1.store(s.mask[1], std::memory_order_relaxed);
    g_last.axes.store(pack_axes(s.axes), std::memory_order_relaxed);
    g_last.seq.store(seq + 2, std::memory_order_release);
}

// Whether a state equals that of the newest stored sample, read without the lock;
// false also when a write was under way (the caller then compares under the lock).
bool surely_same_as_last(std::uint64_t mask0, std::uint64_t mask1, std::uint64_t axes) {
    const std::uint32_t before = g_last.seq.load(std::memory_order_acquire);
    if (before & 1) return false;
    const bool same = g_last.mask0.load(std::memory_order_relaxed) == mask0 &&
                      g_last.mask1.load(std::memory_order_relaxed) == mask1 &&
                      g_last.axes.load(std::memory_order_relaxed) == axes;
    std::atomic_thread_fence(std::memory_order_acquire);
    return same && g_last.seq.load(std::memory_order_relaxed) == before;
}

// The last frontmost-window test, read and written by the capture thread without a
// lock (`clear_foreground_check` only empties it).
constexpr std::int64_t kNeverChecked = std::numeric_limits<std::int64_t>::min();
struct ForegroundCache {
    std::atomic<bool> in_front{false};
    std::atomic<std::int64_t> checked_at{kNeverChecked};
};
constinit ForegroundCache g_foreground;

std::atomic<bool>& armed_flag() {
    static std::atomic<bool> v{false};
    return v;
}

std::mutex g_hooks_mu;
InputListenerHooks g_hooks;
bool g_keyboard_started = false;
bool g_gamepad_started = false;

// The tests' frontmost-window probe, read without a lock once per foreground test: a
// probe once set stays allocated until the process ends (tests set a handful).
using FrontmostProbe = std::function<std::optional<std::uint32_t>()>;
std::mutex g_probe_mu;
std::vector<std::unique_ptr<const FrontmostProbe>> g_probes_made;
std::atomic<const FrontmostProbe*> g_probe{nullptr};

std::optional<std::uint32_t> frontmost_pid() {
    if (const FrontmostProbe* probe = g_probe.load(std::memory_order_acquire)) return (*probe)();
    return capture::frontmost_window_pid(*platform::current_platform());
}

bool same_state(const InputSample& a, const InputSample& b) { return a.mask == b.mask && a.axes == b.axes; }

// Drops from the front while more than one sample remains and the second one is at or
// before the cut-off, so the state in force at the start of the window stays.
void trim_front(std::deque<InputSample>& samples, std::int64_t newest, std::uint64_t keep_ms) {
    if (keep_ms == 0) return;
    std::int64_t cutoff = 0;
    if (keep_ms < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && newest > static_cast<std::int64_t>(keep_ms))
        cutoff = newest - static_cast<std::int64_t>(keep_ms);
    while (samples.size() > 1 && samples[1].t <= cutoff) samples.pop_front();
}

void zero_live_state() {
    auto& live = live_input_state();
    live.mask1.store(0, std::memory_order_relaxed);
    live.mask2.store(0, std::memory_order_relaxed);
    live.mask3.store(0, std::memory_order_relaxed);
    for (auto& a : live.axes) a.store(0, std::memory_order_relaxed);
}

// Key numbers by macOS key code (-1: none).
constexpr std::array<std::int8_t, 128> kKeyNumbers = [] {
    std::array<std::int8_t, 128> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 26; ++i) t[hotkeys::LETTER_KEY_CODES[i]] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 10; ++i) t[hotkeys::DIGIT_KEY_CODES[i]] = static_cast<std::int8_t>(26 + i);
    for (int i = 0; i < 12; ++i) t[hotkeys::FUNCTION_KEY_CODES[i]] = static_cast<std::int8_t>(36 + i);
    constexpr std::uint8_t mods[6] = {56, 60, 59, 62, 58, 61};
    for (int i = 0; i < 6; ++i) t[mods[i]] = static_cast<std::int8_t>(48 + i);
    t[49] = 54;  // Space
    t[36] = 55;  // Return
    t[76] = 55;  // keypad Enter
    t[48] = 56;  // Tab
    t[53] = 57;  // Escape
    t[51] = 58;  // Backspace
    t[57] = 59;  // Caps Lock
    constexpr std::uint8_t arrows[4] = {126, 125, 123, 124};
    for (int i = 0; i < 4; ++i) t[arrows[i]] = static_cast<std::int8_t>(60 + i);
    for (int i = 0; i < 10; ++i) t[hotkeys::KEYPAD_DIGIT_KEY_CODES[i]] = static_cast<std::int8_t>(64 + i);
    constexpr std::uint8_t punct[11] = {43, 47, 44, 41, 39, 33, 30, 42, 27, 24, 50};
    for (int i = 0; i < 11; ++i) t[punct[i]] = static_cast<std::int8_t>(74 + i);
    return t;
}();

}  // namespace

int input_key_number(std::int64_t mac_key_code) {
    if (mac_key_code < 0 || mac_key_code >= static_cast<std::int64_t>(kKeyNumbers.size())) return -1;
    return kKeyNumbers[static_cast<std::size_t>(mac_key_code)];
}

void set_live_key(int number, bool down) {
    if (number < 0 || number > 111) return;
    auto& live = live_input_state();
    auto& word = number < 64 ? live.mask1 : live.mask2;
    const std::uint64_t bit = std::uint64_t{1} << (number % 64);
    if (down)
        word.fetch_or(bit, std::memory_order_relaxed);
    else
        word.fetch_and(~bit, std::memory_order_relaxed);
}

bool input_listeners_allowed() {
    if (!test_recorder_root()) return true;
    const char* v = std::getenv("VANTLE_SANDBOX_INPUT");
    return v && std::strcmp(v, "1") == 0;
}

LiveInputState& live_input_state() {
    static LiveInputState s;
    return s;
}

bool input_overlay_armed() { return armed_flag().load(std::memory_order_acquire); }

namespace {

// The captured game's process, reached without a call per sample.
std::atomic<std::uint32_t>& g_captured_pid = captured_pid();

// Asks who owns the frontmost window (due every 200 ms of frame time) and keeps the
// answer; out of line, so the samples between carry none of its cost.
[[gnu::noinline]] bool check_foreground(std::uint32_t pid, std::int64_t pts_ms) {
    const auto owner = frontmost_pid();
    const bool in_front = owner && *owner == pid;
    g_foreground.in_front.store(in_front, std::memory_order_relaxed);
    g_foreground.checked_at.store(pts_ms, std::memory_order_release);
    return in_front;
}

// Stores a sample whose state differs from the newest stored one (or may: the lock-free
// comparison gave up while a write was under way); out of line, so the unchanged
// sample's path keeps to a few registers.
[[gnu::noinline]] void store_sample(std::int64_t pts_ms, std::uint64_t mask0, std::uint64_t mask1,
                                    std::uint64_t axes) {
    InputSample s;
    s.t = pts_ms;
    s.mask = {mask0, mask1};
    for (std::size_t i = 0; i < kAxisCount; ++i) s.axes[i] = static_cast<std::int8_t>(static_cast<std::uint8_t>(axes >> (8 * i)));
    auto& r = ring();
    std::lock_guard lk(r.mu);
    if (same_state(s, r.last)) return;
    r.samples.push_back(s);
    trim_front(r.samples, pts_ms, r.keep_ms);
    set_last_locked(r, s);
}

}  // namespace

void record_input_sample(std::int64_t pts_ms) {
    if (!input_overlay_armed()) return;

    std::uint64_t mask0 = 0, mask1 = 0, axes = 0;
    const std::uint32_t pid = g_captured_pid.load();
    if (pid != 0) {
        auto& fg = g_foreground;
        const std::int64_t checked_at = fg.checked_at.load(std::memory_order_acquire);
        bool in_front = fg.in_front.load(std::memory_order_relaxed);
        const bool due = checked_at == kNeverChecked || pts_ms < checked_at || pts_ms - checked_at >= kForegroundRecheckMs;
        if (due) in_front = check_foreground(pid, pts_ms);
        if (in_front) {
            const auto& live = live_input_state();
            mask0 = live.mask1.load(std::memory_order_relaxed);
            mask1 = live.mask2.load(std::memory_order_relaxed) | live.mask3.load(std::memory_order_relaxed);
            const auto axis = [&](std::size_t i) {
                return std::uint64_t(static_cast<std::uint8_t>(live.axes[i].load(std::memory_order_relaxed))) << (8 * i);
            };
            static_assert(kAxisCount == 6);
            axes = axis(0) | axis(1) | axis(2) | axis(3) | axis(4) | axis(5);
        }
    }
    if (surely_same_as_last(mask0, mask1, axes)) return;
    store_sample(pts_ms, mask0, mask1, axes);
}

void input_samples_reset(std::uint32_t keep_seconds) {
    {
        auto& r = ring();
        std::lock_guard lk(r.mu);
        r.samples.clear();
        r.keep_ms = std::uint64_t(keep_seconds) * 1000;
        set_last_locked(r, InputSample{});
    }
    zero_live_state();
}

void input_samples_set_keep_ms(std::uint64_t keep_ms) {
    auto& r = ring();
    std::lock_guard lk(r.mu);
    r.keep_ms = keep_ms;
    if (!r.samples.empty()) trim_front(r.samples, r.samples.back().t, keep_ms);
}

std::uint64_t input_samples_keep_ms() {
    auto& r = ring();
    std::lock_guard lk(r.mu);
    return r.keep_ms;
}

std::vector<InputSample> input_samples_snapshot() {
    auto& r = ring();
    std::lock_guard lk(r.mu);
    return {r.samples.begin(), r.samples.end()};
}

std::vector<InputSample> samples_in_range(const std::vector<InputSample>& samples, std::int64_t start_ms,
                                          std::uint64_t length_ms) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t length = length_ms > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(length_ms);
    const std::int64_t end = start_ms > kMax - length ? kMax : start_ms + length;
    std::vector<InputSample> out;
    for (const auto& s : samples) {
        if (s.t >= end) break;
        InputSample kept = s;
        if (s.t > start_ms) {
            kept.t = s.t - start_ms;
        } else {
            out.clear();
            kept.t = 0;
        }
        out.push_back(kept);
    }
    return out;
}

std::vector<InputSample> take_input_samples(std::int64_t start_ms, std::uint64_t length_ms) {
    return samples_in_range(input_samples_snapshot(), start_ms, length_ms);
}

void clear_foreground_check() { g_foreground.checked_at.store(kNeverChecked, std::memory_order_release); }

void arm_input_overlay(bool on) {
    armed_flag().store(on, std::memory_order_release);
    zero_live_state();

    InputListenerHooks hooks;
    bool start_keyboard = false, start_gamepad = false;
    {
        std::lock_guard lk(g_hooks_mu);
        hooks = g_hooks;
        if (on && input_listeners_allowed()) {
            start_keyboard = hooks.start_keyboard_listener && !std::exchange(g_keyboard_started, true);
            start_gamepad = hooks.start_gamepad_listener && !std::exchange(g_gamepad_started, true);
        }
    }
    if (hooks.send_overlay_flag) hooks.send_overlay_flag(on);
    if (start_keyboard) hooks.start_keyboard_listener();
    if (start_gamepad) hooks.start_gamepad_listener();
}

void set_input_listener_hooks(InputListenerHooks hooks) {
    std::lock_guard lk(g_hooks_mu);
    g_hooks = std::move(hooks);
}

void set_frontmost_probe_for_testing(std::function<std::optional<std::uint32_t>()> probe) {
    std::lock_guard lk(g_probe_mu);
    if (!probe) {
        g_probe.store(nullptr, std::memory_order_release);
        return;
    }
    g_probes_made.push_back(std::make_unique<const FrontmostProbe>(std::move(probe)));
    g_probe.store(g_probes_made.back().get(), std::memory_order_release);
}

}  // namespace vantle::input_overlay
