// Registration of the settings' shortcuts, the save lengths, the bookmark and mute keys.
#include "hotkeys/register.h"

#include <gtest/gtest.h>

#include "audio/mic_chain.h"
#include "capture/sim_helpers.h"
#include "core/recording_session.h"
#include "hotkeys/shortcut.h"
#include "hotkeys/slots.h"
#include "library/bookmarks.h"
#include "settings/record.h"

namespace vantle::hotkeys {
namespace {

using testing::EventRecorder;

// Runs register_hotkeys on a fresh default state for each test and reads the result from the slot
// bindings and from the events in the recorder.
class HotkeyRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps registration from starting a real input source.
        set_input_source_starter_for_testing([](bool) {});
        state = std::make_shared<SharedState>(settings_default());
    }
    void TearDown() override {
        // The slots are shared by the whole program, so a binding left here would show up in the
        // next test.
        for (std::size_t i = 0; i < SLOT_COUNT; ++i) unregister_hotkey_slot(i);
        set_input_source_starter_for_testing({});
    }
    void set(const std::function<void(Settings&)>& change) {
        // The lock lasts only for the change. It has to be free again before register_hotkeys or
        // an action reads the same state.
        auto st = lock_or_recover(*state);
        change(st->settings);
    }
    std::shared_ptr<EventRecorder> sink = std::make_shared<EventRecorder>();
    StateHandle state;
};

TEST_F(HotkeyRegistration, AShortcutThatDoesNotParseIsReportedAndTheOthersBind) {
    set([](Settings& s) {
        s.hotkey = "a+b";
        s.bookmark_hotkey = "ctrl+foo";
        s.mic_mute_hotkey = "F10";
    });
    // A null third argument means there are no earlier settings to compare with, so every shortcut
    // is treated as new and there is none to fall back to.
    register_hotkeys(sink, state, nullptr);
    // One event for each shortcut that fails, the clip key before the bookmark key. The failures
    // do not stop F10 from binding.
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_EQ(sink->events[0].first, "hotkey-registration-failed");
    EXPECT_EQ(sink->events[0].second,
              (json::Json{{"hotkey", "a+b"}, {"kind", "clip"}, {"message", "more than one main key in 'a+b'"}}));
    EXPECT_EQ(sink->events[1].second["kind"], "bookmark");
    // A binding word of 0 means that the slot is unbound.
    EXPECT_EQ(slot_binding(SLOT_CLIP).load(), 0u);
    EXPECT_EQ(slot_binding(SLOT_MIC_MUTE).load(), pack_binding(*parse_hotkey("F10")));
    // The screenshot key binds only while screenshots are on (its default text is F9).
    EXPECT_EQ(slot_binding(SLOT_SCREENSHOT).load(), pack_binding(*parse_hotkey("F9")));
}

TEST_F(HotkeyRegistration, AnUnchangedShortcutIsLeftAloneAndAFailedSaveKeyFallsBackToThePreviousOne) {
    register_hotkeys(sink, state, nullptr);
    const auto before = settings_before_of(lock_or_recover(*state)->settings, false, std::nullopt);
    // Emptied by hand behind the registration's back: had the next call bound F8 again, the slot
    // would not be 0.
    unregister_hotkey_slot(SLOT_CLIP);
    register_hotkeys(sink, state, &before);
    EXPECT_EQ(slot_binding(SLOT_CLIP).load(), 0u) << "F8 did not change, so the slot was not touched";

    set([](Settings& s) { s.hotkey = "F0"; });
    // F0 does not parse, so the save key of the earlier settings, F8, is bound again and the user
    // is not left without one. The failure is still reported.
    register_hotkeys(sink, state, &before);
    EXPECT_EQ(slot_binding(SLOT_CLIP).load(), pack_binding(*parse_hotkey("F8")));
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].second["message"], "unsupported key 'F0'");
}

TEST_F(HotkeyRegistration, TheMarkerKeyBindsOnlyInStreamerModeAndPushToTalkOnlyWhenOn) {
    set([](Settings& s) {
        s.streamer_marker_hotkey = "F6";
        s.push_to_talk_key = "v";
    });
    register_hotkeys(sink, state, nullptr);
    // A key text alone is not enough: both keys stay unbound while the switch for their feature is
    // off.
    EXPECT_EQ(slot_binding(SLOT_MARKER).load(), 0u);
    EXPECT_EQ(slot_binding(SLOT_PUSH_TO_TALK).load(), 0u);
    EXPECT_FALSE(audio::mic_live_config().push_to_talk.load());
    // Taken when both key texts are already set, so that below only the switches and the gain
    // differ. Registration must therefore notice a changed switch and not just a changed text.
    const auto before = settings_before_of(lock_or_recover(*state)->settings, false, std::nullopt);
    set([](Settings& s) {
        s.streamer_mode_enabled = true;
        s.push_to_talk_enabled = true;
        s.microphone_gain_db = 6;
    });
    register_hotkeys(sink, state, &before);
    EXPECT_EQ(slot_binding(SLOT_MARKER).load(), pack_binding(*parse_hotkey("F6")));
    EXPECT_EQ(slot_binding(SLOT_PUSH_TO_TALK).load(), pack_binding(*parse_hotkey("v")));
    // Registration also passes the key, the push-to-talk switch and the gain on to the live
    // microphone settings.
    EXPECT_TRUE(audio::push_to_talk_key().bound.load());
    EXPECT_TRUE(audio::mic_live_config().push_to_talk.load());
    EXPECT_EQ(audio::mic_live_config().gain_db.load(), 6);
}

TEST_F(HotkeyRegistration, NoiseSuppressionTurnedOnWarnsAboutAMicrophoneThatIsNotAt48kHz) {
    // The rate is given in Hz and shown in the warning as 44.1 kHz.
    audio::mic_live_config().sample_rate.store(44100);
    set([](Settings& s) { s.microphone_noise_suppression = true; });
    register_hotkeys(sink, state, nullptr);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, "audio-warning");
    EXPECT_NE(sink->events[0].second.get<std::string>().find("44.1 kHz"), std::string::npos);
    register_hotkeys(sink, state, nullptr);
    EXPECT_EQ(sink->events.size(), 1u) << "already on: no second warning";
    // The rate is shared by the whole program; 0 keeps later tests from getting this warning.
    audio::mic_live_config().sample_rate.store(0);
}

TEST(HotkeySaveLength, SlotsAskForTheirOwnLengthOrTheLongBuffer) {
    Settings s = settings_default();
    s.buffer_seconds = 120;
    // No value means that the slot has no length of its own.
    EXPECT_EQ(save_length_for_slot(SLOT_CLIP, s, false), std::nullopt);
    s.hotkey_seconds = 30;
    EXPECT_EQ(save_length_for_slot(SLOT_CLIP, s, false), 30u);
    // The secondary slot takes its length from the long buffer, which is still off here; the 30
    // seconds belong to the clip key alone.
    EXPECT_EQ(save_length_for_slot(SLOT_SECONDARY, s, false), std::nullopt);
    s.long_buffer_minutes = 15;
    // Minutes become seconds: 15 * 60 = 900.
    EXPECT_EQ(save_length_for_slot(SLOT_SECONDARY, s, false), 900u);
    EXPECT_EQ(save_length_for_slot(SLOT_THIRD, s, true), 7200u);
    s.fourth_hotkey_seconds = 45;
    // A length set for the slot itself wins, even with the last argument true.
    EXPECT_EQ(save_length_for_slot(SLOT_FOURTH, s, true), 45u);
    s.long_buffer_minutes = 0xFFFFFFFF;
    // The product with 60 does not fit in 32 bits and would wrap to 4,294,967,236; it stops at the
    // largest value instead.
    EXPECT_EQ(save_length_for_slot(SLOT_SECONDARY, s, false), 0xFFFFFFFFu);
}

TEST_F(HotkeyRegistration, TheBookmarkKeyMarksOnlyWhileRecordingAndTheMuteKeyToggles) {
    // The queue is shared by the whole program, so marks from other tests are removed first.
    marker_queue_clear();
    bookmark_action(sink, state);
    EXPECT_TRUE(sink->events.empty());
    EXPECT_TRUE(marker_queue_snapshot().empty());
    // The lock is a temporary that ends with this statement, so bookmark_action can take it on the
    // next line.
    lock_or_recover(*state)->status = StatusName::Capturing;
    bookmark_action(sink, state);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0], std::make_pair(std::string("moment-marked"), json::Json(1)));
    marker_queue_clear();

    mic_muted().store(false);
    mic_mute_action(sink, state);
    mic_mute_action(sink, state);
    ASSERT_EQ(sink->events.size(), 3u);
    // Each press flips the muted state and reports the new one; mic_on stays true, since muting
    // does not switch the microphone off.
    EXPECT_EQ(sink->events[1].second, (json::Json{{"mic_on", true}, {"muted", true}}));
    EXPECT_EQ(sink->events[2].second, (json::Json{{"mic_on", true}, {"muted", false}}));
}

}  // namespace
}  // namespace vantle::hotkeys
