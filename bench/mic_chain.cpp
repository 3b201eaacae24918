// Cost of one microphone block through the processing chain at 48 kHz: 512 frames (the
// usual device block, 10.7 ms of sound), mono and stereo, with nothing switched on (the
// floor: the copy of the block and the flag reads), with every stage but noise
// suppression, and with every stage. `realtime_share` is the part of the block's own
// duration that processing it takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "audio/mic_chain.h"

namespace {

using namespace vantle::audio;

enum Stages : int { NOTHING = 0, ALL_BUT_SUPPRESSION = 1, ALL = 2 };

class DroppingSink final : public MicBlockSink {
public:
    bool offer(std::span<const std::int16_t> block) override {
        benchmark::DoNotOptimize(block.data());
        return false;
    }
};

struct Rig {
    MicLiveConfig config;
    PushToTalkKey ptt;
    std::atomic<bool> muted{false};
    MicLevelHistory levels;
    VoiceSenderSlot voice;
    MicChain chain{MicChain::Links{config, ptt, muted, levels, voice}};

    Rig(std::uint16_t channels, Stages stages) {
        config.sample_rate = 48000;
        config.channels = channels;
        config.level_sample_rate = 48000;
        config.level_channels = channels;
        if (stages == NOTHING) return;
        config.noise_suppression = stages == ALL;
        config.noise_gate = true;
        config.gate_db = -60;
        config.limiter = true;
        config.gain_db = 6;
        config.mono = true;
        config.push_to_talk = true;
        ptt.bound = true;
        ptt.tap_running = true;
        ptt.held = true;
        config.level_history_on = true;
        config.voice_tap_on = true;
        (void)voice.fill(std::make_unique<DroppingSink>());
    }
};

// One second of a 300 Hz tone with some noise, cut into blocks.
std::vector<std::int16_t> sound(std::size_t frames, std::uint16_t channels) {
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 400.0f);
    std::vector<std::int16_t> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const float tone = 8000.0f * static_cast<float>(std::sin(2 * std::numbers::pi * 300.0 * f / 48000.0));
        for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = round_to_sample(tone + noise(rng));
    }
    return out;
}

void BM_MicChainBlock(benchmark::State& st) {
    const auto frames = static_cast<std::size_t>(st.range(0));
    const auto channels = static_cast<std::uint16_t>(st.range(1));
    const auto stages = static_cast<Stages>(st.range(2));
    Rig rig(channels, stages);
    const std::vector<std::int16_t> source = sound(48000, channels);
    const std::size_t blocks = 48000 / frames;
    std::vector<std::int16_t> block(frames * channels);
    std::size_t next = 0;
    for (auto _ : st) {
        const auto from = source.begin() + static_cast<std::ptrdiff_t>(next * frames * channels);
        std::copy(from, from + static_cast<std::ptrdiff_t>(block.size()), block.begin());
        rig.chain.process(block, 1000);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        next = (next + 1) % blocks;
    }
    const double block_seconds = static_cast<double>(frames) / 48000.0;
    st.counters["realtime_share"] = benchmark::Counter(
        static_cast<double>(st.iterations()) * block_seconds,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.SetItemsProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(frames));
}

BENCHMARK(BM_MicChainBlock)
    ->ArgNames({"frames", "channels", "stages"})
    ->ArgsProduct({{512}, {1, 2}, {NOTHING, ALL_BUT_SUPPRESSION, ALL}})
    ->Args({4096, 2, ALL});

}  // namespace
