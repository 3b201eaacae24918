/*
 * Runs apply_settings on a shared state that owns a video buffer and reads back what reached the
 * buffer, the input samples, the webcam hook, the sound tracks and the process flags. A test
 * prepares values under the state lock, lets go of its guard, calls apply_settings with a changed
 * copy of the settings, then locks again to compare. Several of these targets are globals, not
 * members of the state, so the fixture sets them up and puts them back around each test.
 */
#include "capture/settings_apply.h"

#include <gtest/gtest.h>

#include "audio/audio_capture.h"
#include "audio/tracks.h"
#include "capture/capture_flags.h"
#include "capture/control.h"
#include "capture/shared_state.h"
#include "input_overlay/samples.h"
#include "library/clip_paths.h"

namespace vantle::capture {
namespace {

class SettingsApply : public ::testing::Test {
protected:
    void SetUp() override {
        Settings s = settings_default();
        s.buffer_seconds = 120;
        state = std::make_shared<SharedState>(s);
        lock_or_recover(*state)->buffer = new_video_buffer(s);
        // 122 is the 120 s buffer plus the two extra seconds that the hold adds, so the samples
        // start out with the same length as the buffer.
        input_overlay::input_samples_reset(122);
        RecorderHooks hooks;
        // The hook captures the fixture by pointer, so TearDown has to install empty hooks before
        // the fixture is destroyed. Otherwise a later call would write into a dead object.
        hooks.set_webcam_hold_ms = [this](DaemonState&, std::uint64_t ms) { webcam_hold_ms = ms; };
        set_recorder_hooks(hooks);
    }
    void TearDown() override {
        set_recorder_hooks({});
        session_recording_on().store(false);
        input_overlay::arm_input_overlay(false);
        input_overlay::input_samples_reset(0);
        captured_pid().store(0);
        input_overlay::set_frontmost_probe_for_testing({});
        hide_own_app().store(true);
    }
    // Copies the settings now in the state and changes just the two lengths, so the other fields
    // stay as a test left them. The lock is held only while copying.
    Settings with(std::uint32_t buffer_seconds, std::uint32_t long_minutes) {
        Settings s = lock_or_recover(*state)->settings;
        s.buffer_seconds = buffer_seconds;
        s.long_buffer_minutes = long_minutes;
        return s;
    }

    StateHandle state;
    // Empty until the hook runs, so comparing it with a number fails if the webcam was not told at
    // all.
    std::optional<std::uint64_t> webcam_hold_ms;
};

TEST_F(SettingsApply, HoldSpillAndInMemoryWindow) {
    struct Case {
        std::uint32_t buffer_seconds, long_minutes;
        bool session;
        std::uint64_t hold_ms;
        bool spills;
    };
    // The hold is the longest wanted length plus 2 s: 30 min gives 1800 + 2 = 1802 s. A session
    // asks for at least two hours, so 60 s becomes 7200 + 2 = 7202 s, while 9000 s is already
    // longer and stays 9002 s. That row spills to disk even though its hold equals the normal
    // length.
    const Case cases[] = {
        {120, 0, false, 122'000, false},
        {120, 30, false, 1'802'000, true},
        {9000, 0, true, 9'002'000, true},
        {60, 0, true, 7'202'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.buffer_seconds << " s, " << c.long_minutes << " min, session "
                                          << c.session);
        session_recording_on().store(c.session);
        const Settings next = with(c.buffer_seconds, c.long_minutes);
        apply_settings(state, next);
        // This guard ends with the loop body, so the state is unlocked again when the next case
        // calls apply_settings.
        auto st = lock_or_recover(*state);
        EXPECT_EQ(st->buffer->hold_limit_ms(), c.hold_ms);
        EXPECT_EQ(st->buffer->spill_folder().has_value(), c.spills);
        if (c.spills) {
            EXPECT_EQ(*st->buffer->spill_folder(), clip_folder_or_default(next));
            EXPECT_EQ(st->buffer->normal_limit_ms(), (std::uint64_t(c.buffer_seconds) + 2) * 1000);
        }
        EXPECT_EQ(input_overlay::input_samples_keep_ms(), c.hold_ms);
        // The webcam keeps the normal length, session or not.
        EXPECT_EQ(webcam_hold_ms, (std::uint64_t(c.buffer_seconds) + 2) * 1000);
    }
}

TEST_F(SettingsApply, LoweringTheHoldDropsTheOldestAtOnce) {
    input_overlay::set_frontmost_probe_for_testing([] { return std::optional<std::uint32_t>(77); });
    captured_pid().store(77);
    input_overlay::arm_input_overlay(true);
    {
        auto st = lock_or_recover(*state);
        // One hundred frames of 1 s cover 0 to 100 s. With a hold of 32 s the cut is at 100 - 32 =
        // 68 s, which leaves the frames from 68 to 99 s, 32 in number.
        for (std::int64_t i = 0; i < 100; ++i) {
            BufferedFrame f;
            f.pts_ms = i * 1000;
            f.duration_ms = 1000;
            st->buffer->push(f);
        }
    }
    for (std::int64_t i = 0; i <= 10; ++i) {
        // The mask changes from sample to sample, so no two neighbours among the eleven carry the
        // same input.
        input_overlay::live_input_state().mask1.store(std::uint64_t(i) + 1);
        input_overlay::record_input_sample(i * 10'000);
    }

    apply_settings(state, with(30, 0));  // hold 32 s
    {
        auto st = lock_or_recover(*state);
        EXPECT_EQ(st->buffer->frame_count(), 32u);
        EXPECT_EQ(st->buffer->frames().front().pts_ms, 68'000);
    }
    // 100 s is the newest sample: the one in force at 68 s (from 60 s) stays.
    const auto samples = input_overlay::input_samples_snapshot();
    // Left are 60, 70, 80, 90 and 100 s. The test stops here on a mismatch because front() must
    // not be called on an empty list.
    ASSERT_EQ(samples.size(), 5u);
    EXPECT_EQ(samples.front().t, 60'000);
}

TEST_F(SettingsApply, OpenSoundTracksTakeTheNewHold) {
    // A handle without a thread: only the tracks matter here.
    auto tracks = std::make_shared<audio::AudioTracks>(122, false);
    // Only the game track gets a format. Its limit can be worked out from rate and channels,
    // 48,000 x 2 x 602 = 57,792,000 samples, whereas the desktop track has none and keeps 0.
    tracks->game.lock()->format = audio::AudioFormat{48'000, 2};
    lock_or_recover(*state)->audio = std::make_shared<audio::AudioCapture>(
        std::make_shared<audio::AudioControl>(), platform::Clock::MonoTime{}, tracks,
        std::make_shared<std::atomic<std::uint8_t>>(0), Thread{});

    apply_settings(state, with(60, 10));  // hold 602 s
    EXPECT_EQ(tracks->keep_seconds.load(), 602u);
    EXPECT_EQ(tracks->game.lock()->limit_samples, 48'000ull * 2 * 602);
    EXPECT_EQ(tracks->desktop.lock()->limit_samples, 0u);  // not open yet: set when it opens
    lock_or_recover(*state)->audio.reset();
}

TEST_F(SettingsApply, HandsBackThePreviousValuesAndIsIdempotent) {
    {
        auto st = lock_or_recover(*state);
        st->settings.fps = 60;
        st->status = StatusName::Capturing;
        st->game = DetectedGame{"Game", "game.exe", std::nullopt, 9};
    }
    // Taken after the state was given 60 fps, so the copy starts from that value and the next
    // lines make it differ from what is stored.
    Settings next = with(45, 0);
    next.fps = 30;
    next.quality = Quality::Ultra;
    next.screen_hide_vantle = false;
    next.input_overlay_enabled = true;

    const SettingsBefore first = apply_settings(state, next);
    EXPECT_EQ(first.fps, 60u);
    EXPECT_TRUE(first.capturing);
    EXPECT_EQ(first.game_exe, std::optional<std::string>("game.exe"));
    EXPECT_FALSE(hide_own_app().load());
    EXPECT_TRUE(input_overlay::input_overlay_armed());

    // The buffer's id and limit are kept to show that applying the same settings again leaves the
    // same buffer in place instead of building a new one.
    std::uint64_t id = 0, limit = 0;
    {
        auto st = lock_or_recover(*state);
        EXPECT_EQ(st->settings, next);
        id = st->buffer->buffer_id();
        limit = st->buffer->hold_limit_ms();
    }
    // The second call reports what the first one stored, so comparing its result with the same
    // settings finds no change in the capture configuration.
    const SettingsBefore second = apply_settings(state, next);
    EXPECT_EQ(second.fps, 30u);
    EXPECT_EQ(second.quality, Quality::Ultra);
    EXPECT_FALSE(capture_config_changed(second, next));
    auto st = lock_or_recover(*state);
    EXPECT_EQ(st->settings, next);
    EXPECT_EQ(st->buffer->buffer_id(), id);
    EXPECT_EQ(st->buffer->hold_limit_ms(), limit);
}

}  // namespace
}  // namespace vantle::capture
