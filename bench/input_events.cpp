// The two per-event costs of the input listeners, each beside the floor of one atomic
// load and compare:
// - the keyboard tap's callback for one event with all eleven hotkey slots bound, a
//   capture running and input recording on (a key no slot uses, a bound key whose press
//   is kept from the game, a held key's repeats, a modifier change, and a key that all
//   eleven slots share with different modifiers, the longest candidate list);
// - `record_input_sample` for a frame whose input state did not change (the idle
//   player), with the game in front, with no game process, and with recording off;
//   RecordInputSampleBesideFloor times it and the floor in turn and prints their
//   `ratio`.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/recording_session.h"
#include "hotkeys/shortcut.h"
#include "hotkeys/slots.h"
#include "hotkeys/tap.h"
#include "input_overlay/samples.h"
#include "platform/input_tap.h"

namespace {

using namespace vantle;
using namespace vantle::hotkeys;

constexpr std::uint32_t kGamePid = 4242;

bool capture_running() { return true; }

// Binds every slot with no input source started and actions that do nothing. With
// `one_key`, all eleven slots share S under different modifier sets.
void bind_eleven(bool one_key) {
    set_input_source_starter_for_testing([](bool) {});
    set_capture_active_probe(&capture_running);
    live_hotkey_passthrough().store(false);
    static const char* kSeparate[SLOT_COUNT] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11"};
    // Slot 3 (push-to-talk) takes S with any modifiers.
    static const char* kShared[SLOT_COUNT] = {"s",           "ctrl+s",     "alt+s",           "alt+cmd+s",
                                              "shift+s",     "cmd+s",      "ctrl+alt+s",      "ctrl+shift+s",
                                              "alt+shift+s", "ctrl+cmd+s", "ctrl+alt+shift+s"};
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) {
        const char* text = one_key ? kShared[slot] : kSeparate[slot];
        if (!register_hotkey_slot(slot, text, [] {}).ok()) std::abort();
    }
    input_overlay::arm_input_overlay(true);
}

enum TapCase : int { UNBOUND_KEY = 0, BOUND_KEY = 1, REPEATS = 2, MODIFIER = 3, SHARED_KEY = 4 };

// One down and one up per iteration (a modifier press and release for MODIFIER, a
// repeat pair for REPEATS); `per_event` is the time of one event.
void BM_TapCallback(benchmark::State& st) {
    const auto which = static_cast<TapCase>(st.range(0));
    bind_eleven(which == SHARED_KEY);
    clear_swallowed_for_testing();
    TapInput down, up;
    down.type = platform::EVENT_KEY_DOWN;
    up.type = platform::EVENT_KEY_UP;
    switch (which) {
        case UNBOUND_KEY: down.keycode = up.keycode = LETTER_KEY_CODES['w' - 'a']; break;
        case BOUND_KEY: down.keycode = up.keycode = FUNCTION_KEY_CODES[7]; break;  // F8
        case REPEATS:
            down.keycode = up.keycode = FUNCTION_KEY_CODES[7];
            (void)handle_tap_event(down, true);  // held and kept from the game
            up.type = platform::EVENT_KEY_DOWN;
            down.autorepeat = up.autorepeat = true;
            break;
        case MODIFIER:
            down.type = up.type = platform::EVENT_FLAGS_CHANGED;
            down.keycode = up.keycode = 56;  // left Shift
            down.flags = 0x20002;
            up.flags = 0;
            break;
        case SHARED_KEY:
            down.keycode = up.keycode = LETTER_KEY_CODES['s' - 'a'];
            down.flags = up.flags = 0x40000 | 0x20000;  // Control and Shift held
            break;
    }
    for (auto _ : st) {
        benchmark::DoNotOptimize(handle_tap_event(down, true));
        benchmark::DoNotOptimize(handle_tap_event(up, true));
    }
    st.counters["per_event"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
    input_overlay::arm_input_overlay(false);
    for (std::size_t slot = 0; slot < SLOT_COUNT; ++slot) unregister_hotkey_slot(slot);
}
BENCHMARK(BM_TapCallback)
    ->ArgName("case")
    ->Arg(UNBOUND_KEY)
    ->Arg(BOUND_KEY)
    ->Arg(REPEATS)
    ->Arg(MODIFIER)
    ->Arg(SHARED_KEY);

// The floor: one atomic load and compare per event, two per iteration as above.
void BM_AtomicLoadCompareFloor(benchmark::State& st) {
    static std::atomic<std::uint32_t> word{0x01000064};
    std::uint32_t wanted = 0x01000064;
    benchmark::DoNotOptimize(wanted);
    for (auto _ : st) {
        benchmark::DoNotOptimize(word.load(std::memory_order_acquire) == wanted);
        benchmark::DoNotOptimize(word.load(std::memory_order_acquire) == wanted);
    }
    st.counters["per_event"] = benchmark::Counter(2, benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_AtomicLoadCompareFloor);

enum SampleCase : int { GAME_IN_FRONT = 0, NO_GAME = 1, NOT_RECORDING = 2 };

// One frame every 16 ms of frame time, with W held throughout: after the first frame
// every state equals the stored one. The frontmost window is asked every 200 ms of
// frame time (a probe that answers at once here).
void BM_RecordInputSampleUnchanged(benchmark::State& st) {
    const auto which = static_cast<SampleCase>(st.range(0));
    input_overlay::set_frontmost_probe_for_testing([] { return std::optional<std::uint32_t>(kGamePid); });
    input_overlay::arm_input_overlay(which != NOT_RECORDING);
    input_overlay::input_samples_reset(60);
    input_overlay::clear_foreground_check();
    captured_pid().store(which == NO_GAME ? 0 : kGamePid);
    input_overlay::set_live_key(22, true);
    std::int64_t pts = 0;
    for (auto _ : st) {
        input_overlay::record_input_sample(pts);
        pts += 16;
    }
    st.SetItemsProcessed(st.iterations());
    if (input_overlay::input_samples_snapshot().size() > 1) st.SkipWithError("a frame was stored");
    input_overlay::arm_input_overlay(false);
    input_overlay::set_frontmost_probe_for_testing({});
    captured_pid().store(0);
}
BENCHMARK(BM_RecordInputSampleUnchanged)->ArgName("case")->Arg(GAME_IN_FRONT)->Arg(NO_GAME)->Arg(NOT_RECORDING);

void BM_AtomicLoadCompareFloorPerFrame(benchmark::State& st) {
    static std::atomic<std::uint64_t> word{1};
    std::uint64_t last = 1;
    benchmark::DoNotOptimize(last);
    for (auto _ : st) benchmark::DoNotOptimize(word.load(std::memory_order_relaxed) == last);
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AtomicLoadCompareFloorPerFrame);

// The unchanged sample and its floor timed in turn within each iteration (a batch of
// each, their order alternating): `ns` per sample, `floor_ns` per atomic load and
// compare, and `ratio`, measured on the same busy machine at the same moments.
void BM_RecordInputSampleBesideFloor(benchmark::State& st) {
    constexpr int kBatch = 1024;
    using Clock = std::chrono::steady_clock;
    const auto which = static_cast<SampleCase>(st.range(0));
    input_overlay::set_frontmost_probe_for_testing([] { return std::optional<std::uint32_t>(kGamePid); });
    input_overlay::arm_input_overlay(which != NOT_RECORDING);
    input_overlay::input_samples_reset(60);
    input_overlay::clear_foreground_check();
    captured_pid().store(which == NO_GAME ? 0 : kGamePid);
    input_overlay::set_live_key(22, true);
    static std::atomic<std::uint64_t> word{1};
    std::uint64_t last = 1;
    benchmark::DoNotOptimize(last);
    std::int64_t pts = 0;
    std::chrono::nanoseconds in_sample{0}, in_floor{0};
    const auto samples = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            input_overlay::record_input_sample(pts);
            pts += 16;
        }
        in_sample += Clock::now() - t0;
    };
    const auto floors = [&] {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(word.load(std::memory_order_relaxed) == last);
        in_floor += Clock::now() - t0;
    };
    bool sample_first = true;
    for (auto _ : st) {
        if (sample_first) {
            samples();
            floors();
        } else {
            floors();
            samples();
        }
        sample_first = !sample_first;
    }
    const double calls = double(st.iterations()) * kBatch;
    st.counters["ns"] = double(in_sample.count()) / calls;
    st.counters["floor_ns"] = double(in_floor.count()) / calls;
    if (in_floor.count() > 0) st.counters["ratio"] = double(in_sample.count()) / double(in_floor.count());
    if (input_overlay::input_samples_snapshot().size() > 1) st.SkipWithError("a frame was stored");
    input_overlay::arm_input_overlay(false);
    input_overlay::set_frontmost_probe_for_testing({});
    captured_pid().store(0);
}
BENCHMARK(BM_RecordInputSampleBesideFloor)->ArgName("case")->Arg(GAME_IN_FRONT)->Arg(NO_GAME)->Arg(NOT_RECORDING);

}  // namespace
