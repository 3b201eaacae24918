#include "audio/mic_chain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "allocation_counter_operators.h"
#include "core/recording_session.h"

namespace vantle::audio {
namespace {

using Block = std::vector<std::int16_t>;

Block constant(std::size_t samples, std::int16_t value) { return Block(samples, value); }

bool all_zero(const Block& b, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    for (std::size_t i = from; i < std::min(to, b.size()); ++i)
        if (b[i] != 0) return false;
    return true;
}

// Sine plus noise, loud enough that its suppressed form is never all zero.
Block tone_block(std::size_t frames, std::uint16_t channels, std::size_t first_frame, std::mt19937& rng) {
    std::normal_distribution<float> noise(0.0f, 300.0f);
    Block b(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(first_frame + f) / 48000.0;
        const auto v = static_cast<float>(6000.0 * std::sin(2 * std::numbers::pi * 300.0 * t));
        for (std::size_t c = 0; c < channels; ++c) b[f * channels + c] = round_to_sample(v + noise(rng));
    }
    return b;
}

// ---------------------------------------------------------------------------------
// Rounding.

TEST(MicChainRounding, HalvesAwayFromZeroAndSaturates) {
    struct Case {
        float in;
        std::int16_t out;
    };
    for (const Case& c : std::vector<Case>{{0.5f, 1},
                                           {-0.5f, -1},
                                           {1.49f, 1},
                                           {0.49999997f, 0},
                                           {-0.49999997f, 0},
                                           {2.5f, 3},
                                           {-32767.5f, -32768},
                                           {-2.5f, -3},
                                           {32766.5f, 32767},
                                           {32767.4f, 32767},
                                           {40000.0f, 32767},
                                           {-32768.4f, -32768},
                                           {-32768.6f, -32768},
                                           {-1e9f, -32768},
                                           {std::nanf(""), 0}})
        EXPECT_EQ(round_to_sample(c.in), c.out) << c.in;
}

// ---------------------------------------------------------------------------------
// Noise suppression: the framing, with a stand-in suppressor that returns its input
// plus one, so every written value can be traced back to the value that went in.

class PlusOne final : public NoiseSuppressor {
public:
    void process(std::span<float, FRAME_VALUES> frame) override {
        for (float& v : frame) v += 1.0f;
        ++frames;
    }
    int frames = 0;
};

TEST(MicFilter, WritesSuppressedValuesInOrderWithSilenceWhileTheQueueRunsDry) {
    auto owned = std::make_unique<PlusOne>();
    PlusOne* suppressor = owned.get();
    MicFilter filter(std::move(owned));

    // Mono counter input 0, 1, 2, ...: after the stand-in, value v comes back as v + 1,
    // so the written stream without its silent gaps must read 1, 2, 3, ...
    std::int16_t next_in = 0;
    std::int16_t next_out = 1;
    for (int block = 0; block < 20; ++block) {
        Block b(512);
        for (auto& s : b) s = next_in++;
        filter.process(b, 1);
        // Blocks 0 to 13 end in 32 frames of silence; none after.
        const std::size_t written = block < 14 ? 480 : 512;
        for (std::size_t i = 0; i < written; ++i) ASSERT_EQ(b[i], next_out++) << "block " << block << " frame " << i;
        EXPECT_TRUE(all_zero(b, written)) << "block " << block;
        EXPECT_LT(filter.pending_values(), SUPPRESSION_FRAME);
    }
    EXPECT_EQ(suppressor->frames, 20 * 512 / 480);
    // The delay has settled below one suppressor frame.
    EXPECT_LT(filter.pending_values() + filter.ready_values(), SUPPRESSION_FRAME);
}

TEST(MicFilter, MixesFramesToMonoAndWritesEveryChannel) {
    MicFilter filter(std::make_unique<PlusOne>());
    // Stereo (3, 4): mean 3.5, plus one 4.5, rounded away from zero to 5. (-8, -7):
    // -7.5 + 1 = -6.5 -> -7. A trailing odd sample is left as it is.
    Block b;
    for (int f = 0; f < 480; ++f) {
        b.push_back(f % 2 ? -8 : 3);
        b.push_back(f % 2 ? -7 : 4);
    }
    b.push_back(1234);
    filter.process(b, 2);
    for (int f = 0; f < 480; ++f) {
        const std::int16_t want = f % 2 ? -7 : 5;
        ASSERT_EQ(b[2 * f], want) << f;
        ASSERT_EQ(b[2 * f + 1], want) << f;
    }
    EXPECT_EQ(b.back(), 1234);

    // Fewer samples than channels: untouched, nothing collected.
    MicFilter three(std::make_unique<PlusOne>());
    Block two = {5, 6};
    three.process(two, 3);
    EXPECT_EQ(two, (Block{5, 6}));
    EXPECT_EQ(three.pending_values(), 0u);
}

TEST(MicFilter, ABlockLargerThanPreparedStillComesOutWhole) {
    MicFilter filter(std::make_unique<PlusOne>());
    const std::size_t frames = MicFilter::PREPARED_BLOCK_FRAMES * 2 + 100;
    Block b(frames, 10);
    filter.process(b, 1);
    const std::size_t written = frames / 480 * 480;
    for (std::size_t i = 0; i < written; ++i) ASSERT_EQ(b[i], 11) << i;
    EXPECT_TRUE(all_zero(b, written));
}

// ---------------------------------------------------------------------------------
// Gate at 48 kHz and -45 dBFS: attack 1/144 per frame, hold 9600 frames, release
// 1/5760 per frame, closing 6 dB under the opening threshold.

Block run_gate(NoiseGate& gate, std::int16_t amplitude, std::size_t frames) {
    Block b = constant(frames, amplitude);
    gate.process(b, 1);
    return b;
}

TEST(NoiseGate, SetUpValues) {
    NoiseGate gate;
    EXPECT_EQ(gate.state, NoiseGate::State::Unset);
    gate.follow(48000, -45);
    EXPECT_EQ(gate.state, NoiseGate::State::Closed);
    EXPECT_FLOAT_EQ(gate.open_threshold, 0.0056234132f);
    EXPECT_FLOAT_EQ(gate.close_threshold, 0.0056234132f * 0.5011872f);
    EXPECT_FLOAT_EQ(gate.attack_step, 1.0f / 144.0f);
    EXPECT_FLOAT_EQ(gate.release_step, 1.0f / 5760.0f);
    EXPECT_EQ(gate.hold_frames, 9600u);
    // 44.1 kHz: 132.3 frames of attack, 8820 of hold.
    gate.follow(44100, -45);
    EXPECT_FLOAT_EQ(gate.attack_step, 1.0f / 132.3f);
    EXPECT_EQ(gate.hold_frames, 8820u);
    // A rate of 0 keeps every step at one frame.
    gate.follow(0, -45);
    EXPECT_FLOAT_EQ(gate.attack_step, 1.0f);
    EXPECT_EQ(gate.hold_frames, 1u);
}

TEST(NoiseGate, OpensHoldsAndCloses) {
    NoiseGate gate;
    gate.follow(48000, -45);

    // -46 dBFS (164) never opens a closed gate.
    EXPECT_TRUE(all_zero(run_gate(gate, 164, 500)));
    EXPECT_EQ(gate.state, NoiseGate::State::Closed);

    // -44 dBFS (207) opens it; the gain rises by 1/144 per frame.
    Block open = run_gate(gate, 207, 300);
    for (std::size_t k = 0; k < open.size(); ++k)
        ASSERT_NEAR(open[k], 207.0 * std::min((k + 1) / 144.0, 1.0), 1.0) << k;
    EXPECT_EQ(open[200], 207);
    EXPECT_EQ(gate.state, NoiseGate::State::Open);

    // Between the two thresholds (-48 dBFS, 130) an open gate stays open.
    Block between = run_gate(gate, 130, 20000);
    EXPECT_EQ(between, constant(20000, 130));

    // Below -51 dBFS (-55 dBFS, 58): 200 ms of hold, then closing over 120 ms.
    Block quiet = run_gate(gate, 58, 9600 + 5760 + 100);
    for (std::size_t k = 0; k < 9600; ++k) ASSERT_EQ(quiet[k], 58) << k;
    for (std::size_t k = 0; k < 5760; ++k)
        ASSERT_NEAR(quiet[9600 + k], 58.0 * (1.0 - (k + 1) / 5760.0), 1.0) << k;
    EXPECT_TRUE(all_zero(quiet, 9600 + 5760));
    EXPECT_EQ(gate.state, NoiseGate::State::Closed);
    EXPECT_EQ(gate.gain, 0.0f);
}

TEST(NoiseGate, PeakIsTheLoudestChannelAndAnOddSampleIsLeftAlone) {
    NoiseGate gate;
    gate.follow(48000, -45);
    // Left quiet, right at -44 dBFS negative: the frame opens the gate.
    Block b = {1, -207, 1, -207, 999};
    gate.process(b, 2);
    EXPECT_EQ(b[1], round_to_sample(-207.0f / 144.0f));
    EXPECT_EQ(b[3], round_to_sample(-207.0f * (2.0f / 144.0f)));
    EXPECT_EQ(b[4], 999);
    EXPECT_EQ(gate.state, NoiseGate::State::Open);
}

TEST(NoiseGate, ANewRateOrThresholdStartsOver) {
    NoiseGate gate;
    gate.follow(48000, -45);
    (void)run_gate(gate, 400, 1000);
    ASSERT_EQ(gate.gain, 1.0f);
    gate.follow(48000, -45);  // unchanged: keeps its state
    EXPECT_EQ(gate.gain, 1.0f);
    gate.follow(48000, -40);
    EXPECT_EQ(gate.gain, 0.0f);
    EXPECT_EQ(gate.state, NoiseGate::State::Closed);
    (void)run_gate(gate, 400, 1000);
    gate.follow(44100, -40);
    EXPECT_EQ(gate.gain, 0.0f);
    EXPECT_EQ(gate.rate, 44100u);
}

// ---------------------------------------------------------------------------------
// Gain, limiter and soft knee.

TEST(MicGain, OnlyOneTo24DbHasAnEffect) {
    EXPECT_EQ(mic_gain_factor(0), 1.0f);
    EXPECT_EQ(mic_gain_factor(-12), 1.0f);
    EXPECT_FLOAT_EQ(mic_gain_factor(1), 1.1220185f);
    EXPECT_FLOAT_EQ(mic_gain_factor(6), 1.9952623f);
    EXPECT_FLOAT_EQ(mic_gain_factor(24), 15.848932f);
    EXPECT_EQ(mic_gain_factor(30), mic_gain_factor(24));
}

TEST(MicLimiter, FirstFrameTable) {
    struct Case {
        std::int32_t gain_db;
        std::int16_t in;
        std::int16_t out;
    };
    for (const Case& c : std::vector<Case>{
             {0, -32768, -23198},   // peak 1.0 held at -3 dBFS
             {0, 32767, 23198},     // 32767 * (0.7079458 / (32767 / 32768))
             {0, 1000, 1000},       // below the threshold: untouched
             {-6, -32768, -23198},  // no gain, still limited
             {6, 1000, 1995},       // gain below the threshold
             {30, 1000, 15849},     // 30 dB is 24 dB
             {24, 3000, 23198},     // gain into the limiter: 3000 * 15.85 held at -3 dBFS
             {24, 0, 0},
         }) {
        MicLimiter limiter;
        limiter.follow(48000);
        Block b = {c.in};
        limiter.process(b, 1, mic_gain_factor(c.gain_db));
        EXPECT_EQ(b[0], c.out) << c.gain_db << " dB, " << c.in;
    }
}

TEST(MicLimiter, ReleasesTowardOneWithA150MsTimeConstant) {
    MicLimiter limiter;
    limiter.follow(48000);
    Block loud = {-32768};
    limiter.process(loud, 1, 1.0f);
    const double g0 = MicLimiter::THRESHOLD;
    ASSERT_NEAR(limiter.gain, g0, 1e-6);
    // 150 ms later 1/e of the reduction is left.
    Block quiet = constant(7200 * 2, 1000);
    limiter.process(quiet, 1, 1.0f);
    EXPECT_NEAR(quiet[7199], 1000.0 * (1.0 - (1.0 - g0) * std::exp(-1.0)), 2.0);
    EXPECT_NEAR(quiet.back(), 1000.0 * (1.0 - (1.0 - g0) * std::exp(-2.0)), 2.0);
    // A rate change sets it up afresh.
    limiter.process(loud, 1, 1.0f);
    limiter.follow(44100);
    EXPECT_EQ(limiter.gain, 1.0f);
    EXPECT_FLOAT_EQ(limiter.release, 1.0f - std::exp(-1.0f / 6615.0f));
}

TEST(MicLimiter, HoldsEveryChannelOfAFrameAndLeavesAnOddSample) {
    MicLimiter limiter;
    limiter.follow(48000);
    Block b = {100, -32768, 32767};
    limiter.process(b, 2, 1.0f);
    EXPECT_EQ(b[0], round_to_sample(100.0f * MicLimiter::THRESHOLD));
    EXPECT_EQ(b[1], -23198);
    EXPECT_EQ(b[2], 32767);
}

double soft_knee(double s, double g) {
    double y = s / 32768.0 * g;
    if (std::fabs(y) > 0.89) y = std::copysign(0.89 + 0.11 * std::tanh((std::fabs(y) - 0.89) / 0.11), y);
    return std::clamp(std::round(y * 32768.0), -32768.0, 32767.0);
}

TEST(SoftKnee, Table) {
    for (std::int32_t gain_db : {1, 6, 12, 24}) {
        for (std::int16_t s : {0, 1, -1, 1000, -1000, 14000, 16000, -16000, 29000, 32767, -32768}) {
            Block b = {s};
            apply_soft_knee_gain(b, mic_gain_factor(gain_db));
            EXPECT_NEAR(b[0], soft_knee(s, mic_gain_factor(gain_db)), 1.0) << gain_db << " dB, " << s;
            // Never past full scale, never flipped.
            EXPECT_LE(std::abs(static_cast<int>(b[0])), 32768);
            EXPECT_TRUE((s >= 0) == (b[0] >= 0));
        }
    }
    // Exact values either side of the knee: 6 dB on 1000 is linear; on 16000 it bends.
    Block b = {1000, 16000, -16000};
    apply_soft_knee_gain(b, mic_gain_factor(6));
    EXPECT_EQ(b, (Block{1995, 31487, -31487}));
}

TEST(Mono, Table) {
    struct Case {
        std::uint16_t channels;
        Block in;
        Block out;
    };
    for (const Case& c : std::vector<Case>{
             {2, {100, 201}, {150, 150}},
             {2, {-100, -201}, {-150, -150}},  // truncated toward zero
             {2, {32767, 32767}, {32767, 32767}},
             {2, {-32768, -32768}, {-32768, -32768}},
             {2, {-32768, 32767}, {0, 0}},
             {2, {10, 20, 7}, {15, 15, 7}},  // trailing odd sample untouched
             {2, {7}, {7}},
             {1, {10, 20}, {10, 20}},
             {3, {10, 20, 30, 40}, {10, 20, 30, 40}},
         }) {
        Block b = c.in;
        mix_stereo_to_mono(b, c.channels);
        EXPECT_EQ(b, c.out) << c.channels << " channels, first " << c.in[0];
    }
}

// ---------------------------------------------------------------------------------
// Level history.

TEST(MicLevelHistory, LevelsPer100Ms) {
    struct Case {
        std::int16_t value;
        std::int32_t level;
    };
    for (const Case& c : std::vector<Case>{{0, SILENT_LEVEL},
                                           {3277, -1999},  // -19.9995 dB
                                           {-3277, -1999},
                                           {1, -9030},  // -90.3 dB
                                           {32767, 0},
                                           {-32768, 0}}) {
        MicLevelHistory h;
        ASSERT_TRUE(h.try_measure(constant(4800, c.value), 48000, 1));
        const auto snap = h.snapshot();
        ASSERT_EQ(snap.written, 1u);
        EXPECT_EQ(snap.levels[0], c.level) << c.value;
    }
}

TEST(MicLevelHistory, WindowsSpanBlocksAndRestartOnAFormatChange) {
    MicLevelHistory h;
    // Two halves of one 100 ms window at 48 kHz stereo (9600 samples).
    ASSERT_TRUE(h.try_measure(constant(4800, 3277), 48000, 2));
    EXPECT_EQ(h.written(), 0u);
    ASSERT_TRUE(h.try_measure(constant(4800, 3277), 48000, 2));
    EXPECT_EQ(h.written(), 1u);

    // Half a window of silence, then 44.1 kHz mono: the silence is forgotten and the
    // new window (4410 samples) holds only the tone.
    ASSERT_TRUE(h.try_measure(constant(4800, 0), 48000, 2));
    ASSERT_TRUE(h.try_measure(constant(4410, 3277), 44100, 1));
    auto snap = h.snapshot();
    ASSERT_EQ(snap.written, 2u);
    EXPECT_EQ(snap.levels[1], -1999);

    // The history keeps the newest 64; entry n lands at n % 64.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(h.try_measure(constant(4410, 0), 44100, 1));
    snap = h.snapshot();
    EXPECT_EQ(snap.written, 66u);
    EXPECT_EQ(snap.levels[65 % 64], SILENT_LEVEL);
    EXPECT_EQ(snap.levels[0], SILENT_LEVEL);
}

// A streamer reading the levels all the time never makes the chain skip a block, and
// every entry below the count it reads holds a level the chain stored.
TEST(MicLevelHistory, AReaderNeverMakesTheChainSkipABlock) {
    MicLevelHistory h;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0}, unstored{0};
    std::thread reader([&] {
        for (std::uint64_t n = 1; !done.load(std::memory_order_relaxed); ++n) {
            const auto snap = h.snapshot();
            // The newest entry every time, all of them now and then: the reader spends
            // its time reading.
            const std::uint64_t seen = std::min<std::uint64_t>(snap.written, n % 64 == 0 ? LEVEL_HISTORY_ENTRIES : 1);
            for (std::uint64_t i = 0; i < seen; ++i)
                if (snap.levels[(snap.written - 1 - i) % LEVEL_HISTORY_ENTRIES] != -1999) unstored.fetch_add(1);
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // One 100 ms window per block (4410 Hz mono), written while the reader reads: at
    // least 200,000 blocks and on until the reader has read 20,000 times beside them.
    const Block block = constant(441, 3277);
    while (reads.load() == 0) std::this_thread::yield();
    std::uint64_t blocks = 0, skipped = 0;
    for (; blocks < 200000 || reads.load() < 20000; ++blocks)
        if (!h.try_measure(block, 4410, 1)) ++skipped;
    done = true;
    reader.join();
    EXPECT_EQ(skipped, 0u) << "of " << blocks << " blocks";
    EXPECT_EQ(h.written(), blocks - skipped);
    EXPECT_EQ(unstored.load(), 0u);
}

// ---------------------------------------------------------------------------------
// The chain.

class RecordingSink final : public MicBlockSink {
public:
    explicit RecordingSink(std::vector<Block>* got, bool accept = true) : got_(got), accept_(accept) {}
    bool offer(std::span<const std::int16_t> block) override {
        if (!accept_) return false;
        got_->emplace_back(block.begin(), block.end());
        return true;
    }

private:
    std::vector<Block>* got_;
    bool accept_;
};

class ChainTest : public ::testing::Test {
protected:
    MicLiveConfig config;
    PushToTalkKey ptt;
    std::atomic<bool> muted{false};
    MicLevelHistory levels;
    VoiceSenderSlot voice;
    MicChain chain{MicChain::Links{config, ptt, muted, levels, voice}};

    void open(std::uint32_t rate, std::uint16_t channels) {
        config.sample_rate = rate;
        config.channels = channels;
        config.level_sample_rate = rate;
        config.level_channels = channels;
        config.voice_sample_rate = rate;
        config.voice_channels = channels;
    }
    Block run(Block b, std::uint64_t now_ms = 1000) {
        chain.process(b, now_ms);
        return b;
    }
};

TEST_F(ChainTest, NothingOnPassesTheBlockUnchanged) {
    open(48000, 2);
    const Block in = {1, -2, 32767, -32768, 5};
    EXPECT_EQ(run(in), in);
    Block empty;
    chain.process(empty, 1000);
    EXPECT_TRUE(empty.empty());
}

TEST_F(ChainTest, SuppressionOnlyAt48kHz) {
    std::mt19937 rng(3);
    config.noise_suppression = true;

    open(44100, 1);
    const Block in = tone_block(512, 1, 0, rng);
    EXPECT_EQ(run(in), in);

    // A stereo microphone at 48 kHz: both channels carry the same suppressed signal; the
    // first block's frames 480 to 511 are silence.
    open(48000, 2);
    Block out = run(tone_block(512, 2, 0, rng));
    EXPECT_FALSE(all_zero(out, 0, 960));
    EXPECT_TRUE(all_zero(out, 960));
    for (std::size_t f = 0; f < 512; ++f) ASSERT_EQ(out[2 * f], out[2 * f + 1]) << f;

    // Later blocks fill up; after the reset of a reopen the start repeats.
    for (int i = 1; i < 15; ++i) out = run(tone_block(512, 2, 512 * i, rng));
    EXPECT_FALSE(all_zero(out, 960));
    chain.reset_noise_suppressor();
    EXPECT_TRUE(chain.has_noise_suppressor());
    out = run(tone_block(512, 2, 0, rng));
    EXPECT_TRUE(all_zero(out, 960));
}

TEST_F(ChainTest, GateFollowsTheLiveThreshold) {
    open(48000, 1);
    config.noise_gate = true;
    config.gate_db = -45;
    EXPECT_EQ(run(constant(1, 207))[0], 1);  // 207 / 144 rounded
    EXPECT_EQ(run(constant(1, 207))[0], 3);  // 207 * 2 / 144
    config.gate_db = -30;                    // 207 is under -30 dBFS: starts over, stays shut
    EXPECT_EQ(run(constant(1, 207))[0], 0);
}

TEST_F(ChainTest, GainAndLimiterChoice) {
    open(48000, 1);
    struct Case {
        bool limiter;
        std::int32_t gain_db;
        Block in;
        Block out;
    };
    for (const Case& c : std::vector<Case>{
             {false, 0, {32000, -32768}, {32000, -32768}},   // no gain, no knee
             {false, -3, {32000, -32768}, {32000, -32768}},  // negative gain does nothing
             {false, 6, {1000, 16000}, {1995, 31487}},       // soft knee
             {false, 30, {1000}, {15849}},                   // 30 is 24
             {true, 0, {-32768}, {-23198}},                  // limiter without gain
         }) {
        MicChain fresh{MicChain::Links{config, ptt, muted, levels, voice}};
        config.limiter = c.limiter;
        config.gain_db = c.gain_db;
        Block b = c.in;
        fresh.process(b, 1000);
        EXPECT_EQ(b, c.out) << "limiter " << c.limiter << ", " << c.gain_db << " dB";
    }
}

TEST_F(ChainTest, PushToTalkTable) {
    open(48000, 1);
    // `at_ms`: when the block was captured (it may arrive later).
    struct Case {
        bool enabled, bound, tap_running, held;
        std::uint64_t pressed_ms, released_ms, at_ms;
        bool passes;
    };
    for (const Case& c : std::vector<Case>{
             {false, true, true, false, 0, 0, 1000, true},  // push-to-talk off
             {true, false, true, false, 0, 0, 1000, true},  // no key bound
             {true, true, false, false, 0, 0, 1000, true},  // the key cannot be seen
             {true, true, true, true, 0, 0, 1000, true},    // held
             {true, true, true, false, 0, 0, 1000, false},  // never pressed
             {true, true, true, false, 0, 1000, 1000, true},
             {true, true, true, false, 0, 1000, 1199, true},  // inside the 200 ms tail
             {true, true, true, false, 0, 1000, 1200, false},
             {true, true, true, false, 0, 1000, 99999, false},
             {true, true, true, true, 500, 0, 500, true},     // captured as the key went down
             {true, true, true, true, 500, 0, 499, false},    // captured before, arriving while held
             {true, true, true, true, 3000, 1000, 1100, true},  // in the tail of the press before
             {true, true, true, false, 500, 1000, 400, false},  // before the press that was released
             {true, true, true, false, 500, 1000, 800, true},   // while held, arriving after the release
         }) {
        config.push_to_talk = c.enabled;
        ptt.bound = c.bound;
        ptt.tap_running = c.tap_running;
        ptt.held = c.held;
        ptt.pressed_ms = c.pressed_ms;
        ptt.released_ms = c.released_ms;
        const Block in = {500, -500, 7};
        const Block out = run(in, c.at_ms);
        EXPECT_EQ(out, c.passes ? in : Block(3, 0)) << c.enabled << c.bound << c.tap_running << c.held << " pressed "
                                                     << c.pressed_ms << " released " << c.released_ms << " at "
                                                     << c.at_ms;
    }
}

TEST_F(ChainTest, MuteSilencesBeforeMonoAndTheLevelHistoryHearsSilence) {
    open(48000, 2);
    config.mono = true;
    EXPECT_EQ(run({100, 201, 5}), (Block{150, 150, 5}));

    config.level_history_on = true;
    muted = true;
    EXPECT_TRUE(all_zero(run(constant(9600, 3000))));
    const auto snap = levels.snapshot();
    ASSERT_EQ(snap.written, 1u);
    EXPECT_EQ(snap.levels[0], SILENT_LEVEL);

    // Silenced by push-to-talk: the same.
    muted = false;
    config.push_to_talk = true;
    ptt.bound = true;
    ptt.tap_running = true;
    ptt.held = false;
    ptt.released_ms = 0;
    EXPECT_TRUE(all_zero(run(constant(9600, 3000))));
    EXPECT_EQ(levels.snapshot().levels[1], SILENT_LEVEL);
}

TEST_F(ChainTest, LevelHistoryNeedsItsSwitchAndAKnownFormat) {
    open(48000, 1);
    (void)run(constant(4800, 3277));
    EXPECT_EQ(levels.written(), 0u);
    config.level_history_on = true;
    config.level_channels = 0;
    (void)run(constant(4800, 3277));
    EXPECT_EQ(levels.written(), 0u);
    config.level_channels = 1;
    (void)run(constant(4800, 3277));
    EXPECT_EQ(levels.written(), 1u);
    EXPECT_EQ(levels.snapshot().levels[0], -1999);
}

TEST_F(ChainTest, VoiceTapGetsTheProcessedBlock) {
    open(48000, 1);
    std::vector<Block> got;
    (void)run({1, 2});
    ASSERT_TRUE(voice.fill(std::make_unique<RecordingSink>(&got)));
    EXPECT_FALSE(voice.fill(std::make_unique<RecordingSink>(&got)));  // one sender at a time
    (void)run({1, 2});
    EXPECT_TRUE(got.empty());  // tap off

    config.voice_tap_on = true;
    (void)run({1, 2});
    muted = true;
    (void)run({3, 4});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Block{1, 2}));
    EXPECT_EQ(got[1], (Block{0, 0}));

    // A full channel drops the copy; the block still goes on.
    voice.clear();
    EXPECT_FALSE(voice.holds_sender());
    ASSERT_TRUE(voice.fill(std::make_unique<RecordingSink>(&got, false)));
    muted = false;
    EXPECT_EQ(run({5, 6}), (Block{5, 6}));
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(ChainTest, AnOddSampleOnAStereoStreamIsLeftByGateLimiterAndMono) {
    open(44100, 2);
    config.noise_gate = true;
    config.limiter = true;
    config.mono = true;
    Block out = run({-32768, -32768, 1234});
    EXPECT_EQ(out[2], 1234);
    EXPECT_EQ(out[0], out[1]);
}

TEST_F(ChainTest, ProcessingABlockAllocatesNothing) {
    open(48000, 2);
    config.noise_suppression = true;
    config.noise_gate = true;
    config.gate_db = -60;
    config.limiter = true;
    config.gain_db = 12;
    config.mono = true;
    config.push_to_talk = true;
    ptt.bound = true;
    ptt.tap_running = true;
    ptt.held = true;
    config.level_history_on = true;
    config.voice_tap_on = true;

    class CountingSink final : public MicBlockSink {
    public:
        bool offer(std::span<const std::int16_t> block) override {
            samples += block.size();
            return true;
        }
        std::size_t samples = 0;
    };
    auto sink = std::make_unique<CountingSink>();
    CountingSink* counted = sink.get();
    ASSERT_TRUE(voice.fill(std::move(sink)));

    std::mt19937 rng(5);
    std::vector<Block> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(tone_block(512, 2, 512 * i, rng));
    (void)run(blocks[0]);  // the first block sets the stages up

    EXPECT_EQ(vantle::testing::allocations_during([&] {
                  for (int i = 1; i < 40; ++i) chain.process(blocks[i], 1000);
              }),
              0u);
    EXPECT_EQ(counted->samples, 40u * 1024u);
    EXPECT_GT(levels.written(), 0u);
}

TEST(RecordingMicChain, ReadsTheCaptureMuteFlag) {
    MicLiveConfig& config = mic_live_config();
    config.sample_rate = 48000;
    config.channels = 1;
    mic_muted() = true;
    Block b = {100, 200};
    recording_mic_chain().process(b, 1000);
    EXPECT_EQ(b, (Block{0, 0}));
    mic_muted() = false;
    b = {100, 200};
    recording_mic_chain().process(b, 1000);
    EXPECT_EQ(b, (Block{100, 200}));
}

}  // namespace
}  // namespace vantle::audio
