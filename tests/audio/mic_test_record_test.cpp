// The microphone test: its peak and WAV file, the recording through the test's own
// stages, silence, a microphone that never delivers, and one test at a time.
#include "audio/mic_test.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "capture/sim_fixture.h"
#include "platform/sim/audio.h"
#include "util/text.h"

namespace vantle::audio {
namespace {

using namespace std::chrono_literals;
using platform::sim::MicSpec;
using platform::sim::SimAudio;
using vantle::testing::SimMachine;

// Checks the microphone test from its helpers up to the whole command: the peak and WAV functions
// on plain samples, record_mic_test for raw samples, and mic_test_record for the JSON with the
// peak and the base64 WAV. The command waits on the machine's clock, so the manual-time tests run
// it on a worker while the test thread moves time. Every test on the machine shares the flag
// mic_test_running, which refuses a second run and must be false again after success, failure or
// timeout.
MicSpec recorded_mic(std::string name, std::uint32_t rate, std::uint16_t channels, double level = 0.25) {
    MicSpec s;
    s.name = std::move(name);
    s.rate = rate;
    s.channels = channels;
    s.level = level;
    return s;
}

// Each byte passes through uint8_t first, because a signed char such as 0x80 would otherwise
// extend its sign over the higher bytes. Bytes 80 BB 00 00 give 0xBB80, or 48000. The caller makes
// sure that at + 3 lies inside b.
std::uint32_t le32(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
}

TEST(MicTestPeak, IsDecibelsOfTheLargestMagnitude) {
    struct Case {
        std::vector<std::int16_t> samples;
        float db;
    };
    // Full scale is 32768, so -32768 is exactly 0 dB and -8192 is 20 * log10(0.25) = -12.04 dB. No
    // samples and all zeros both give the floor of -120, where a logarithm of zero would be minus
    // infinity.
    for (const Case& c : {Case{{}, -120.0f}, Case{{0, 0, 0}, -120.0f}, Case{{5, -32768, 7}, 0.0f},
                          Case{{32767}, -0.000265f}, Case{{-8192, 100}, -12.0412f}, Case{{1}, -90.309f}})
        EXPECT_NEAR(mic_test_peak_db(c.samples), c.db, 0.0005) << c.samples.size();
}

TEST(MicTestWav, HasTheFortyFourByteHeaderAndLittleEndianSamples) {
    const std::vector<std::int16_t> samples{1, -2, 0x1234, -32768};
    const std::string wav = wav_file(samples, 48000, 2);
    ASSERT_EQ(wav.size(), 44u + 8u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 52 - 8 = 44, which is 36 header bytes and 8
    // data bytes.
    EXPECT_EQ(le32(wav, 4), 8u + 36u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(le16(wav, 20), 1u);
    EXPECT_EQ(le16(wav, 22), 2u);
    EXPECT_EQ(le32(wav, 24), 48000u);
    EXPECT_EQ(le32(wav, 28), 48000u * 2 * 2);
    EXPECT_EQ(le16(wav, 32), 4u);
    EXPECT_EQ(le16(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 40), 8u);
    // The length 8 is needed because the literal has a zero byte in second place, where a plain C
    // string would end.
    EXPECT_EQ(wav.substr(44), std::string("\x01\x00\xfe\xff\x34\x12\x00\x80", 8));
}

class MicTestOnSim : public ::testing::Test {
protected:
    // A flag left set by a failed test would make the following tests' commands be refused.
    void TearDown() override { mic_test_running.store(false); }

    // Runs the command on a worker while the machine's manual clock moves in 10 ms steps.
    static Result<json::Json> run_on_manual_time(SimMachine& m, const MicTestSettings& s) {
        // std::launch::async forces a thread of its own; a deferred task would never become ready
        // in the loop below.
        auto test = std::async(std::launch::async, [&] { return mic_test_record(*m.platform, s); });
        while (test.wait_for(1ms) != std::future_status::ready) m.world->advance(10ms);
        return test.get();
    }
};

TEST_F(MicTestOnSim, StereoWithNoiseSuppressionIsFiveSecondsWithBothChannelsEqual) {
    SimMachine m{false, false};
    m.world->audio()->add_microphone(recorded_mic("Sim Mic", 48000, 2));
    MicTestSettings s;
    s.noise_suppression = true;
    auto rec = record_mic_test(*m.platform, s);
    ASSERT_TRUE(rec.ok()) << rec.error();
    EXPECT_EQ(rec->sample_rate, 48000u);
    EXPECT_EQ(rec->channels, 2u);
    // 5 s * 48000 frames * 2 channels = 480000 values.
    ASSERT_EQ(rec->samples.size(), 480000u);
    std::size_t unequal = 0, sound = 0;
    for (std::size_t i = 0; i < rec->samples.size(); i += 2) {
        unequal += rec->samples[i] != rec->samples[i + 1];
        sound += rec->samples[i] != 0;
    }
    EXPECT_EQ(unequal, 0u);
    // Without this, a recording of nothing but zeros would pass the comparison of the channels.
    EXPECT_GT(sound, 0u);
    EXPECT_FALSE(mic_test_running.load());
}

TEST_F(MicTestOnSim, ASilentMicrophoneGivesMinus120AndAFileOfZeros) {
    SimMachine m{true, false};
    m.world->audio()->add_microphone(recorded_mic("Quiet Mic", 16000, 1, 0.0));
    auto r = run_on_manual_time(m, MicTestSettings{});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["peak_db"].get<double>(), -120.0);
    const auto wav = text::base64_decode((*r)["wav_base64"].get<std::string>());
    ASSERT_TRUE(wav);
    // At least one sample byte must follow the header, or the search for a non-zero byte would
    // succeed on no data.
    ASSERT_GT(wav->size(), 44u);
    EXPECT_EQ(le32(*wav, 24), 16000u);
    EXPECT_EQ(wav->find_first_not_of('\0', 44), std::string::npos);
    EXPECT_FALSE(mic_test_running.load());
}

TEST_F(MicTestOnSim, AMicrophoneThatNeverDeliversEndsAtTheDeadline) {
    SimMachine m{true, false};
    auto audio = m.world->audio();
    audio->add_microphone(recorded_mic("Sim Mic", 48000, 1));
    ASSERT_TRUE(audio->stall_microphone("Sim Mic", true));
    const auto started = m.platform->clock->now();
    auto r = run_on_manual_time(m, MicTestSettings{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The microphone delivered no sound at all.");
    // Only a lower bound, since the helper may move the clock a few more steps while the worker
    // finishes.
    EXPECT_GE(m.platform->clock->now() - started, 8s);
    EXPECT_EQ(audio->stats().input_streams, 0u);
    EXPECT_FALSE(mic_test_running.load());
}

TEST_F(MicTestOnSim, ASecondTestIsRefusedAtOnceAndTheFirstGoesOn) {
    SimMachine m{true, false};
    m.world->audio()->add_microphone(recorded_mic("Sim Mic", 8000, 1));
    auto first = std::async(std::launch::async, [&] { return mic_test_record(*m.platform, MicTestSettings{}); });
    while (m.world->audio()->stats().input_streams == 0) std::this_thread::sleep_for(1ms);
    // The first test already has its input stream open here, so it holds the flag. This call runs
    // on the test thread with the clock standing still, so it can return only by being refused at
    // once.
    auto second = mic_test_record(*m.platform, MicTestSettings{});
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "A microphone test is already running.");
    // The refused call must not clear a flag that belongs to the first test.
    EXPECT_TRUE(mic_test_running.load());
    while (first.wait_for(1ms) != std::future_status::ready) m.world->advance(10ms);
    auto r = first.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR((*r)["peak_db"].get<double>(), -12.04, 0.05);
    EXPECT_FALSE(mic_test_running.load());

    // An opening that fails frees the flag too.
    MicTestSettings missing;
    missing.device = "Nobody";
    EXPECT_EQ(mic_test_record(*m.platform, missing).error(), "That microphone is not connected.");
    EXPECT_FALSE(mic_test_running.load());
}

}  // namespace
}  // namespace vantle::audio
