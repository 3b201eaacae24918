// The audio thread on the simulated machine: each source lands in its own track with
// its format and times, switched-off sources stay off, failures are warned about
// unless quiet, and an unplugged microphone comes back through a reopen.
#include "audio/audio_thread.h"

#include <gtest/gtest.h>

#include <thread>

#include "game_fixes/flags.h"
#include "capture/sim_fixture.h"
#include "capture/sim_helpers.h"
#include "capture/supervisor_rules.h"
#include "core/event_sink.h"
#include "platform/sim/audio.h"
#include "settings/record.h"

namespace vantle::audio {
namespace {

using namespace std::chrono_literals;
using json::Json;
using platform::sim::MicSpec;
using platform::sim::ToneSpec;
using vantle::testing::AudioWarningSink;
using vantle::testing::eventually;
using vantle::testing::log_lines_with;
using vantle::testing::SimMachine;

// Sets one scene for each test: process 2000, "fakegame", sounds a 220 Hz tone and the desktop a
// 330 Hz one. There is no microphone until a test adds one, so a test that asks for it without
// adding it exercises the failure path.
class AudioThreadOnSim : public ::testing::Test {
protected:
    // Declared first because `audio` and `start` are initialised from it, and members are built in
    // declaration order.
    SimMachine m{true, false};
    std::shared_ptr<platform::sim::SimAudio> audio = m.world->audio();
    std::shared_ptr<AudioWarningSink> sink = std::make_shared<AudioWarningSink>();
    // Time zero of every capture in a test. A thread spawned later gets the same value, so its
    // chunks continue the old time line instead of starting again at 0.
    platform::Clock::MonoTime start = m.platform->clock->now();
    std::uint32_t requests_before = 0;

    void SetUp() override {
        auto platform = m.platform;
        // The thread body is a process-wide hook. The lambda keeps its own copy of the platform
        // handle and doesn't touch the fixture.
        set_audio_thread_body([platform](AudioThreadParams p) { run_audio_thread(platform, std::move(p)); });
        // Answers true for every name, so no outcome here depends on which game fix is looked up.
        capture::set_game_fix_lookup([](std::string_view) { return true; });
        capture::connect_audio_source_changes();
        capture::reset_audio_reopen();
        // Read after the reset, so that new_requests() counts from this test's own starting point
        // whatever the shared counter held before.
        requests_before = capture::audio_reopen().requests.load();
        // The id is what the tests pass as the game's process, and the name has to match
        // `game.process` below for the tone to belong to it.
        m.procs->add(2000, 999, "fakegame");
        ToneSpec game;
        game.process = "fakegame";
        game.tone_hz = 220;
        // Mono at 44.1 kHz, unlike the 48 kHz stereo desktop sound, so sound landing in the wrong
        // track shows up in its format and chunk size.
        game.rate = 44100;
        game.channels = 1;
        audio->add_process_tone(game);
        ToneSpec desktop;
        desktop.tone_hz = 330;
        audio->set_desktop_tone(desktop);
    }
    void TearDown() override {
        // The hooks set in SetUp outlive the fixture, so each is put back to empty before the next
        // test.
        set_audio_thread_body(nullptr);
        capture::set_game_fix_lookup(nullptr);
        capture::reset_audio_reopen();
        install_source_change_port({});
    }

    // The source bits are compared right after this returns, so the thread has to publish them no
    // later than LIVE_STARTED.
    static bool started(const AudioCapture& c) { return eventually([&] { return c.live_mask() & LIVE_STARTED; }); }
    // Counts over the whole log of the simulated audio, which is not cleared between the captures
    // of one test.
    std::size_t calls(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& c : audio->call_log()) n += c["call"] == name;
        return n;
    }
    std::uint32_t new_requests() const { return capture::audio_reopen().requests.load() - requests_before; }
};

TEST_F(AudioThreadOnSim, EachSourceLandsInItsTrackWithItsFormatAndTimes) {
    audio->add_microphone(MicSpec{});  // 44.1 kHz mono
    // The three switches are desktop, game and microphone in that order; the optional 2000 is the
    // game's process id. The 10 is the length in seconds that the sample limits below are worked
    // out from.
    auto capture = start_audio_capture(start, 10, true, true, true, std::nullopt, 2000, sink);
    ASSERT_TRUE(started(*capture));
    EXPECT_EQ(capture->live_mask(), LIVE_STARTED | SOURCE_GAME | SOURCE_DESKTOP | SOURCE_MICROPHONE);
    EXPECT_EQ(audio->stats().listeners, 2u);  // the default output and the default input
    // Sound arrives in 10 ms chunks as the simulated time moves: 100 ms gives 10 chunks, of 44100
    // / 100 = 441 samples for a mono source and 48000 / 100 × 2 = 960 for the stereo desktop.
    m.world->advance(100ms);

    auto& tracks = *capture->tracks();
    struct Case {
        const char* what;
        LockedTrack& track;
        AudioFormat format;
        std::size_t samples;
    };
    for (const Case& c : {Case{"game", tracks.game, {44100, 1}, 441}, Case{"desktop", tracks.desktop, {48000, 2}, 960},
                          Case{"microphone", tracks.microphone, {44100, 1}, 441}}) {
        auto t = c.track.lock();
        EXPECT_EQ(t->format, c.format) << c.what;
        // The limit counts samples over all channels: 44100 × 1 × 10 = 441000 for the game, 48000
        // × 2 × 10 = 960000 for the desktop.
        EXPECT_EQ(t->limit_samples, std::uint64_t(c.format.rate) * c.format.channels * 10) << c.what;
        ASSERT_EQ(t->chunks.size(), 10u) << c.what;
        EXPECT_EQ(t->chunks[0].samples.size(), c.samples) << c.what;
        EXPECT_EQ(t->chunks[0].start_ms, 0) << c.what;
        EXPECT_EQ(t->chunks[9].start_ms, 90) << c.what;
    }
    EXPECT_TRUE(sink->warnings().empty());

    // The counters are read with no waiting, so taps, aggregate devices, streams and listeners
    // must all be gone by the time the destructor returns.
    capture.reset();
    const auto s = audio->stats();
    EXPECT_EQ(s.taps, 0u);
    EXPECT_EQ(s.aggregate_devices, 0u);
    EXPECT_EQ(s.input_streams, 0u);
    EXPECT_EQ(s.listeners, 0u);
}

TEST_F(AudioThreadOnSim, SourcesThatAreOffStayOff) {
    // No desktop sound: the game tap only; the desktop track gets nothing.
    auto game_only = start_audio_capture(start, 10, false, true, false, std::nullopt, 2000, sink);
    ASSERT_TRUE(started(*game_only));
    EXPECT_EQ(game_only->live_mask(), LIVE_STARTED | SOURCE_GAME);
    ASSERT_EQ(audio->taps().size(), 1u);
    EXPECT_EQ(audio->taps()[0].name, "Vantle game");
    // Gives a wrongly opened source time to deliver five chunks before the tracks are checked.
    m.world->advance(50ms);
    EXPECT_FALSE(game_only->tracks()->desktop.lock()->format.has_value());
    EXPECT_TRUE(game_only->tracks()->desktop.lock()->chunks.empty());
    EXPECT_FALSE(game_only->tracks()->microphone.lock()->format.has_value());
    // Ends this capture so that its tap can't be counted among those of the captures that follow.
    game_only.reset();

    // No game process and no desktop sound: no tap at all.
    auto none = start_audio_capture(start, 10, false, true, false, std::nullopt, std::nullopt, sink);
    ASSERT_TRUE(started(*none));
    EXPECT_EQ(none->live_mask(), LIVE_STARTED);
    // The one call logged is from the first capture, so this one added none.
    EXPECT_EQ(calls("create_process_tap"), 1u);
    none.reset();

    // A screen recording with desktop sound: one tap of everything but the daemon.
    auto screen = start_audio_capture(start, 10, true, false, false, std::nullopt, std::nullopt, sink);
    ASSERT_TRUE(started(*screen));
    EXPECT_EQ(screen->live_mask() & SOURCE_DESKTOP, SOURCE_DESKTOP);
    ASSERT_EQ(audio->taps().size(), 1u);
    EXPECT_EQ(audio->taps()[0].kind, platform::TapKind::GlobalExcludingProcesses);
    EXPECT_EQ(audio->taps()[0].processes.size(), 1u);
}

TEST_F(AudioThreadOnSim, FailuresAreWarnedUnlessQuiet) {
    // With taps unsupported and no microphone added, all three sources fail, yet the thread must
    // still report that it started.
    audio->set_taps_supported(false);
    auto capture = start_audio_capture(start, 10, true, true, true, std::nullopt, 2000, sink);
    ASSERT_TRUE(started(*capture));
    EXPECT_EQ(capture->live_mask(), LIVE_STARTED);
    // Game and desktop sound share a single warning because one failure takes both; the microphone
    // adds its own. The comparison also fixes their order.
    EXPECT_EQ(sink->warnings(),
              (std::vector<std::string>{"Game and desktop sound could not be recorded (process taps need a newer "
                                        "version of the system). Saved clips will have the microphone only.",
                                        "Microphone capture didn't start: no default input device"}));
    EXPECT_FALSE(log_lines_with("audio: no Core Audio tap for game and desktop sound: process taps need").empty());
    // The microphone failed: the device list is watched so a new one brings a retry.
    EXPECT_EQ(audio->stats().listeners, 1u);
    audio->add_microphone(MicSpec{});
    ASSERT_TRUE(eventually([&] { return new_requests() == 1; }));
    EXPECT_EQ(capture::audio_reopen().sources.load(), SOURCE_MICROPHONE);
    // Holds the tracks beyond the capture that made them, so that the next thread can be given the
    // same ones.
    const auto tracks = capture->tracks();
    capture.reset();

    // Takes the device away again, so that the microphone fails in the quiet run too.
    audio->unplug_microphone("Sim Microphone");
    // Takes existing tracks where start_audio_capture takes a length, and the last argument asks
    // for quiet.
    auto quiet = spawn_audio_thread(start, tracks, true, true, true, std::nullopt, 2000, sink, true);
    ASSERT_TRUE(started(*quiet));
    // Still the two from the first run: the same failures added nothing.
    EXPECT_EQ(sink->warnings().size(), 2u);
}

TEST_F(AudioThreadOnSim, AnUnpluggedMicrophoneWarnsOnceAndComesBackThroughAReopen) {
    audio->add_microphone(MicSpec{});
    auto capture = start_audio_capture(start, 10, false, false, true, std::nullopt, std::nullopt, sink);
    ASSERT_TRUE(started(*capture));
    m.world->advance(50ms);
    const auto tracks = capture->tracks();
    EXPECT_EQ(tracks->microphone.lock()->chunks.size(), 5u);

    audio->unplug_microphone("Sim Microphone");
    ASSERT_TRUE(eventually([&] { return !sink->warnings().empty(); }));
    EXPECT_EQ(sink->warnings(),
              std::vector<std::string>{
                  "Microphone stream interrupted: the device is no longer available. Reconnecting in a moment."});
    // At least one, not exactly one: the test leaves open how many requests a single unplugging
    // makes.
    ASSERT_TRUE(eventually([&] { return new_requests() >= 1; }));
    EXPECT_EQ(capture::audio_reopen().sources.load(), SOURCE_MICROPHONE);

    // The supervisor's reopen, while the microphone is still gone: quiet, and it waits
    // for the device list.
    capture.reset();
    capture::reset_audio_reopen();
    // Taken after the reset and before the device returns, so the wait below can only be ended by
    // a request that came later than the unplugging.
    const std::uint32_t before_plug = capture::audio_reopen().requests.load();
    capture = spawn_audio_thread(start, tracks, false, false, true, std::nullopt, std::nullopt, sink, true);
    ASSERT_TRUE(started(*capture));
    EXPECT_EQ(capture->live_mask(), LIVE_STARTED);
    audio->plug_microphone("Sim Microphone");
    ASSERT_TRUE(eventually([&] { return capture::audio_reopen().requests.load() > before_plug; }));

    // The next reopen has the microphone again, on the same tracks and time line.
    capture.reset();
    capture = spawn_audio_thread(start, tracks, false, false, true, std::nullopt, std::nullopt, sink, true);
    ASSERT_TRUE(started(*capture));
    EXPECT_EQ(capture->live_mask(), LIVE_STARTED | SOURCE_MICROPHONE);
    m.world->advance(20ms);
    {
        auto t = tracks->microphone.lock();
        // Five chunks from before the unplugging plus two from these 20 ms. Simulated time stood
        // still during the reopens, so the sixth chunk starts at 50 ms and the seventh at 60.
        ASSERT_EQ(t->chunks.size(), 7u);
        EXPECT_EQ(t->chunks[6].start_ms, 60);
    }
    // Only the first interruption warned; both reopens ran quiet.
    EXPECT_EQ(sink->warnings().size(), 1u);
}

}  // namespace
}  // namespace vantle::audio
