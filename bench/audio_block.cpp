// Cost of one sound block from the device's callback into its track while the track's
// ring is full (it drops as many chunks as it gains), each beside its floor, the same
// conversion into storage prepared beforehand:
// - tap: a process tap's cycle, 480 frames of 48 kHz stereo float (10 ms);
// - mic: a microphone block, 512 frames of 48 kHz stereo float, through the processing
//   chain with nothing switched on.
// Each reports `realtime_share`, the part of the block's own duration that handling it
// takes; the ratio of a path to its floor is read from one run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/mic_chain.h"
#include "audio/mic_input.h"
#include "audio/taps.h"
#include "platform/clock.h"

namespace {

using namespace vantle;
using namespace vantle::audio;

constexpr std::uint16_t kChannels = 2;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kKeepSeconds = 2;

enum Path : int { TAP = 0, MIC = 1 };
enum Part : int { FLOOR = 0, WHOLE = 1 };

// A 300 Hz tone, interleaved stereo float.
std::vector<float> tone(std::size_t frames) {
    std::vector<float> out(frames * kChannels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t c = 0; c < kChannels; ++c)
            out[f * kChannels + c] = 0.25f * static_cast<float>(std::sin(2 * 3.141592653589793 * 300.0 * f / kRate));
    return out;
}

void BM_AudioBlockToTrack(benchmark::State& st) {
    const auto path = static_cast<Path>(st.range(0));
    const auto part = static_cast<Part>(st.range(1));
    const std::size_t frames = path == TAP ? 480 : 512;
    const std::vector<float> input = tone(frames);
    const auto clock = platform::system_clock();
    const auto start = clock->now();
    auto tracks = std::make_shared<AudioTracks>(kKeepSeconds, true);
    LockedTrack& track = path == TAP ? tracks->game : tracks->microphone;
    set_track_format(*tracks, track, kRate, kChannels);

    TapCallbackState tap;
    tap.start = start;
    tap.clock = clock;
    tap.tracks = tracks;
    tap.target = &track;
    tap.format.sample_rate = kRate;
    tap.format.format_id = platform::kAudioFormatLinearPCM;
    tap.format.format_flags = platform::kAudioFormatFlagIsFloat | platform::kAudioFormatFlagIsPacked;
    tap.format.bits_per_channel = 32;
    tap.format.channels_per_frame = kChannels;
    tap.format.frames_per_packet = 1;
    const platform::AudioBuffer buffer{kChannels, static_cast<std::uint32_t>(input.size() * sizeof(float)),
                                       input.data()};
    const platform::AudioBufferList list{std::span<const platform::AudioBuffer>(&buffer, 1)};

    // The recording microphone's own chain, with nothing switched on.
    mic_live_config().sample_rate = kRate;
    mic_live_config().channels = kChannels;
    const platform::InputData data{platform::SampleFormat::F32, input.data(), input.size(), {}};
    std::vector<std::int16_t> prepared(input.size());
    std::vector<std::int16_t> block;  // the stream callback's own
    ChunkTimes mic_times("the microphone");

    auto one_block = [&] {
        if (part == FLOOR) {
            if (path == TAP)
                for (std::size_t i = 0; i < input.size(); ++i) prepared[i] = tap_f32_to_i16(input[i]);
            else
                (void)convert_mic_block(data, prepared);
            benchmark::DoNotOptimize(prepared.data());
            benchmark::ClobberMemory();
        } else if (path == TAP) {
            tap_input_callback(tap, &list, platform::AudioTimeStamp{clock->now()});
        } else if (convert_mic_block(data, block)) {
            process_mic_block(*tracks, recording_mic_chain(), *clock, start, mic_times,
                              platform::AudioTimeStamp{clock->now()}, block);
        }
    };
    // Fill the ring first: from then on every block drops about one chunk.
    for (std::size_t i = 0; i < 3 * kKeepSeconds * 100; ++i) one_block();
    for (auto _ : st) one_block();

    const double block_seconds = static_cast<double>(frames) / kRate;
    st.counters["realtime_share"] = benchmark::Counter(static_cast<double>(st.iterations()) * block_seconds,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    st.SetLabel(path == TAP ? (part == FLOOR ? "tap floor" : "tap whole") : (part == FLOOR ? "mic floor" : "mic whole"));
}

BENCHMARK(BM_AudioBlockToTrack)->ArgNames({"path", "whole"})->ArgsProduct({{TAP, MIC}, {FLOOR, WHOLE}});

}  // namespace
