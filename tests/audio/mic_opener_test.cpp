// The microphone opener of the test and voice: its bounded channel, the device choice
// and each failure's text, and the converted blocks it hands on, on the simulated
// machine.
#include "audio/mic_opener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "capture/sim_fixture.h"
#include "platform/sim/audio.h"

namespace vantle::audio {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using platform::sim::MicSpec;
using platform::sim::SimAudio;
using vantle::testing::SimMachine;

// Follows sound from a microphone to its consumer, first on a bare MicBlockChannel and then
// through open_microphone on a simulated machine. The channel tests offer small I16 blocks by hand
// and read them back against a ManualClock, so order, refusal and closing are checked without a
// device. The fixture's tests register simulated microphones, open them by name, and compare
// either the error text or the rate, channel count and received blocks. Faults and stream counts
// live in the SimAudio that a test shares with the opener, so each case clears its fault before
// the next one runs.
MicSpec opener_mic(std::string name, std::uint32_t rate = 48000, std::uint16_t channels = 2,
            SampleFormat format = SampleFormat::F32) {
    MicSpec s;
    s.name = std::move(name);
    s.rate = rate;
    s.channels = channels;
    s.format = format;
    return s;
}

// The length goes in as a count of 16-bit values, not bytes, and the data as v's own pointer, so v
// has to outlive the result.
platform::InputData i16_block(const std::vector<std::int16_t>& v) {
    return {SampleFormat::I16, v.data(), v.size(), {}};
}

TEST(MicBlockChannel, AFullChannelDropsTheNewestBlocksUntilTheConsumerReads) {
    platform::ManualClock clock;
    MicBlockChannel channel;
    std::vector<std::int16_t> block(4);
    for (std::size_t i = 0; i < MicBlockChannel::CAPACITY; ++i) {
        // The first sample carries the block's index, so the reads below can tell order and loss
        // from got[0] alone. One vector is overwritten for every offer, which also proves that the
        // channel keeps its own values.
        block[0] = static_cast<std::int16_t>(i);
        ASSERT_TRUE(channel.offer(i16_block(block)));
    }
    block[0] = 999;
    EXPECT_FALSE(channel.offer(i16_block(block)));
    EXPECT_EQ(channel.queued(), MicBlockChannel::CAPACITY);

    std::vector<std::int16_t> got;
    ASSERT_EQ(channel.receive(got, 200ms, clock), MicBlockChannel::Received::Block);
    EXPECT_EQ(got[0], 0);
    // One slot is free again: the next delivered block is taken and comes last.
    block[0] = 1000;
    EXPECT_TRUE(channel.offer(i16_block(block)));
    for (std::size_t i = 1; i < MicBlockChannel::CAPACITY; ++i) {
        ASSERT_EQ(channel.receive(got, 200ms, clock), MicBlockChannel::Received::Block);
        EXPECT_EQ(got[0], static_cast<std::int16_t>(i));
    }
    // Value 1000 comes directly after the last index, so the refused 999 was dropped for good and
    // not queued late.
    ASSERT_EQ(channel.receive(got, 200ms, clock), MicBlockChannel::Received::Block);
    EXPECT_EQ(got[0], 1000);
}

TEST(MicBlockChannel, ReceiveWaitsOnTheInjectedClockAndReportsTheClosedSenderAfterTheQueue) {
    platform::ManualClock clock;
    MicBlockChannel channel;
    std::vector<std::int16_t> got;
    std::thread mover([&] {
        // The real 20 ms let receive begin its wait before the clock jumps; it needs the jump to
        // fall inside its 200 ms.
        std::this_thread::sleep_for(20ms);
        clock.advance(200ms);
    });
    // Only the manual clock's 200 ms end the wait.
    EXPECT_EQ(channel.receive(got, 200ms, clock), MicBlockChannel::Received::TimedOut);
    mover.join();

    const std::vector<std::int16_t> one{1, 2};
    ASSERT_TRUE(channel.offer(i16_block(one)));
    // One block is still queued when the sender closes. It must come out first, and the next
    // receive must then report Closed without waiting, since nobody moves the manual clock any
    // more.
    channel.close_sender();
    ASSERT_EQ(channel.receive(got, 200ms, clock), MicBlockChannel::Received::Block);
    EXPECT_EQ(got, one);
    EXPECT_EQ(channel.receive(got, 200ms, clock), MicBlockChannel::Received::Closed);

    // A consumer that is gone takes nothing more.
    MicBlockChannel other;
    other.close_receiver();
    EXPECT_FALSE(other.offer(i16_block(one)));
}

class OpenerOnSim : public ::testing::Test {
protected:
    SimMachine m{false, false};
    std::shared_ptr<SimAudio> audio = m.world->audio();
};

TEST_F(OpenerOnSim, EachFailureHasTheUsersText) {
    audio->add_microphone(opener_mic("Sim Mic"));
    MicSpec output_only = opener_mic("Out Only");
    // The device exists but has no input side, and it must get the same answer as a name that is
    // not there.
    output_only.input = false;
    audio->add_microphone(output_only);
    audio->add_microphone(opener_mic("Wide Mic", 48000, 2, SampleFormat::I32));
    audio->add_microphone(opener_mic("Double Mic", 48000, 2, SampleFormat::F64));

    // An empty device name asks for the default input, which is why the default_input faults are
    // paired with it; "devices" is paired with a name that has to be looked up.
    struct Case {
        std::string device;
        const char* fault;  // a failing call of the layer, or none
        std::string text;
    };
    const std::string status = "failed with status 2003329396";
    for (const Case& c : {
             Case{"Nobody", nullptr, "That microphone is not connected."},
             Case{"Out Only", nullptr, "That microphone is not connected."},
             Case{"Sim Speakers", nullptr, "That microphone is not connected."},
             Case{"sim mic", nullptr, "That microphone is not connected."},
             Case{"Sim Mic", "devices", "That microphone is not connected."},
             Case{"", "default_input_device", "That microphone is not connected."},
             Case{"Wide Mic", nullptr, "This microphone uses a format Vantle cannot read (i32)."},
             Case{"Double Mic", nullptr, "This microphone uses a format Vantle cannot read (f64)."},
             Case{"", "default_input_config",
                  "Could not read the microphone: default_input_config " + status},
             Case{"Sim Mic", "build_input_stream", "Could not open the microphone: build_input_stream " + status},
             Case{"", "play", "Could not start the microphone: play " + status},
         }) {
        if (c.fault) audio->set_fault(c.fault, platform::kAudioHardwareUnspecifiedError);
        auto r = open_microphone(*m.platform, c.device);
        // Cleared right after the call, because the next case must meet its own fault and no
        // other.
        if (c.fault) audio->set_fault(c.fault, 0);
        ASSERT_FALSE(r.ok()) << c.device << " " << (c.fault ? c.fault : "");
        EXPECT_EQ(r.error(), c.text);
    }
    // The "play" case fails after its stream was built, so this also shows that a late failure
    // takes the stream down again.
    EXPECT_EQ(audio->stats().input_streams, 0u);

    audio->set_permission(platform::kAuthorizationDenied);
    EXPECT_EQ(open_microphone(*m.platform, "Sim Mic").error(),
              "The system is blocking the microphone for Vantle. Allow it in the system settings > Privacy & "
              "Security > Microphone.");
}

TEST_F(OpenerOnSim, DeliversTheDevicesSoundAsSixteenBitBlocksUntilDropped) {
    // Each readable format comes out as the same 16-bit values (the tone at a quarter
    // of full scale).
    audio->add_microphone(opener_mic("Float Mic", 44100, 1, SampleFormat::F32));
    audio->add_microphone(opener_mic("Short Mic", 48000, 2, SampleFormat::I16));
    audio->add_microphone(opener_mic("Unsigned Mic", 16000, 1, SampleFormat::U16));
    for (const auto& [name, rate, channels] : {std::tuple{"Float Mic", 44100u, 1}, std::tuple{"Short Mic", 48000u, 2},
                                               std::tuple{"Unsigned Mic", 16000u, 1}}) {
        auto input = open_microphone(*m.platform, name);
        ASSERT_TRUE(input.ok()) << name << ": " << input.error();
        EXPECT_EQ(input->sample_rate(), rate);
        EXPECT_EQ(input->channels(), channels);
        std::vector<std::int16_t> block;
        int peak = 0;
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(input->receive(block, 5s, *m.platform->clock), MicBlockChannel::Received::Block) << name;
            // Blocks hold 10 ms: 441 values at 44100 Hz mono, 960 at 48000 Hz stereo, 160 at 16000
            // Hz mono.
            EXPECT_EQ(block.size(), rate / 100 * channels);
            for (auto s : block) peak = std::max(peak, std::abs(int(s)));
        }
        EXPECT_NEAR(peak, 8192, 40) << name;
        EXPECT_EQ(audio->stats().input_streams, 1u);
        // Assigning an error destroys the opened input held in the result, and that alone must end
        // the stream.
        input = Err("dropped");
        EXPECT_EQ(audio->stats().input_streams, 0u);
    }
    // The default input is the first microphone.
    auto input = open_microphone(*m.platform, "");
    ASSERT_TRUE(input.ok());
    // The three microphones differ in rate, so 44100 identifies the one added first.
    EXPECT_EQ(input->sample_rate(), 44100u);
}

}  // namespace
}  // namespace vantle::audio
