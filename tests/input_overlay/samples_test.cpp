/*
 * Checks how live key, button and axis state becomes a list of timed changes. A test writes
 * live_input_state directly, calls record_input_sample with a time it picks and reads the result
 * through input_samples_snapshot, so neither a clock nor a device is involved. A sample is stored
 * when it differs from the last one, and the state counts as all zeros while the captured process
 * is not in front. All this state is process-wide, so the fixture sets it up and clears it around
 * each test.
 */
#include "input_overlay/samples.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/recording_session.h"

namespace vantle::input_overlay {
namespace {

constexpr std::uint32_t kGame = 4242;

class InputSamples : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe holds a pointer to this fixture, so TearDown has to remove it before the
        // object is gone.
        set_frontmost_probe_for_testing([this]() -> std::optional<std::uint32_t> {
            ++probes;
            return front;
        });
        captured_pid().store(kGame);
        input_samples_reset(30);  // keeps 30 000 ms
        arm_input_overlay(true);
        // Drops an answer cached by an earlier test, so the first sample asks the probe.
        clear_foreground_check();
    }
    void TearDown() override {
        // Goes first: the hooks refer to local variables of the finished test, and the disarming
        // below would call them.
        set_input_listener_hooks({});
        arm_input_overlay(false);
        captured_pid().store(0);
        set_frontmost_probe_for_testing({});
        input_samples_reset(0);
    }
    static void press(std::uint64_t bits) { live_input_state().mask1.store(bits); }
    static std::vector<std::int64_t> times() {
        std::vector<std::int64_t> t;
        for (const auto& s : input_samples_snapshot()) t.push_back(s.t);
        return t;
    }

    std::optional<std::uint32_t> front = kGame;
    int probes = 0;
};

TEST_F(InputSamples, AHeldKeyStoresItsPressAndRelease) {
    press(1);
    // 625 calls with an unchanged state leave one sample, the press at 0.
    for (std::int64_t t = 0; t < 10'000; t += 16) record_input_sample(t);
    press(0);
    record_input_sample(10'000);
    EXPECT_EQ(times(), (std::vector<std::int64_t>{0, 10'000}));
}

TEST_F(InputSamples, TheWholeLiveStateIsSampled) {
    auto& live = live_input_state();
    live.mask1.store(0x10);
    live.mask2.store(0x01);
    live.mask3.store(0x80);
    live.axes[0].store(-128);
    live.axes[5].store(127);
    record_input_sample(5);
    const auto samples = input_samples_snapshot();
    ASSERT_EQ(samples.size(), 1u);
    // Three live masks become two stored words: the second and third are or-ed, 0x01 | 0x80 =
    // 0x81.
    EXPECT_EQ(samples[0].mask, (std::array<std::uint64_t, 2>{0x10, 0x81}));
    EXPECT_EQ(samples[0].axes, (std::array<std::int8_t, 6>{-128, 0, 0, 0, 0, 127}));
}

TEST_F(InputSamples, KeysPressedInOtherProgramsAreNotRecorded) {
    press(1);
    record_input_sample(0);
    front = 77;  // another program comes to the front
    record_input_sample(100);  // the cached answer still holds
    record_input_sample(200);  // asks again: all zeros
    press(3);
    record_input_sample(400);
    press(7);
    record_input_sample(600);
    const auto samples = input_samples_snapshot();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].mask[0], 1u);
    // The answer is kept for 200 ms, so the change shows at 200 and not at 100. The presses at 400
    // and 600 also read as zeros, equal the last sample and add nothing.
    EXPECT_EQ(samples[1], (InputSample{200, {}, {}}));
}

TEST_F(InputSamples, ForegroundIsAskedAgainWhenTimeGoesBackOrTheCheckIsCleared) {
    record_input_sample(1000);
    // 199 ms after the first question, so the cached answer still serves.
    record_input_sample(1199);
    EXPECT_EQ(probes, 1);
    record_input_sample(500);  // a new time line
    EXPECT_EQ(probes, 2);
    clear_foreground_check();
    record_input_sample(501);
    EXPECT_EQ(probes, 3);
}

TEST_F(InputSamples, ScreenTargetsAndADisarmedOverlayRecordNothing) {
    captured_pid().store(0);
    press(1);
    record_input_sample(0);
    EXPECT_TRUE(input_samples_snapshot().empty());  // all zeros, like the last sample
    // With no captured process there is nothing to compare with, so the probe is not even asked.
    EXPECT_EQ(probes, 0);

    captured_pid().store(kGame);
    arm_input_overlay(false);
    press(1);
    record_input_sample(10);
    EXPECT_TRUE(input_samples_snapshot().empty());
}

TEST_F(InputSamples, TheKeptWindowStartsWithTheStateInForce) {
    input_samples_reset(32);
    press(1);
    record_input_sample(0);
    press(2);
    record_input_sample(5'000);
    press(3);
    record_input_sample(40'000);
    // The window is 40 000 - 32 000 = 8 000 onwards. The sample at 5 000 lies before it but holds
    // the state at its start, so it stays, while the one at 0 goes.
    EXPECT_EQ(times(), (std::vector<std::int64_t>{5'000, 40'000}));

    // A shorter keep length trims from the newest sample's time at once.
    press(4);
    record_input_sample(41'000);
    input_samples_set_keep_ms(1'000);
    // 41 000 - 1 000 is exactly the time of the sample at 40 000, so nothing older is needed.
    EXPECT_EQ(times(), (std::vector<std::int64_t>{40'000, 41'000}));
    EXPECT_EQ(input_samples_keep_ms(), 1'000u);
}

TEST_F(InputSamples, ResetForgetsTheRingAndTheLastSample) {
    press(1);
    record_input_sample(0);
    input_samples_reset(30);
    EXPECT_TRUE(input_samples_snapshot().empty());
    // The reset clears the live state too, or the held key would be recorded again by the next
    // call.
    EXPECT_EQ(live_input_state().mask1.load(), 0u);
    record_input_sample(16);  // all zeros: nothing new
    EXPECT_TRUE(input_samples_snapshot().empty());
    press(4);
    record_input_sample(32);
    EXPECT_EQ(times(), (std::vector<std::int64_t>{32}));
}

TEST_F(InputSamples, ArmingClearsTheLiveStateTellsTheHotkeysAndStartsListenersOnce) {
    std::vector<bool> sent;
    int keyboard = 0, gamepad = 0;
    set_input_listener_hooks({[&](bool on) { sent.push_back(on); }, [&] { ++keyboard; }, [&] { ++gamepad; }});
    press(9);
    live_input_state().mask3.store(9);
    arm_input_overlay(true);
    arm_input_overlay(false);
    arm_input_overlay(true);
    EXPECT_EQ(live_input_state().mask1.load(), 0u);
    EXPECT_EQ(live_input_state().mask3.load(), 0u);
    // The hotkeys hear of each call, while the listeners below start once although the overlay was
    // armed twice.
    EXPECT_EQ(sent, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(keyboard, 1);
    EXPECT_EQ(gamepad, 1);
    EXPECT_TRUE(input_overlay_armed());
}

}  // namespace
}  // namespace vantle::input_overlay
