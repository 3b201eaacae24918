// Starting and stopping the audio thread, what it is handed, and the long-buffer and
// session settings applied to the three tracks.
#include "audio/audio_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "capture/sim_helpers.h"
#include "game_fixes/flags.h"
#include "core/recording_session.h"
#include "settings/record.h"

namespace vantle::audio {
namespace {

using namespace std::chrono_literals;
using vantle::testing::eventually;

// Opens a track's spill files by spilling one block; answers the writer.
std::shared_ptr<SessionJournal> open_writer(AudioTrack& t) {
    // The 480 samples also stay counted in the track's `held_samples`, which the session test
    // relies on later. A track that is not set to spill gives null.
    audio_buffer_push(t, AudioChunk{std::vector<std::int16_t>(480, 1), 0, std::nullopt, 0});
    audio_buffer_spill(t);
    return t.spill ? t.spill->writer : nullptr;
}

// Each call makes a new object, so two handles for one owner differ as pointers and can be matched
// by `owner` alone.
std::shared_ptr<SessionIdentity> session(std::uint64_t owner) {
    return std::make_shared<SessionIdentity>(SessionIdentity{owner});
}

class AudioCaptureTest : public ::testing::Test {
protected:
    // These hooks and session values are shared by the whole process. The body set by
    // `record_params` also holds `this`, so it has to be removed before the fixture is destroyed.
    void TearDown() override {
        set_audio_thread_body(nullptr);
        capture::set_game_fix_lookup(nullptr);
        session_recording_on().store(false);
        set_shared_session(nullptr);
    }

    // Installs a body that records what it was given and waits for the stop.
    void record_params() {
        set_audio_thread_body([this](AudioThreadParams p) {
            {
                // The lock covers just the copy. Held across `wait_for_stop`, it would block
                // `seen()` in the test thread, which would then never get to send the stop.
                std::lock_guard lk(mu_);
                seen_ = p;
            }
            p.control->wait_for_stop();
            std::lock_guard lk(mu_);
            // Set after the stop has arrived, so a test can tell whether dropping the handle
            // really waited for the body to finish.
            ended_ = true;
        });
    }
    std::optional<AudioThreadParams> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }

    // Guards `seen_` and `ended_`, which the audio thread writes while the test thread reads.
    std::mutex mu_;
    std::optional<AudioThreadParams> seen_;
    bool ended_ = false;
};

TEST_F(AudioCaptureTest, DefaultThreadReportsStartedAndStopsWhenDropped) {
    const auto start = std::chrono::steady_clock::now();
    auto audio = start_audio_capture(start, 62, true, true, true, std::nullopt, 1234u, nullptr);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->started_at(), start);
    EXPECT_EQ(audio->tracks()->keep_seconds.load(), 62u);
    {
        auto t = audio->tracks()->microphone.lock();
        EXPECT_TRUE(t->chunks.empty());
        EXPECT_EQ(t->session_index(), NO_TRACK);
        EXPECT_FALSE(t->format);
    }
    // The thread sets the mask itself, so the test polls for it. Equality means that no other live
    // bit is set, although all three sounds were asked for.
    EXPECT_TRUE(eventually([&] { return audio->live_mask() == LIVE_STARTED; }));
    audio.reset();  // sends the stop and joins
}

TEST_F(AudioCaptureTest, DroppingTheHandleWaitsForTheThread) {
    record_params();
    auto audio = start_audio_capture({}, 2, false, false, true, std::nullopt, std::nullopt, nullptr);
    // The body must be running before the drop, so that the handle is released while the thread is
    // waiting for its stop.
    ASSERT_TRUE(eventually([&] { return seen().has_value(); }));
    audio.reset();
    std::lock_guard lk(mu_);
    EXPECT_TRUE(ended_);
}

TEST_F(AudioCaptureTest, TapsAreWantedOnlyForATargetWithGameOrDesktopSound) {
    struct Case {
        std::optional<std::uint32_t> pid;
        bool desktop, game, want;
    };
    // Taps need both a process id and at least one of the two sounds. The first case has both
    // sounds but no target, the second a target but no sound.
    for (const Case& c : {Case{std::nullopt, true, true, false}, Case{77u, false, false, false},
                          Case{77u, false, true, true}, Case{77u, true, false, true}}) {
        // Packs the case into one number for the failure message: pid 77 with desktop sound alone
        // gives 770 + 2 + 0 = 772.
        SCOPED_TRACE(c.pid.value_or(0) * 10 + c.desktop * 2 + c.game);
        record_params();
        auto audio = start_audio_capture({}, 2, c.desktop, c.game, false, std::nullopt, c.pid, nullptr);
        EXPECT_EQ(audio->tracks()->taps_wanted, c.want);
        ASSERT_TRUE(eventually([&] { return seen().has_value(); }));
        EXPECT_EQ(seen()->taps_wanted, c.want);
        audio.reset();
        std::lock_guard lk(mu_);
        // Cleared after the thread has ended. Left in place, the old parameters would satisfy the
        // next case's wait at once and be checked in place of the new ones.
        seen_.reset();
    }
}

TEST_F(AudioCaptureTest, MicrophoneChoiceAndFollowingTheDefaultInput) {
    struct Case {
        std::optional<std::string> device;
        bool catalog_flag;
        std::optional<std::string> want_device;
        bool want_follow;
    };
    // An empty device name means the same as none, so the thread is handed no name. The default
    // input is followed when no device is named and the flag is on. A named microphone is not
    // followed away from, even with the flag on.
    for (const Case& c : {Case{std::nullopt, true, std::nullopt, true}, Case{"", true, std::nullopt, true},
                          Case{"", false, std::nullopt, false}, Case{"USB Mic", true, "USB Mic", false}}) {
        SCOPED_TRACE(c.device.value_or("<none>") + (c.catalog_flag ? " flag on" : " flag off"));
        // Other flags answer true in each case, so a changed result can come from
        // `default_mic_follow` alone.
        capture::set_game_fix_lookup(
            [&](std::string_view flag) { return flag == "default_mic_follow" ? c.catalog_flag : true; });
        record_params();
        auto audio = start_audio_capture({}, 2, false, false, true, c.device, std::nullopt, nullptr);
        ASSERT_TRUE(eventually([&] { return seen().has_value(); }));
        EXPECT_EQ(seen()->mic_device, c.want_device);
        EXPECT_EQ(seen()->follow_default_mic, c.want_follow);
        EXPECT_FALSE(seen()->reopen);
        audio.reset();
        std::lock_guard lk(mu_);
        seen_.reset();
    }
}

TEST_F(AudioCaptureTest, AReopenRunsOnTheSameTracks) {
    auto first = start_audio_capture({}, 2, false, false, true, std::nullopt, std::nullopt, nullptr);
    // This shared handle keeps the tracks alive after the first capture is dropped, so the second
    // thread can be given the same object.
    auto tracks = first->tracks();
    first.reset();
    record_params();
    // The final `true` marks the start as a reopen and reaches the body as `reopen`; an ordinary
    // start passes false, as the microphone test checks.
    auto again = spawn_audio_thread({}, tracks, false, false, true, std::nullopt, std::nullopt, nullptr, true);
    EXPECT_EQ(again->tracks(), tracks);
    ASSERT_TRUE(eventually([&] { return seen().has_value(); }));
    EXPECT_TRUE(seen()->reopen);
    EXPECT_EQ(seen()->tracks, tracks);
}

// ---- Long buffer and session -----------------------------------------------------------

class AudioBufferConfigTest : public AudioCaptureTest {
protected:
    AudioBufferConfigTest() : tracks(2, false) {
        settings.output_dir = "/tmp/vantle-audio-clips";
        // The expected keep lengths below follow from this value plus two seconds: 45 + 2 = 47.
        settings.buffer_seconds = 45;
    }
    // Runs `f` with the track's lock held, so `f` must not lock that track again. A failed
    // `ASSERT` inside `f` leaves just that call, and the remaining tracks are still checked.
    template <class F>
    void each_track(F f) {
        const std::pair<LockedTrack*, std::uint8_t> all[] = {
            {&tracks.game, GAME_TRACK}, {&tracks.desktop, DESKTOP_TRACK}, {&tracks.microphone, MICROPHONE_TRACK}};
        for (auto [locked, index] : all) {
            SCOPED_TRACE(int(index));
            auto t = locked->lock();
            f(*t, index);
        }
    }

    AudioTracks tracks;
    Settings settings;
};

TEST_F(AudioBufferConfigTest, LongBufferSpillsEveryTrackIntoTheClipFolder) {
    settings.long_buffer_minutes = 5;
    apply_audio_buffer_config(tracks, settings);
    each_track([](AudioTrack& t, std::uint8_t) {
        ASSERT_TRUE(t.spill);
        EXPECT_EQ(t.spill->folder, "/tmp/vantle-audio-clips");
        EXPECT_EQ(t.spill->keep_seconds, 47u);
        // Applying the settings opens no files; the writer appears with the first spill.
        EXPECT_FALSE(t.spill->writer);
        EXPECT_FALSE(t.session);
    });

    // Off again: nothing spills and no session is attached.
    settings.long_buffer_minutes = 0;
    apply_audio_buffer_config(tracks, settings);
    each_track([](AudioTrack& t, std::uint8_t) {
        EXPECT_FALSE(t.spill);
        EXPECT_EQ(t.session_index(), NO_TRACK);
    });
}

TEST_F(AudioBufferConfigTest, TheSameFolderAgainOnlyChangesTheKeepLength) {
    settings.long_buffer_minutes = 5;
    apply_audio_buffer_config(tracks, settings);
    std::map<std::uint8_t, std::shared_ptr<SessionJournal>> writers;
    each_track([&](AudioTrack& t, std::uint8_t index) {
        writers[index] = open_writer(t);
        ASSERT_TRUE(writers[index]);
        // Stands for state left by earlier spilling, to show whether a new configuration keeps or
        // clears it.
        t.note = "earlier failure";
    });
    settings.buffer_seconds = 30;
    settings.output_dir = "/tmp/vantle-audio-clips/";  // the same folder, spelled differently
    apply_audio_buffer_config(tracks, settings);
    each_track([&](AudioTrack& t, std::uint8_t index) {
        ASSERT_TRUE(t.spill);
        EXPECT_EQ(t.spill->keep_seconds, 32u);
        // Compares the pointers: the same writer object must survive, since a new one would mean
        // the spill had started over. The keep length alone moves, to 30 + 2 = 32.
        EXPECT_EQ(t.spill->writer, writers[index]);
        EXPECT_EQ(t.note, "earlier failure");
    });

    // Another folder starts over: no writer, no note.
    settings.output_dir = "/tmp/vantle-other-clips";
    apply_audio_buffer_config(tracks, settings);
    each_track([&](AudioTrack& t, std::uint8_t) {
        ASSERT_TRUE(t.spill);
        EXPECT_EQ(t.spill->folder, "/tmp/vantle-other-clips");
        EXPECT_FALSE(t.spill->writer);
        EXPECT_FALSE(t.note);
    });
}

TEST_F(AudioBufferConfigTest, ASessionRecordingSpillsAndAttachesItsIdentity) {
    // The flag and the shared identity are set separately, and both are in place before the
    // settings are applied.
    session_recording_on().store(true);
    set_shared_session(session(7));
    apply_audio_buffer_config(tracks, settings);  // long buffer off: the session alone spills
    std::map<std::uint8_t, std::shared_ptr<SessionJournal>> writers;
    each_track([&](AudioTrack& t, std::uint8_t index) {
        ASSERT_TRUE(t.spill);
        EXPECT_EQ(t.spill->keep_seconds, 47u);
        ASSERT_TRUE(t.session);
        EXPECT_EQ(t.session->identity->owner, 7u);
        EXPECT_EQ(t.session->index, index);
        writers[index] = open_writer(t);
        ASSERT_TRUE(writers[index]);
    });

    // The same session (another handle with the same owner) keeps the writer.
    set_shared_session(session(7));
    apply_audio_buffer_config(tracks, settings);
    each_track([&](AudioTrack& t, std::uint8_t index) { EXPECT_EQ(t.spill->writer, writers[index]); });

    // Another session flushes the pending chunk and drops the writer.
    {
        // The inner block releases the microphone's lock before the settings are applied to the
        // tracks.
        auto mic = tracks.microphone.lock();
        audio_buffer_push(*mic, AudioChunk{std::vector<std::int16_t>(480, 1), 0, std::nullopt, 0});
        // Proves that a chunk is waiting; without it, the later check that nothing is dirty would
        // pass even if no flush took place.
        ASSERT_TRUE(mic->spill->dirty);
    }
    set_shared_session(session(8));
    apply_audio_buffer_config(tracks, settings);
    each_track([&](AudioTrack& t, std::uint8_t index) {
        // Accepts either outcome, a spill that was removed or a fresh one, as long as no unwritten
        // data and no old writer remain.
        EXPECT_FALSE(t.spill && t.spill->dirty);
        EXPECT_FALSE(t.spill && t.spill->writer);
        ASSERT_TRUE(t.session);
        EXPECT_EQ(t.session->identity->owner, 8u);
        EXPECT_EQ(t.session->index, index);
    });
    // The switch must not lose sound held in memory: 480 samples from `open_writer` and 480 pushed
    // above make 960.
    EXPECT_EQ(tracks.microphone.lock()->held_samples, 960u);

    // The session ended: detached again.
    session_recording_on().store(false);
    apply_audio_buffer_config(tracks, settings);
    each_track([](AudioTrack& t, std::uint8_t) {
        EXPECT_FALSE(t.session);
        EXPECT_FALSE(t.spill);
    });
}

}  // namespace
}  // namespace vantle::audio
