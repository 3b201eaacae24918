// Cost of rendering the sixteen chime and cue sounds for a 48 kHz stereo output (done
// once per opening of the chime output), beside the floor of only writing as many
// samples, and the data callback's cost of filling one 10 ms device buffer.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/chime.h"
#include "audio/chime_synth.h"

namespace {

using namespace vantle::audio;

std::size_t total_samples() {
    const auto s = render_chime_sounds(48000, 2);
    std::size_t n = 0;
    for (const auto& p : s.presets) n += p->size();
    for (const auto& c : s.cues) n += c->size();
    return n;
}

void BM_RenderSixteenSounds(benchmark::State& state) {
    std::size_t samples = 0;
    for (auto _ : state) {
        auto s = render_chime_sounds(48000, 2);
        benchmark::DoNotOptimize(s.presets[0]->data());
        samples = 0;
        for (const auto& p : s.presets) samples += p->size();
        for (const auto& c : s.cues) samples += c->size();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
}
BENCHMARK(BM_RenderSixteenSounds)->Unit(benchmark::kMillisecond);

// The floor: allocating and writing the same number of samples.
void BM_WriteAsManySamples(benchmark::State& state) {
    const std::size_t samples = total_samples();
    for (auto _ : state) {
        std::vector<float> v(samples, 0.0f);
        for (std::size_t i = 0; i < samples; ++i) v[i] = static_cast<float>(i & 1023) * 0.001f;
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * samples));
}
BENCHMARK(BM_WriteAsManySamples)->Unit(benchmark::kMillisecond);

// One 480-frame stereo buffer from a queue that holds a whole sound.
void BM_FillDeviceBuffer(benchmark::State& state) {
    const auto sound = render_chime_sounds(48000, 2).presets[6];
    ChimeQueue queue;
    std::vector<float> buffer(960);
    vantle::platform::OutputData out{static_cast<vantle::platform::SampleFormat>(state.range(0)), buffer.data(), 960};
    for (auto _ : state) {
        if (queue.empty()) {
            queue.samples = *sound;
            queue.head = 0;
        }
        fill_chime_buffer(queue, out);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 960));
}
BENCHMARK(BM_FillDeviceBuffer)
    ->Arg(static_cast<int>(vantle::platform::SampleFormat::F32))
    ->Arg(static_cast<int>(vantle::platform::SampleFormat::I16));

}  // namespace
