// The recording microphone: status texts, sample conversion, permission, device choice,
// the track's format across reopens, the 48 kHz warning, stream errors and the device
// listeners, on the simulated machine.
#include "audio/mic_input.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "allocation_counter.h"
#include "audio/mic_chain.h"
#include "capture/sim_fixture.h"
#include "capture/sim_helpers.h"
#include "capture/supervisor_rules.h"
#include "core/event_sink.h"
#include "platform/sim/audio.h"

namespace vantle::audio {
namespace {

using namespace std::chrono_literals;
using json::Json;
using platform::sim::MicSpec;
using platform::sim::SimAudio;
using vantle::testing::AudioWarningSink;
using vantle::testing::eventually;
using vantle::testing::SimMachine;

// A status whose four bytes are all printable ASCII is shown as a quoted four-character code with
// the number after it. 560947818 is 0x216F626A, which reads '!obj'. Small values and negatives
// such as -50 contain unprintable bytes, so they come out as the bare number.
TEST(MicStatusText, FormatsStatusCodes) {
    EXPECT_EQ(format_os_status(0, "AudioDeviceStart"), std::nullopt);
    EXPECT_EQ(*format_os_status(560947818, "AudioDeviceStart"), "AudioDeviceStart failed: '!obj' (560947818)");
    EXPECT_EQ(*format_os_status(-50, "read list"), "read list failed: -50");
    EXPECT_EQ(*format_os_status(1, "read list"), "read list failed: 1");
    EXPECT_EQ(*format_os_status(0x7F6F626A, "x"), "x failed: 2138006122");  // DEL is not printable
    // Zero means success in both forms: no text from format_os_status and an ok result from
    // os_status.
    EXPECT_TRUE(os_status(0, "x").ok());
}

TEST(MicSamples, ConvertsEachDeviceFormat) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // The expected values fit scaling by 32768, cutting toward zero and clamping to the int16
    // range. -0.7 gives -22937.6 and becomes -22937, where rounding to nearest would give -22938.
    // 1.0 would be 32768, one too many, so it ends at 32767. NaN becomes silence.
    for (const Case& c : {Case{1.5f, 32767}, Case{1.0f, 32767}, Case{-1.0f, -32768}, Case{-2.0f, -32768},
                          Case{-0.00001f, 0}, Case{0.5f, 16384}, Case{0.99999f, 32767}, Case{-0.7f, -22937},
                          Case{std::nanf(""), 0}})
        EXPECT_EQ(mic_f32_to_i16(c.in), c.out) << c.in;

    // One output vector serves the conversions below, so each must replace the contents: after
    // three samples from U16, the I16 block has to leave exactly two.
    std::vector<std::int16_t> out;
    // Unsigned samples have their silence at 0x8000, so conversion moves them down by 32768: 0
    // becomes -32768, and 0xFFFF becomes 32767.
    const std::vector<std::uint16_t> u16{0, 0x8000, 0xFFFF};
    ASSERT_TRUE(convert_mic_block({platform::SampleFormat::U16, u16.data(), u16.size(), {}}, out));
    EXPECT_EQ(out, (std::vector<std::int16_t>{-32768, 0, 32767}));
    const std::vector<std::int16_t> i16{-5, 7};
    ASSERT_TRUE(convert_mic_block({platform::SampleFormat::I16, i16.data(), i16.size(), {}}, out));
    EXPECT_EQ(out, i16);
    const std::vector<std::int32_t> i32{1};
    // A format the converter doesn't handle is refused with false.
    EXPECT_FALSE(convert_mic_block({platform::SampleFormat::I32, i32.data(), i32.size(), {}}, out));
}

TEST(MicBlocks, SteadyStateAllocatesNothing) {
    // A microphone track that holds a second, fed blocks of 480 stereo float frames 10 ms
    // apart through a chain of its own: once full it drops a chunk for every block, and
    // the block after is converted into that chunk's storage.
    MicLiveConfig config;
    config.sample_rate = 48000;
    config.channels = 2;
    PushToTalkKey ptt;
    std::atomic<bool> muted{false};
    MicLevelHistory levels;
    VoiceSenderSlot voice;
    MicChain chain(MicChain::Links{config, ptt, muted, levels, voice});
    // The first argument is the seconds a track holds. With the format set below, one second is
    // 48000 frames of 2 channels, or 100 blocks of 960 samples.
    AudioTracks tracks(1, false);
    (void)audio_track_set_format(*tracks.microphone.lock(), AudioFormat{48000, 2}, 1);
    platform::ManualClock clock;
    const auto start = clock.now();

    std::vector<float> in(960, 0.5f);
    const platform::InputData data{platform::SampleFormat::F32, in.data(), in.size(), {}};
    // Gives each block a first sample of its own, so the chunks can be told apart afterwards. The
    // values repeat only after 1000 blocks, and the test sends 450.
    auto marker = [](int block) { return static_cast<float>(block % 1000) / 1000.0f; };
    // It has to outlive the single call: its storage is handed on from block to block, and a fresh
    // vector each time would allocate.
    std::vector<std::int16_t> block;  // the stream callback's own
    ChunkTimes times("the microphone");
    int next = 0;
    // Runs up to a total block number, not for a number of blocks, so run(450) after run(150)
    // sends 300 more.
    auto run = [&](int to) {
        for (; next < to; ++next) {
            in[0] = marker(next);
            // Taken before the clock moves, because a block is stamped with the time of its first
            // frame and delivered 10 ms later, when it is complete.
            const platform::AudioTimeStamp captured{clock.now()};
            clock.advance(10ms);
            ASSERT_TRUE(convert_mic_block(data, block));
            process_mic_block(tracks, chain, clock, start, times, captured, block);
        }
    };
    run(150);  // a second and a half: full, and dropping
    // Only these 300 blocks are counted. The warm-up before them may allocate while the track
    // fills and the buffers grow to their working size.
    EXPECT_EQ(vantle::testing::allocations_during([&] { run(450); }), 0u);

    // The newest second is there as delivered, each block at the time it was captured.
    auto t = tracks.microphone.lock();
    EXPECT_EQ(t->held_samples, 96000u);
    ASSERT_EQ(t->chunks.size(), 100u);
    for (std::size_t k = 0; k < 100; ++k) {
        // 450 blocks were sent and the last 100 remain, so the oldest chunk is block 350, which
        // starts at 3500 ms.
        const int b = 350 + static_cast<int>(k);
        SCOPED_TRACE(b);
        const AudioChunk& chunk = t->chunks[k];
        EXPECT_EQ(chunk.start_ms, b * 10);
        ASSERT_EQ(chunk.samples.size(), 960u);
        EXPECT_EQ(chunk.samples[0], mic_f32_to_i16(marker(b)));
        // The last sample still carries the constant 0.5, since the marker overwrites only the
        // first one. This shows that the whole block was copied.
        EXPECT_EQ(chunk.samples[959], 16384);
    }
}

class MicOnSim : public ::testing::Test {
protected:
    // It must stay the first member: members are initialised in the order of declaration, and
    // audio and start are both read from it.
    SimMachine m{true, false};
    std::shared_ptr<SimAudio> audio = m.world->audio();
    std::shared_ptr<AudioTracks> tracks = std::make_shared<AudioTracks>(10, false);
    std::shared_ptr<AudioWarningSink> sink = std::make_shared<AudioWarningSink>();
    // The zero point of the recording clock. Chunk start times count in milliseconds from here.
    platform::Clock::MonoTime start = m.platform->clock->now();
    // The request counter belongs to the whole process and keeps counting from test to test, so
    // tests compare against this baseline through new_requests.
    std::uint32_t requests_before = 0;

    // The reopen state and the live configuration are global, so each test starts by clearing
    // them. With noise suppression off, a 44.1 kHz microphone gives no rate warning that would
    // spoil a count of warnings, and with last_warned_rate at zero an earlier test can't silence
    // one that is expected.
    void SetUp() override {
        capture::connect_audio_source_changes();
        capture::reset_audio_reopen();
        requests_before = capture::audio_reopen().requests.load();
        mic_live_config().noise_suppression.store(false);
        mic_live_config().last_warned_rate.store(0);
    }
    void TearDown() override {
        capture::reset_audio_reopen();
        // Puts an empty port in place, so that later source changes don't reach the reopen state
        // through this fixture's connection. A test outside the fixture connects for itself.
        install_source_change_port({});
        mic_live_config().noise_suppression.store(false);
    }

    // The result owns the stream, so capture lasts only as long as the caller keeps it. A call
    // such as open().error.text closes whatever was opened by the end of the statement.
    MicOpenResult open(std::optional<std::string> name = std::nullopt) {
        return open_recording_microphone(*m.platform, tracks, start, name, sink);
    }
    MicSpec mic(std::string name, std::uint32_t rate = 44100, std::uint16_t channels = 1) {
        MicSpec s;
        s.name = std::move(name);
        s.rate = rate;
        s.channels = channels;
        return s;
    }
    std::uint32_t new_requests() const { return capture::audio_reopen().requests.load() - requests_before; }
    // Gives the newest logged call of that name, or a null value when there was none, which tests
    // use to show that a call was never made.
    Json last_call(const std::string& name) const {
        Json found;
        for (const auto& c : audio->call_log())
            if (c["call"] == name) found = c;
        return found;
    }
};

TEST_F(MicOnSim, TheDefaultMicrophoneFillsTheMicrophoneTrackOnTheRecordingClock) {
    audio->add_microphone(mic("Sim Microphone"));
    // Time passes between the start of the recording and the opening of the stream, so that chunk
    // times counted from the wrong zero would show.
    m.world->advance(20ms);
    auto opened = open();
    ASSERT_TRUE(opened.stream) << opened.error.with_causes();
    // The default microphone is opened without watching whether its device is alive. A microphone
    // chosen by name is opened with the watch on.
    EXPECT_EQ(last_call("build_input_stream")["watch_alive"], false);
    const auto& live = mic_live_config();
    EXPECT_EQ(live.sample_rate.load(), 44100u);
    EXPECT_EQ(live.channels.load(), 1u);
    EXPECT_EQ(live.voice_sample_rate.load(), 44100u);
    EXPECT_EQ(live.level_channels.load(), 1u);

    m.world->advance(30ms);
    {
        // The braces let go of the track before the clock moves again and before it is locked a
        // second time below.
        auto t = tracks->microphone.lock();
        EXPECT_EQ(t->format, (AudioFormat{44100, 1}));
        // Ten seconds, the first argument of the fixture's tracks, at 44100 samples a second in
        // one channel.
        EXPECT_EQ(t->limit_samples, 441000u);
        // 30 ms arrive as three blocks of 10 ms, each 441 samples long.
        ASSERT_EQ(t->chunks.size(), 3u);
        EXPECT_EQ(t->chunks[0].samples.size(), 441u);
        // Each block at the time its first frame was captured: the stream began 20 ms in.
        EXPECT_EQ(t->chunks[0].start_ms, 20);
        EXPECT_EQ(t->chunks[2].start_ms, 40);
        // A 440 Hz tone at a quarter of full scale.
        std::int16_t peak = 0;
        for (auto s : t->chunks[1].samples) peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(s)));
        // A quarter of 32768 is 8192. A block covers 4.4 periods of the tone at about 100 samples
        // each, so some sample falls very near the crest.
        EXPECT_NEAR(peak, 8192, 40);
    }
    // The last delivery is kept on the reopen clock, not on the recording clock. The newest block
    // was complete at this very moment of simulated time, so the two are equal.
    EXPECT_EQ(tracks->mic_last_delivery_ms.load(), capture::reopen_clock_ms(m.platform->clock->now()));
    // Dropping the stream ends capture: another 30 ms add nothing to the three chunks.
    opened.stream.reset();
    m.world->advance(30ms);
    EXPECT_EQ(tracks->microphone.lock()->chunks.size(), 3u);
}

TEST_F(MicOnSim, ANamedMicrophoneIsTheFirstInputDeviceOfExactlyThatName) {
    // An output-only device is listed first, so the lookup must check that a device has input as
    // well as its name.
    MicSpec line_out = mic("Line Out");
    line_out.input = false;
    audio->add_microphone(line_out);
    audio->add_microphone(mic("USB Mic", 48000, 2));
    // A second device of the same name with another format. The 48000 Hz and 2 channels checked
    // below prove that the first one was taken.
    audio->add_microphone(mic("USB Mic", 16000, 1));

    auto opened = open("USB Mic");
    ASSERT_TRUE(opened.stream) << opened.error.with_causes();
    EXPECT_EQ(opened.stream->config().sample_rate, 48000u);
    EXPECT_EQ(opened.stream->config().channels, 2u);
    EXPECT_EQ(last_call("build_input_stream")["watch_alive"], true);
    opened.stream.reset();

    // An output device, a name in the wrong case and an unknown name are all refused alike. None
    // of them falls back to the default microphone.
    for (const char* name : {"Line Out", "usb mic", "Nope"}) {
        auto missing = open(name);
        EXPECT_FALSE(missing.stream);
        EXPECT_EQ(missing.error.text, fmt::format("microphone '{}' not found", name));
    }
    // An empty name is the default device.
    EXPECT_TRUE(open("").stream);
}

TEST_F(MicOnSim, EachFailureHasItsText) {
    // This has to run before the first microphone is added, while the machine still has no input
    // at all.
    auto none = open();
    EXPECT_EQ(none.error.text, "no default input device");

    audio->add_microphone(mic("Sim Microphone"));
    struct Case {
        const char* fault;
        std::optional<std::string> name;
        const char* text;
    };
    // One case for each step of opening. The device list is read only when a name has to be looked
    // up, so the "devices" fault needs a named microphone to show.
    for (const Case& c : {Case{"default_input_device", std::nullopt, "no default input device"},
                          Case{"devices", "Sim Microphone", "enumerate input devices"},
                          Case{"default_input_config", std::nullopt, "default input config"},
                          Case{"build_input_stream", std::nullopt, "build f32 stream"},
                          Case{"play", std::nullopt, "microphone play"}}) {
        audio->set_fault(c.fault, platform::kAudioHardwareUnspecifiedError);
        auto failed = open(c.name);
        // The fault is cleared at once, so the next case fails at its own step and not at this
        // one.
        audio->set_fault(c.fault, 0);
        EXPECT_FALSE(failed.stream) << c.fault;
        EXPECT_EQ(failed.error.text, c.text);
    }
    auto cause = [&] {
        audio->set_fault("default_input_config", platform::kAudioHardwareUnspecifiedError);
        auto r = open();
        audio->set_fault("default_input_config", 0);
        return r.error.with_causes();
    }();
    // The short text names only the step that failed. with_causes adds the cause behind it, here
    // the status the fault returned.
    EXPECT_EQ(cause, "default input config: default_input_config failed with status 2003329396");

    MicSpec wide = mic("Wide Mic");
    wide.format = platform::SampleFormat::I32;
    audio->add_microphone(wide);
    EXPECT_EQ(open("Wide Mic").error.text, "unsupported sample format: i32");
    // No failure may leave a stream behind, not even the one at play, which comes after the stream
    // was built.
    EXPECT_EQ(audio->stats().input_streams, 0u);
}

TEST_F(MicOnSim, PermissionDecidesBeforeAnyDevice) {
    audio->add_microphone(mic("Sim Microphone"));
    const std::string blocked =
        "The system is blocking the microphone for Vantle. Allow it in the system settings > Privacy & Security > "
        "Microphone.";
    audio->set_permission(platform::kAuthorizationDenied);
    EXPECT_EQ(open().error.text, blocked);
    audio->set_permission(platform::kAuthorizationRestricted);
    EXPECT_EQ(microphone_permission(*m.platform, 15), blocked);
    // Reads the log over both blocked states, so neither the refused open nor the direct check put
    // a question to the user.
    EXPECT_TRUE(last_call("request_access").is_null());  // no question for a blocked permission

    // Not asked yet: the default microphone opens while the question is open; a named
    // one joins from the next recording.
    audio->set_permission(platform::kAuthorizationNotDetermined);
    // With this answer the question stays open, so access remains undecided through the next three
    // requests.
    audio->set_permission_answer("none");
    EXPECT_TRUE(open().stream);
    EXPECT_FALSE(last_call("request_access").is_null());
    EXPECT_EQ(open("Sim Microphone").error.text,
              "The system is asking whether Vantle may use the microphone. Answer the question on screen; the "
              "microphone joins from the next recording.");

    // With a wait: the answer, or the open question once the wait is over.
    auto waiting = std::async(std::launch::async, [&] { return microphone_permission(*m.platform, 15); });
    ASSERT_TRUE(eventually([&] {
        std::size_t asked = 0;
        for (const auto& c : audio->call_log()) asked += c["call"] == "request_access";
        // The two opens above asked once each, so the third request is the one from the waiting
        // thread.
        return asked == 3;
    }));
    // The wait may begin on the machine's clock only after the question was asked, so
    // the clock moves on until the wait is over.
    for (int i = 0; i < 600 && waiting.wait_for(10ms) != std::future_status::ready; ++i) m.world->advance(1s);
    EXPECT_EQ(waiting.get(), "The system is asking whether Vantle may use the microphone. Answer the question on "
                             "screen, then try again.");
    audio->set_permission_answer("grant");
    // The same wait now ends with a grant, and no text means that the microphone may be used.
    // Nothing moves the machine's time during this call.
    EXPECT_EQ(microphone_permission(*m.platform, 15), std::nullopt);
    EXPECT_TRUE(av_authorization_status(*m.platform));
}

TEST_F(MicOnSim, AReopenKeepsTheTrackUnlessTheFormatChanged) {
    audio->add_microphone(mic("Desk", 44100, 1));
    audio->add_microphone(mic("Headset", 16000, 1));
    audio->add_microphone(mic("Studio", 48000, 1));
    // The rate warning is given only while noise suppression is on.
    mic_live_config().noise_suppression.store(true);

    auto first = open("Desk");
    m.world->advance(30ms);
    first.stream.reset();
    auto again = open("Desk");
    // The second open has the same rate and channels, so the three chunks of the first stream
    // stay. The headset's 16 kHz below makes the old samples unusable beside the new ones, so the
    // track is emptied.
    EXPECT_EQ(tracks->microphone.lock()->chunks.size(), 3u);
    again.stream.reset();
    auto other = open("Headset");
    EXPECT_TRUE(tracks->microphone.lock()->chunks.empty());
    EXPECT_EQ(tracks->microphone.lock()->format, (AudioFormat{16000, 1}));
    other.stream.reset();
    auto studio = open("Studio");  // 48 kHz: no warning
    studio.stream.reset();

    const auto w = sink->warnings();
    // Four opens give two warnings: the second open of "Desk" has the rate already warned about,
    // and "Studio" runs at 48 kHz.
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0],
              "Noise suppression needs a microphone running at 48 kHz, and this one runs at 44.1 kHz. Gain still "
              "applies. In the system sound settings the microphone's Advanced tab sets the rate.");
    EXPECT_NE(w[1].find("runs at 16 kHz."), std::string::npos);
    EXPECT_NE(noise_suppression_rate_warning(96000).find("runs at 96 kHz."), std::string::npos);
}

TEST_F(MicOnSim, UnpluggingTheMicrophoneWarnsOnceAndAsksForAReopen) {
    audio->add_microphone(mic("USB Mic"));
    // Opened by name, which turns on the watch for a device that goes away.
    auto opened = open("USB Mic");
    ASSERT_TRUE(opened.stream);
    ASSERT_TRUE(audio->unplug_microphone("USB Mic"));
    ASSERT_TRUE(eventually([&] { return !sink->warnings().empty(); }));
    EXPECT_EQ(sink->warnings(),
              std::vector<std::string>{
                  "Microphone stream interrupted: the device is no longer available. Reconnecting in a moment."});
    EXPECT_EQ(new_requests(), 1u);
    EXPECT_EQ(capture::audio_reopen().sources.load(), SOURCE_MICROPHONE);
    EXPECT_NE(capture::audio_reopen().requested_at.load(), 0u);
    ASSERT_TRUE(audio->plug_microphone("USB Mic"));
    m.world->advance(50ms);
    // Plugging the device back in neither warns again nor revives the stream. New samples need a
    // reopen, which has only been requested here.
    EXPECT_EQ(sink->warnings().size(), 1u);
    EXPECT_TRUE(tracks->microphone.lock()->chunks.empty());  // the old stream stays ended
}

TEST(MicListeners, EachPropertyRaisesItsSourcesWhenItsConditionHolds) {
    platform::ManualClock clock;
    capture::connect_audio_source_changes();
    auto& r = capture::audio_reopen();
    capture::reset_audio_reopen();
    // Zero lets the first change of the device list start the attempts over, whatever an earlier
    // test left here.
    r.device_reset_at.store(0);
    const std::uint32_t base = r.requests.load();
    const std::uint32_t in[] = {platform::kAudioHardwarePropertyDefaultInputDevice};
    const std::uint32_t out[] = {platform::kAudioHardwarePropertyDefaultOutputDevice};
    const std::uint32_t list[] = {platform::kAudioHardwarePropertyDevices};

    // A change counts only if its own flag is set. The first flag covers the default output, so it
    // does nothing for a change of the default input.
    audio_device_listener(ListenerWants{}, in, clock);
    audio_device_listener(ListenerWants{true, false, false}, in, clock);
    EXPECT_EQ(r.requests.load(), base);
    audio_device_listener(ListenerWants{false, true, false}, in, clock);
    EXPECT_EQ(r.sources.load(), SOURCE_MICROPHONE);
    audio_device_listener(ListenerWants{true, false, false}, out, clock);
    // Sources add up over the calls: the microphone from the previous change is still set beside
    // the two from the output.
    EXPECT_EQ(r.sources.load(), SOURCE_MICROPHONE | SOURCE_DESKTOP | SOURCE_GAME);
    EXPECT_EQ(r.requests.load(), base + 2);

    // The device list starts the attempts over at most once per 120 s.
    const ListenerWants retry{false, false, true};
    r.attempt.store(5);
    audio_device_listener(retry, list, clock);
    EXPECT_EQ(r.attempt.load(), 0u);
    r.attempt.store(5);
    // 119 s after the last restart is still within the limit, so the count of 5 stays. One more
    // second reaches 120 s exactly, and that is already enough.
    clock.advance(119s);
    audio_device_listener(retry, list, clock);
    EXPECT_EQ(r.attempt.load(), 5u);
    clock.advance(1s);
    audio_device_listener(retry, list, clock);
    EXPECT_EQ(r.attempt.load(), 0u);
    // The limit holds back only the restart of the attempts. All three list changes still asked
    // for a reopen, on top of the two requests before.
    EXPECT_EQ(r.requests.load(), base + 5);
    capture::reset_audio_reopen();
    r.attempt.store(0);
}

TEST_F(MicOnSim, RegisteredListenersHearTheMachineAndGoAway) {
    audio->add_microphone(mic("USB Mic"));
    {
        auto l = DeviceListeners::add(m.platform->audio, m.platform->clock, ListenerWants{true, false, true});
        ASSERT_TRUE(l.ok());
        // One listener for the default output and one for the device list. The default input was
        // not wanted, so none is added for it.
        EXPECT_EQ(audio->stats().listeners, 2u);
        audio->change_default_output();
        ASSERT_TRUE(eventually([&] { return new_requests() == 1; }));
        EXPECT_EQ(capture::audio_reopen().sources.load(), SOURCE_DESKTOP | SOURCE_GAME);
        // Unplugging changes the device list, which the third flag listens to.
        audio->unplug_microphone("USB Mic");
        ASSERT_TRUE(eventually([&] { return new_requests() == 2; }));
    }
    // The listeners are removed when their owner leaves the block above.
    EXPECT_EQ(audio->stats().listeners, 0u);

    // If a listener can't be added, the caller gets an error with the status as text instead of a
    // set of listeners.
    audio->set_fault("add_property_listener", platform::kAudioHardwareIllegalOperationError);
    auto failed = DeviceListeners::add(m.platform->audio, m.platform->clock, ListenerWants{true, true, true});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "add a device listener failed: 'nope' (1852797029)");
}

}  // namespace
}  // namespace vantle::audio
