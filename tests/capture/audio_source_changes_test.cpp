// Changing the recorded sounds mid-recording on the simulated machine: the same keep
// length keeps the rings, another one replaces them, and a capture that stopped
// meanwhile is left alone.
#include "capture/audio_source_changes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "audio/audio_capture.h"
#include "audio/audio_thread.h"
#include "capture/capture_job.h"
#include "capture/sim_fixture.h"
#include "capture/sim_helpers.h"
#include "capture/supervisor_rules.h"
#include "core/event_sink.h"
#include "game_fixes/flags.h"
#include "platform/sim/audio.h"
#include "settings/record.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using audio::AudioCapture;
using audio::LIVE_STARTED;
using audio::SOURCE_DESKTOP;
using audio::SOURCE_GAME;
using audio::SOURCE_MICROPHONE;
using audio::start_audio_capture;
using platform::sim::MicSpec;
using platform::sim::ToneSpec;
using vantle::testing::eventually;
using vantle::testing::log_lines_with;
using vantle::testing::NullEventSink;
using vantle::testing::SimMachine;

// The audio thread runs on the simulated machine, where a game process plays a tone.
class AudioOnSim : public ::testing::Test {
protected:
    // m has to stay the first member: the audio, the start time and everything SetUp uses are
    // taken from it, and members are initialised in the order of their declaration.
    SimMachine m{true, false};
    std::shared_ptr<platform::sim::SimAudio> audio = m.world->audio();
    std::shared_ptr<NullEventSink> sink = std::make_shared<NullEventSink>();
    platform::Clock::MonoTime start = m.platform->clock->now();

    void SetUp() override {
        auto platform = m.platform;
        // Lets start_audio_capture run the real audio thread code on the simulated platform. The
        // lambda holds its own copy of the platform pointer, so it does not depend on the
        // fixture's member.
        audio::set_audio_thread_body(
            [platform](audio::AudioThreadParams p) { audio::run_audio_thread(platform, std::move(p)); });
        set_game_fix_lookup([](std::string_view) { return true; });
        reset_audio_reopen();
        // The tone below is tied to this process by name, while the capture asks for it by the pid
        // 2000.
        m.procs->add(2000, 999, "fakegame");
        ToneSpec game;
        game.process = "fakegame";
        game.tone_hz = 220;
        // The game plays at 44,100 Hz in mono, so its sound comes in a format set apart from the
        // desktop tone's defaults.
        game.rate = 44100;
        game.channels = 1;
        audio->add_process_tone(game);
        ToneSpec desktop;
        desktop.tone_hz = 330;
        audio->set_desktop_tone(desktop);
    }
    void TearDown() override {
        // These hooks and the reopen record outlive the fixture, so they are put back for whatever
        // test runs next.
        audio::set_audio_thread_body(nullptr);
        set_game_fix_lookup(nullptr);
        reset_audio_reopen();
    }

    static bool started(const AudioCapture& c) {
        // The audio thread reports its start by itself, so the mask is polled until the bit
        // appears.
        return eventually([&] { return c.live_mask() & audio::LIVE_STARTED; });
    }
};

// Builds the shared state of a running capture by hand, with no video capture behind it: the
// status, the stop channel, the detected game and a live audio capture are what the reopen works
// from.
class SourceChanges : public AudioOnSim {
protected:
    StateHandle state = std::make_shared<SharedState>(settings_default());

    void SetUp() override {
        // The base has to go first, because starting the capture below needs the thread body and
        // the tones it installs.
        AudioOnSim::SetUp();
        auto st = lock_or_recover(*state);
        st->settings.buffer_seconds = 30;
        st->settings.long_buffer_minutes = 0;
        st->settings.desktop_audio_enabled = true;
        st->settings.game_audio_enabled = true;
        st->settings.microphone_enabled = false;
        st->game = DetectedGame{"Fake Game", "fakegame", std::nullopt, 2000};
        st->status = StatusName::Capturing;
        st->capture_stop = make_stop_channel().first;
        // 32 is the 30 seconds of buffer_seconds plus 2, the length the reopen works out from the
        // same settings; the second test sees 60 become 62 in the same way. A different number
        // here would make the first test replace its rings.
        st->audio = start_audio_capture(start, 32, true, true, false, std::nullopt, 2000, sink);
    }
    void TearDown() override {
        std::shared_ptr<AudioCapture> audio_capture;
        {
            auto st = lock_or_recover(*state);
            // The capture is moved out under the lock and destroyed after it is released, so
            // closing the streams does not hold up other users of the state. It has to be gone
            // before the base removes the thread body.
            audio_capture = std::move(st->audio);
        }
        audio_capture.reset();
        AudioOnSim::TearDown();
    }
    std::shared_ptr<AudioCapture> running() {
        auto st = lock_or_recover(*state);
        return st->audio;
    }
};

TEST_F(SourceChanges, TheSameKeepLengthKeepsTheRings) {
    auto old = running();
    ASSERT_TRUE(started(*old));
    m.world->advance(50ms);
    const auto tracks = old->tracks();
    // Gives up the test's own reference. Otherwise the old capture would live on after the reopen
    // drops the state's one, and its streams would stay open. The tracks are held separately for
    // the comparison.
    old.reset();
    {
        auto st = lock_or_recover(*state);
        st->settings.microphone_enabled = true;
    }
    // Makes it look as if a reopen had been asked for and were under way; the reopen has to clear
    // both marks, as checked below.
    audio_reopen().requested_at.store(123);
    audio_reopen().in_flight.store(true);
    audio->add_microphone(MicSpec{});

    reopen_audio_on_settings_change(*m.platform, state, sink);
    auto fresh = running();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(started(*fresh));
    EXPECT_EQ(fresh->tracks(), tracks);
    // The start time is carried over, so sound recorded after the reopen stays on the same time
    // line as the sound before it.
    EXPECT_EQ(fresh->started_at(), start);
    EXPECT_EQ(fresh->live_mask(), LIVE_STARTED | SOURCE_GAME | SOURCE_DESKTOP | SOURCE_MICROPHONE);
    // The 50 ms advanced before the reopen make five chunks of 10 ms each.
    EXPECT_EQ(tracks->game.lock()->chunks.size(), 5u);  // the game's sound so far stays
    EXPECT_EQ(audio_reopen().requested_at.load(), 0u);
    EXPECT_FALSE(audio_reopen().in_flight.load());
    EXPECT_FALSE(
        log_lines_with("audio: sources changed mid-recording, reopened (desktop=true game=true mic=true rings kept)")
            .empty());
    // One tap each for the game and the desktop; the microphone is not a tap. Four would mean that
    // the old pair was still open.
    EXPECT_EQ(audio->stats().taps, 2u);  // the old ones went before the new ones came
}

TEST_F(SourceChanges, AnotherKeepLengthReplacesTheRingsAndAStoppedCaptureIsLeftAlone) {
    auto old = running();
    ASSERT_TRUE(started(*old));
    m.world->advance(50ms);
    const auto tracks = old->tracks();
    old.reset();
    {
        auto st = lock_or_recover(*state);
        // The new keep length is 60 + 2 = 62 seconds, which no longer fits the rings made for 32.
        // Switching the desktop sound off as well leaves the game as the one source.
        st->settings.buffer_seconds = 60;
        st->settings.desktop_audio_enabled = false;
    }
    reopen_audio_on_settings_change(*m.platform, state, sink);
    auto fresh = running();
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(started(*fresh));
    EXPECT_NE(fresh->tracks(), tracks);
    EXPECT_EQ(fresh->tracks()->keep_seconds.load(), 62u);
    EXPECT_EQ(fresh->started_at(), start);
    EXPECT_EQ(fresh->live_mask(), LIVE_STARTED | SOURCE_GAME);
    EXPECT_FALSE(
        log_lines_with("audio: sources changed mid-recording, reopened (desktop=false game=true mic=false rings "
                       "replaced)")
            .empty());
    // As with old above, this reference has to go, or the tap count of 0 below could not be
    // reached.
    fresh.reset();

    {
        auto st = lock_or_recover(*state);
        // The state still holds its audio capture but the status is no longer Capturing, as when
        // recording stops during a reopen. The old streams are closed and no new ones are opened.
        st->status = StatusName::Idle;
    }
    reopen_audio_on_settings_change(*m.platform, state, sink);
    EXPECT_FALSE(running());
    EXPECT_FALSE(log_lines_with("audio: capture changed while its streams were closing; not reopening").empty());
    EXPECT_EQ(audio->stats().taps, 0u);

    // Nothing running: nothing to do.
    reopen_audio_on_settings_change(*m.platform, state, sink);
    EXPECT_FALSE(running());
}

}  // namespace
}  // namespace vantle::capture
