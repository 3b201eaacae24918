// The simulated machine's output devices: the scenario's list and its default, the
// device list and the hardware layer's default following it, output streams fed on the
// machine's clock with only sounding blocks kept in the record, and the control ops.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "capture/sim_fixture.h"
#include "platform/sim/audio.h"

namespace vantle::platform::sim {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Each test runs on its own machine, so a scenario or fault set by one does not carry over to the
// next. `m` has to stay declared before `audio`, because members are initialized in declaration
// order and `audio` is taken from `m.world`.
class SimOutputsTest : public ::testing::Test {
protected:
    vantle::testing::SimMachine m{true, false};
    std::shared_ptr<SimAudio> audio = m.world->audio();

    // Gives an empty text both when the lookup fails and when it succeeds with no default device,
    // so a test that must tell these apart asks `default_output()` itself. The first star opens
    // the result, the second the optional inside it.
    std::string default_name() {
        auto d = audio->default_output();
        if (!d.ok() || !*d) return "";
        return *audio->device_name(**d);
    }
};

TEST_F(SimOutputsTest, TheScenarioListsOutputsAndPicksTheDefault) {
    EXPECT_EQ(default_name(), "Sim Speakers");
    ASSERT_TRUE(m.world
                    ->load_scenario(Json{{"outputs", Json::array({Json{{"name", "A"}},
                                                                  Json{{"name", "B"}, {"rate", 44100},
                                                                       {"channels", 1}, {"default", true}}})}})
                    .ok());
    EXPECT_EQ(default_name(), "B");
    auto config = audio->default_output_config(**audio->default_output());
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config->sample_rate, 44100u);
    EXPECT_EQ(config->channels, 1u);
    // The hardware layer's default output is the same device; outputs have no input.
    AudioObjectID hw = 0;
    ASSERT_EQ(audio->default_output_device(hw), kAudioNoError);
    EXPECT_EQ(hw, **audio->default_output());
    const auto devices = audio->devices();
    ASSERT_TRUE(devices.ok());
    // The loaded list replaces the earlier one: A and B are there, and "Sim Speakers" is gone.
    EXPECT_EQ(devices->size(), 2u);
    for (AudioObjectID d : *devices) EXPECT_TRUE(audio->supported_input_configs(d)->empty()) << d;

    // An empty list is a valid scenario. The lookup then succeeds but holds no device, which is
    // different from the failure that `audio.fail` causes below.
    ASSERT_TRUE(m.world->load_scenario(Json{{"outputs", Json::array()}}).ok());
    EXPECT_FALSE(audio->default_output()->has_value());

    // One case per kind of mistake: a list of the wrong type, a rate of zero, an unknown format
    // and an unknown key.
    for (const Json& bad : {Json{{"outputs", 1}}, Json{{"outputs", Json::array({Json{{"rate", 0}}})}},
                            Json{{"outputs", Json::array({Json{{"format", "f24"}}})}},
                            Json{{"outputs", Json::array({Json{{"loud", true}}})}}})
        EXPECT_FALSE(m.world->load_scenario(bad).ok()) << bad;
}

TEST_F(SimOutputsTest, AStreamKeepsOnlyTheBlocksThatSound) {
    const AudioObjectID dev = **audio->default_output();
    int calls = 0;
    auto stream = audio->build_output_stream(
        dev, OutputConfig{48000, 2, SampleFormat::F32},
        [&calls](OutputData& out) {
            // The second block sounds; the others are silence.
            if (++calls == 2) static_cast<float*>(out.data)[0] = 0.5f;
        },
        [](const std::string&) {});
    ASSERT_TRUE(stream.ok());
    // The device runs at 48000, so a stream asking for 44100 is refused, not resampled.
    EXPECT_FALSE(audio->build_output_stream(dev, OutputConfig{44100, 2, SampleFormat::F32}, {}, {}).ok());
    ASSERT_TRUE((*stream)->play().ok());
    // Blocks are 10 ms long, so 50 ms of machine time makes five calls.
    m.world->advance(50ms);
    EXPECT_EQ(calls, 5);
    auto record = audio->output_record("Sim Speakers", true);
    ASSERT_TRUE(record);
    // One block of 10 ms at 48000 is 480 frames, or 960 samples on two channels, at 4 bytes each.
    // The four silent blocks add nothing, so the sounding sample is the first in the record.
    ASSERT_EQ(record->bytes.size(), 960u * 4);
    float first;
    std::memcpy(&first, record->bytes.data(), 4);
    EXPECT_EQ(first, 0.5f);
    // The read above passed `true` and took the bytes out, so this second read finds none.
    EXPECT_TRUE(audio->output_record("Sim Speakers", false)->bytes.empty());
    stream->reset();
    m.world->advance(50ms);
    EXPECT_EQ(calls, 5) << "a dropped stream is not called again";
}

TEST_F(SimOutputsTest, ControlOpsAddSwitchReadAndFail) {
    // A missing `ok` counts as a refusal.
    auto ok = [&](const Json& r) { return m.world->control(r).value("ok", false); };
    EXPECT_TRUE(ok(Json{{"op", "audio.output"}, {"name", "Headset"}, {"rate", 44100}, {"channels", 1}}));
    // Adding an output does not make it the default; that takes `audio.output_changed`.
    EXPECT_EQ(default_name(), "Sim Speakers");
    EXPECT_TRUE(ok(Json{{"op", "audio.output_changed"}, {"name", "Headset"}}));
    EXPECT_EQ(default_name(), "Headset");
    EXPECT_FALSE(ok(Json{{"op", "audio.output_changed"}, {"name", "Nowhere"}}));
    EXPECT_TRUE(ok(Json{{"op", "audio.output_changed"}}));
    const Json r = m.world->control(Json{{"op", "audio.output_record"}, {"name", "Headset"}});
    EXPECT_EQ(r["samples"], 0);
    EXPECT_EQ(r["rate"], 44100);
    EXPECT_EQ(r["format"], "f32");

    std::atomic<int> errors{0};
    auto stream = audio->build_output_stream(**audio->default_output(), OutputConfig{44100, 1, SampleFormat::F32},
                                             [](OutputData&) {}, [&](const std::string&) { ++errors; });
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE((*stream)->play().ok());
    EXPECT_TRUE(ok(Json{{"op", "audio.output_error"}, {"name", "Headset"}}));
    // The error arrives on the device's thread.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (errors.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(errors.load(), 1);
    stream->reset();
    // `op` already names the request, so the call that is to fail goes in `op_name`.
    EXPECT_TRUE(ok(Json{{"op", "audio.fail"}, {"op_name", "default_output"}, {"status", 1}}));
    EXPECT_FALSE(audio->default_output().ok());
}

}  // namespace
}  // namespace vantle::platform::sim
