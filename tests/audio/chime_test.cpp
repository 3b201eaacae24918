// The chime output over the simulated machine (manual time): what the default output
// device plays, reopening when the default changes or the stream fails, the custom
// chime file, the queue that drops a sound while another plays, the data callback's
// sample conversion and the custom WAV decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "audio/chime.h"
#include "capture/sim_fixture.h"
#include "core/event_mirrors.h"
#include "core/folders.h"
#include "core/log.h"
#include "e2e/chime_fixture.h"
#include "e2e/harness.h"
#include "platform/platform.h"
#include "platform/sim/audio.h"

namespace vantle::audio {
namespace {

using vantle::testing::expect_same_sound;
using vantle::testing::trimmed;

using namespace std::chrono_literals;
using platform::OutputData;
using platform::SampleFormat;
using platform::sim::OutputSpec;
namespace fs = std::filesystem;

// ---- WAV bytes --------------------------------------------------------------------

void put16(std::string& s, std::uint16_t v) { s.append({char(v & 0xff), char(v >> 8)}); }
// Low byte first, as WAV files store numbers: 4 becomes 04 00 00 00.
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}
// Builds one RIFF chunk: a four-character id, the size, the body. Passing `size` makes the header
// claim a length other than the body's, for the cut-off file case.
std::string chunk(const char* id, const std::string& body, std::optional<std::uint32_t> size = std::nullopt) {
    std::string s(id, 4);
    put32(s, size.value_or(static_cast<std::uint32_t>(body.size())));
    s += body;
    // RIFF chunks start on even offsets, so an odd body gets a zero byte that the size doesn't
    // count: "abc" has size 3 but takes four bytes.
    if (body.size() % 2) s.push_back('\0');
    return s;
}
// The 16-byte body of a PCM "fmt " chunk. The values aren't checked, so a test can describe
// formats that the decoder has to refuse.
std::string fmt_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    std::string b;
    put16(b, 1);
    put16(b, channels);
    put32(b, rate);
    // Bytes per second: 48000 × 1 × 16 / 8 = 96000 for 16-bit mono. The next field is the size of
    // one frame, here 2 bytes.
    put32(b, rate * channels * bits / 8);
    put16(b, static_cast<std::uint16_t>(channels * bits / 8));
    put16(b, bits);
    return b;
}
std::string pcm16(const std::vector<std::int16_t>& v) {
    std::string s;
    // The cast keeps the two's complement bits, so -1 is stored as FF FF.
    for (auto x : v) put16(s, static_cast<std::uint16_t>(x));
    return s;
}
// The size counts the four bytes of the form name and the chunks, but not the eight bytes before
// them. Another `form` makes a RIFF file that isn't a WAV.
std::string riff(const std::string& chunks, const char* form = "WAVE") {
    std::string s = "RIFF";
    put32(s, static_cast<std::uint32_t>(4 + chunks.size()));
    s += std::string(form, 4) + chunks;
    return s;
}
// Lets the decoder view the text's bytes in place, for a given output rate and channel count; no
// value means that the file was refused.
std::optional<std::vector<float>> decode(const std::string& bytes, std::uint32_t rate, std::uint16_t channels) {
    return decode_custom_chime(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), rate,
        channels);
}

// The largest distance from zero on either side; 0 for an empty sound.
float render_peak(const std::vector<float>& v) {
    float p = 0;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

TEST(CustomChime, UsesTheFirstChannelResampledAndScaledToItsPeak) {
    // 44.1 kHz stereo: the left channel ramps, the right one is loud noise to ignore.
    std::vector<std::int16_t> frames;
    // The left channel climbs from 0 to 4400. The right one swings between -32000 and 32000, so
    // any of it mixed in would break the rising order checked below.
    for (int i = 0; i < 441; ++i) {
        frames.push_back(static_cast<std::int16_t>(i * 10));
        frames.push_back(static_cast<std::int16_t>(i % 2 ? 32000 : -32000));
    }
    const auto wav = riff(chunk("fmt ", fmt_body(2, 44100, 16)) + chunk("data", pcm16(frames)));
    auto out = decode(wav, 48000, 2);
    ASSERT_TRUE(out);
    // 441 × 48000 / 44100 = 480 frames, each written to both output channels: 960 samples.
    ASSERT_EQ(out->size(), 2u * (441u * 48000u / 44100u));
    // The ramp's own peak is only about 0.13, so reaching 0.6 takes scaling up.
    EXPECT_FLOAT_EQ(render_peak(*out), 0.6f);
    for (std::size_t i = 0; i + 1 < out->size(); i += 2) EXPECT_EQ((*out)[i], (*out)[i + 1]);
    // A ramp stays a ramp: every sample rises from the one before.
    for (std::size_t i = 2; i < out->size(); i += 2) ASSERT_GT((*out)[i], (*out)[i - 2]) << i;
}

TEST(CustomChime, SameRateKeepsEverySample) {
    const auto wav = riff(chunk("fmt ", fmt_body(1, 48000, 16)) + chunk("data", pcm16({0, 16384, -8192})));
    auto out = decode(wav, 48000, 1);
    ASSERT_TRUE(out);
    // 16384 / 32768 = 0.5 is the peak, so everything is multiplied by 0.6 / 0.5 = 1.2, and -8192,
    // which is -0.25, becomes -0.3.
    EXPECT_EQ(*out, (std::vector<float>{0.0f, 0.6f, -0.3f}));
}

TEST(CustomChime, WhatTheDecoderRefusesOrAccepts) {
    // The pieces of a good file. Most rows swap or damage one of them, so a refusal points to that
    // one change.
    const std::string fmt16 = chunk("fmt ", fmt_body(1, 48000, 16));
    const std::string data = chunk("data", pcm16({1000, -1000, 500}));
    struct Case {
        const char* what;
        std::string bytes;
        bool usable;
    };
    // The chunk that claims 4000 bytes holds only 4 and is still used for what is there. The short
    // "fmt " of 14 bytes ends before the bits per sample. The last two rows give their length
    // because the text contains zero bytes, where a plain conversion would stop.
    const Case cases[] = {
        {"16-bit PCM", riff(fmt16 + data), true},
        {"24-bit", riff(chunk("fmt ", fmt_body(1, 48000, 24)) + data), false},
        {"8-bit", riff(chunk("fmt ", fmt_body(1, 48000, 8)) + data), false},
        {"data before fmt", riff(data + fmt16), false},
        {"no WAVE", riff(fmt16 + data, "AVI "), false},
        {"no data chunk", riff(fmt16), false},
        {"no samples", riff(fmt16 + chunk("data", "")), false},
        {"a short fmt chunk", riff(chunk("fmt ", fmt_body(1, 48000, 16).substr(0, 14)) + data), false},
        {"an odd chunk padded before the data", riff(fmt16 + chunk("LIST", "abc") + data), true},
        {"a later fmt replaces an earlier one", riff(chunk("fmt ", fmt_body(1, 48000, 8)) + fmt16 + data), true},
        {"a data chunk longer than the file", riff(fmt16 + chunk("data", pcm16({1000, -1000}), 4000)), true},
        {"a chunk header cut off", riff(fmt16).append("LIS"), false},
        {"eleven bytes", std::string("RIFF\0\0\0\0WAV", 11), false},
        {"header only", std::string("RIFF\0\0\0\0WAVE", 12), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes, 48000, 1).has_value(), c.usable) << c.what;
}

TEST(CustomChime, ASilentFileIsNotScaled) {
    // The peak is 1 / 32768, close to silence. Scaling that to 0.6 would turn rounding noise into
    // a loud sound, so the samples must come out as they are.
    const auto wav = riff(chunk("fmt ", fmt_body(1, 48000, 16)) + chunk("data", pcm16({0, 1, -1})));
    auto out = decode(wav, 48000, 1);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, (std::vector<float>{0.0f, 1.0f / 32768, -1.0f / 32768}));
}

// ---- The data callback --------------------------------------------------------------

TEST(ChimeCallback, ConvertsQueuedSamplesToTheStreamFormat) {
    // Eight samples, including 2 and -2, which lie outside the normal range and show where
    // clamping takes place.
    const std::vector<float> queued = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, 0.25f};
    struct Case {
        SampleFormat format;
        std::vector<double> expected;  // then one sample of silence past the queue
    };
    // Floats pass through unclamped. The integer formats clamp to ±1 first and drop the fraction:
    // 0.5 × 32767 = 16383.5 gives 16383. U16 shifts the range up: (0.5 + 1) / 2 × 65535 = 49151.25
    // gives 49151, and silence is 32767, not 0.
    const Case cases[] = {
        {SampleFormat::F32, {0, 1, -1, 2, -2, 0.5, -0.5, 0.25, 0}},
        {SampleFormat::I16, {0, 32767, -32767, 32767, -32767, 16383, -16383, 8191, 0}},
        {SampleFormat::U16, {32767, 65535, 0, 65535, 0, 49151, 16383, 40959, 32767}},
    };
    for (const auto& c : cases) {
        ChimeQueue q;
        q.samples = queued;
        // Nine slots of the widest format, filled with a pattern, so a slot that the callback
        // leaves unwritten can't pass for silence.
        std::vector<std::uint8_t> buf(9 * 4, 0xAB);
        OutputData out{c.format, buf.data(), 9};
        fill_chime_buffer(q, out);
        EXPECT_TRUE(q.empty());
        for (std::size_t i = 0; i < 9; ++i) {
            // A double holds each value of all three formats exactly, so one comparison serves
            // them all.
            double got = 0;
            if (c.format == SampleFormat::F32) got = reinterpret_cast<float*>(buf.data())[i];
            if (c.format == SampleFormat::I16) got = reinterpret_cast<std::int16_t*>(buf.data())[i];
            if (c.format == SampleFormat::U16) got = reinterpret_cast<std::uint16_t*>(buf.data())[i];
            EXPECT_EQ(got, c.expected[i]) << platform::sample_format_name(c.format) << " sample " << i;
        }
    }
}

TEST(ChimeCallback, ABufferLongerThanTheQueueEndsInSilenceAndTheNextStartsThere) {
    ChimeQueue q;
    // Three samples for two buffers of two: the first call takes two and leaves one, the second
    // plays that one and fills its last slot with silence.
    q.samples = {0.5f, 0.5f, 0.5f};
    float a[2], b[2];
    OutputData first{SampleFormat::F32, a, 2}, second{SampleFormat::F32, b, 2};
    fill_chime_buffer(q, first);
    fill_chime_buffer(q, second);
    EXPECT_EQ(a[1], 0.5f);
    EXPECT_EQ(b[0], 0.5f);
    EXPECT_EQ(b[1], 0.0f);
}

// ---- The output over the simulated machine ----------------------------------------

class ChimeOutputTest : public ::testing::Test {
protected:
    vantle::testing::TempDir root;
    vantle::testing::SimMachine m{true, false};
    std::shared_ptr<platform::sim::SimAudio> audio = m.world->audio();

    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", root.path().c_str(), 1);
        ::setenv("VANTLE_SANDBOX_SOUND", "", 1);  // the empty text counts as set
        config_dir_testing::reset_for_tests();
        // The output and its queue outlive a test, so they are dropped before the new machine is
        // installed.
        chime_testing::reset();
        reset_event_mirrors_for_tests();
        // The volume is a percentage: 100 plays at gain 1, and a test that stores 40 expects 0.4.
        event_mirrors().sound_volume.store(100);
        // The play functions take no platform argument; this is how they reach the simulated
        // devices.
        platform::install_platform(m.platform);
    }
    void TearDown() override {
        // Closes the output while the simulated machine still exists, since the fixture's members
        // are destroyed only after TearDown.
        chime_testing::reset();
        ::unsetenv("VANTLE_SANDBOX");
        ::unsetenv("VANTLE_SANDBOX_SOUND");
        config_dir_testing::reset_for_tests();
        reset_event_mirrors_for_tests();
    }

    // Returns everything the named device has recorded so far, as floats. Passing false keeps the
    // record; the tests pass true when they want the next comparison to start from nothing.
    std::vector<float> played(const std::string& output) {
        auto r = audio->output_record(output, false);
        // A function that returns a value can't use a fatal assertion, so a missing record is
        // noted as a failure and read as no sound.
        EXPECT_TRUE(r.has_value());
        if (!r) return {};
        // The bytes are copied into floats below, which would give nonsense for any other format.
        EXPECT_EQ(r->spec.format, SampleFormat::F32);
        std::vector<float> v(r->bytes.size() / 4);
        if (!v.empty()) std::memcpy(v.data(), r->bytes.data(), v.size() * 4);
        return v;
    }

    // The device played exactly `sound` × gain. Blocks of pure silence leave no trace in
    // a device's record, so the sound's silent tail (past its last component) and the
    // rest of its last block compare as silence.
    void expect_played(const std::string& output, const std::vector<float>& sound, float gain) {
        // Longer than any built-in sound, the longest being 0.8 s, so the queue has run empty
        // before the comparison and a following sound isn't dropped.
        m.world->advance(1500ms);
        expect_same_sound(played(output), sound, gain, output);
    }

    // The log keeps growing across a test, so callers mostly take a count beforehand and look at
    // the difference.
    static std::size_t log_count(std::string_view text) { return vantle::testing::log_lines_with(text).size(); }
};

TEST_F(ChimeOutputTest, PlaysThePresetRenderedForTheDefaultOutputTimesTheVolume) {
    event_mirrors().sound_volume.store(40);
    play_preset_now(ChimePreset::Laser);
    // The output is opened by the first sound itself; nothing in SetUp has done so.
    auto open = chime_testing::open_output();
    ASSERT_TRUE(open);
    EXPECT_EQ(open->device_name, "Sim Speakers");
    EXPECT_EQ(open->sample_rate, 48000u);
    EXPECT_EQ(open->channels, 2u);
    // Index 11 is the laser preset, and the rendering must match the device's own 48 kHz stereo.
    expect_played("Sim Speakers", *render_chime_sounds(48000, 2).presets[11], 0.4f);
}

TEST_F(ChimeOutputTest, ASecondSoundWhileOneStillPlaysIsDropped) {
    play_cue_now(SoundCue::GameStop);
    // The cue lasts 10560 / 48000 = 0.22 s, so it is still playing after 0.1 s when the preset
    // arrives.
    m.world->advance(100ms);
    play_preset_now(ChimePreset::Default);
    // The record holds the cue alone: the second sound is neither mixed in nor played afterwards.
    expect_played("Sim Speakers", *render_chime_sounds(48000, 2).cues[3], 1.0f);
}

TEST_F(ChimeOutputTest, SilentAtVolumeZeroAndInTheTestRecorderWithoutTheSwitch) {
    event_mirrors().sound_volume.store(0);
    play_preset_now(ChimePreset::Coin);
    m.world->advance(1s);
    EXPECT_TRUE(played("Sim Speakers").empty());

    // Back at full volume, so that only the missing switch can explain the silence of the second
    // half.
    event_mirrors().sound_volume.store(100);
    ::unsetenv("VANTLE_SANDBOX_SOUND");
    play_preset_now(ChimePreset::Coin);
    m.world->advance(1s);
    EXPECT_TRUE(played("Sim Speakers").empty());
    EXPECT_TRUE(chime_testing::open_output()) << "the output stays open, only silent";
}

TEST_F(ChimeOutputTest, ANewDefaultOutputIsReopenedWithSoundsForItsRate) {
    play_cue_now(SoundCue::GameStart);
    // Lets the 0.22 s cue finish; otherwise the next sound could be dropped for the queue and not
    // show the reopening.
    m.world->advance(1s);
    // Differs from the speakers in both rate and channel count, so sounds kept from the first
    // output wouldn't match.
    audio->add_output(OutputSpec{"Desk Headset", 44100, 1, SampleFormat::F32});
    ASSERT_TRUE(audio->set_default_output("Desk Headset"));
    const std::size_t before = log_count("chime: reopened the output stream");
    play_preset_now(ChimePreset::Laser);
    EXPECT_EQ(log_count("chime: reopened the output stream"), before + 1);
    EXPECT_EQ(chime_testing::open_output()->sample_rate, 44100u);
    // Compared with a fresh 44.1 kHz mono rendering, not with a converted copy of the 48 kHz one.
    expect_played("Desk Headset", *render_chime_sounds(44100, 1).presets[11], 1.0f);
}

TEST_F(ChimeOutputTest, AStreamErrorMakesTheNextSoundReopen) {
    play_cue_now(SoundCue::AutoClip);
    m.world->advance(1s);
    ASSERT_TRUE(audio->fail_output_streams("Sim Speakers", "the device stopped"));
    // The error arrives on the device's thread.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!chime_testing::output_failed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    // The loop also ends at its deadline, so the flag is checked again before the test relies on
    // it.
    ASSERT_TRUE(chime_testing::output_failed());
    // Clears the first cue from the record, since the device keeps its name and the comparison
    // below covers all that it holds.
    audio->output_record("Sim Speakers", true);
    const std::size_t before = log_count("chime: reopened the output stream");
    play_cue_now(SoundCue::DiskFull);
    // The error only sets a flag; the reopening is done by the next sound, once.
    EXPECT_EQ(log_count("chime: reopened the output stream"), before + 1);
    expect_played("Sim Speakers", *render_chime_sounds(48000, 2).cues[1], 1.0f);
}

TEST_F(ChimeOutputTest, WithoutAUsableOutputEverySoundTriesAgain) {
    struct Case {
        const char* what;
        // `break_it` makes one step of opening the output fail, and `mend_it` undoes exactly that,
        // leaving the default speakers for the next case.
        std::function<void()> break_it;
        std::function<void()> mend_it;
    };
    // The rows follow the opening from finding a device to starting its stream. A default
    // OutputSpec is the 48 kHz stereo "Sim Speakers", which is why adding one repairs the first
    // two cases.
    const Case cases[] = {
        {"no output", [&] { audio->clear_outputs(); }, [&] { audio->add_output(OutputSpec{}); }},
        {"an i32 output", [&] { audio->add_output(OutputSpec{"Sim Speakers", 48000, 2, SampleFormat::I32}); },
         [&] { audio->add_output(OutputSpec{}); }},
        {"no configuration", [&] { audio->set_fault("default_output_config", 1); },
         [&] { audio->set_fault("default_output_config", 0); }},
        {"stream not built", [&] { audio->set_fault("build_output_stream", 1); },
         [&] { audio->set_fault("build_output_stream", 0); }},
        {"stream not started", [&] { audio->set_fault("output_play", 1); }, [&] { audio->set_fault("output_play", 0); }},
    };
    for (const auto& c : cases) {
        // Closes the output that the previous case ended with; a sound would otherwise reuse it
        // and never meet the fault.
        chime_testing::reset();
        c.break_it();
        const std::size_t failed = log_count("but there is no usable output device");
        play_preset_now(ChimePreset::Blip);
        EXPECT_FALSE(chime_testing::open_output()) << c.what;
        // Exactly one more line: a sound that finds no output tries once and reports once.
        EXPECT_EQ(log_count("but there is no usable output device"), failed + 1) << c.what;
        c.mend_it();
        audio->output_record("Sim Speakers", true);
        // No reset comes between the failed try and this one, so the failure must not be
        // remembered.
        play_preset_now(ChimePreset::Blip);
        EXPECT_TRUE(chime_testing::open_output()) << c.what;
        expect_played("Sim Speakers", *render_chime_sounds(48000, 2).presets[3], 1.0f);
    }
}

TEST_F(ChimeOutputTest, WarmingOpensAheadAndLeavesAPlayersOutputAlone) {
    warm_chime_output();
    EXPECT_EQ(log_count("chime: output stream ready"), 1u);
    ASSERT_TRUE(chime_testing::open_output());
    // Counted after the warming, so that an equal count later means the sound opened nothing
    // itself.
    const std::size_t opened = log_count("chime: opened an output stream");
    play_preset_now(ChimePreset::Soft);
    EXPECT_EQ(log_count("chime: opened an output stream"), opened) << "the warmed output is used";

    // Without this the warmed output would still be open and the second warming would have nothing
    // to try.
    chime_testing::reset();
    audio->clear_outputs();
    warm_chime_output();
    // A failed warming is only logged; it leaves no output behind, and the next sound is free to
    // try for itself.
    EXPECT_GE(log_count("chime: no output stream yet; the next sound will try again"), 1u);
    EXPECT_FALSE(chime_testing::open_output());
}

TEST_F(ChimeOutputTest, TheCustomChimeIsDecodedOnceAndFollowsItsFile) {
    const auto path = custom_chime_path();
    ASSERT_TRUE(path);
    fs::create_directories(path->parent_path());
    std::vector<std::int16_t> ramp;
    // A saw of 44 full rises from 0 to 9900 and part of another: 4410 samples, or 0.1 s at 44.1
    // kHz.
    for (int i = 0; i < 4410; ++i) ramp.push_back(static_cast<std::int16_t>((i % 100) * 100));
    auto write = [&](const std::string& bytes) {
        // The stream is a temporary that closes at the end of the statement, so the bytes are in
        // the file before the next sound looks at it.
        std::ofstream(*path, std::ios::binary | std::ios::trunc) << bytes;
    };
    const auto wav = riff(chunk("fmt ", fmt_body(1, 44100, 16)) + chunk("data", pcm16(ramp)));
    write(wav);
    event_mirrors().sound_volume.store(50);
    play_preset_now(ChimePreset::Custom);
    // The expected sound comes from the decoder itself, which the tests above check on its own.
    // The peak test that follows makes sure it isn't silence being compared with silence.
    const auto expected = *decode(wav, 48000, 2);
    EXPECT_NEAR(render_peak(expected), 0.6f, 1e-6);
    expect_played("Sim Speakers", expected, 0.5f);

    // A new file (a new modification time) is picked up by the next sound.
    audio->output_record("Sim Speakers", true);
    const auto other = riff(chunk("fmt ", fmt_body(1, 48000, 16)) + chunk("data", pcm16({0, 300, -600, 0})));
    write(other);
    // Two quick writes can end up with the same modification time, so it is pushed 5 s ahead to be
    // surely different. The plain rewrite further down then differs as well, as it brings the time
    // back to the present.
    fs::last_write_time(*path, fs::last_write_time(*path) + 5s);
    play_preset_now(ChimePreset::Custom);
    expect_played("Sim Speakers", *decode(other, 48000, 2), 0.5f);

    // Gone or unusable: the default chime.
    for (const std::string& bytes : {std::string("not a wav"), std::string()}) {
        audio->output_record("Sim Speakers", true);
        if (bytes.empty())
            fs::remove(*path);
        else
            write(bytes);
        // In both rounds the sound decoded earlier must not be reused: the result is preset 0, at
        // the same half volume.
        play_preset_now(ChimePreset::Custom);
        expect_played("Sim Speakers", *render_chime_sounds(48000, 2).presets[0], 0.5f);
    }
}

}  // namespace
}  // namespace vantle::audio
