// A minute of 48 kHz stereo microphone sound through the voice recogniser's resampler
// and silence skip (the stand-in engine from the tests behind it), beside a floor of
// summing the same samples.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "util/sha256.h"
#include "voice/recognizer.h"

namespace {

namespace fs = std::filesystem;

// Feeds the same generated minute to the recogniser in 10 ms blocks and to a plain sum, so the gap
// between the two is the recogniser's cost. VoiceSetup first lays out temporary engine and model
// folders for voice_engine_load and removes them afterwards.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlockFrames = 480;  // 10 ms
constexpr std::size_t kBlocks = 6000;      // a minute

// Half sound, half digital silence, in 10 ms stereo blocks.
std::vector<std::int16_t> minute_of_sound() {
    std::vector<std::int16_t> out(kBlocks * kBlockFrames * 2, 0);
    // The buffer has 5,760,000 samples, so this fills 1,440,000 stereo frames, or 30 seconds of a
    // 300 Hz tone. The rest keeps the zeros it was created with.
    for (std::size_t i = 0; i < out.size() / 4; ++i)
        out[2 * i] = out[2 * i + 1] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 300.0 * i / kRate));
    return out;
}

struct VoiceSetup {
    fs::path dir;
    VoiceSetup() {
        char tmpl[] = "/tmp/vantle-voicebench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        fs::create_directories(dir / "engine");
        fs::create_directories(dir / "model");
        fs::copy_file(VANTLE_FAKE_VOSK_PATH, dir / "engine" / "libvosk.so");
        std::ifstream in(dir / "engine" / "libvosk.so", std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        // The hash is taken from the copied library itself, so it matches whichever build was
        // copied.
        std::ofstream(dir / "engine" / ".complete") << vantle::sha256_hex(bytes.str());
        std::ofstream(dir / "model" / "vocabulary") << "clip\nit\nvan\ntell\n";
        std::ofstream(dir / "model" / "tones") << "440 clip it van tell\n";
    }
    ~VoiceSetup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_VoiceFeedMinute(benchmark::State& state) {
    // Declared before the recogniser, so the folders are removed only after it is destroyed.
    VoiceSetup setup;
    auto rec = vantle::voice::voice_engine_load(setup.dir / "engine", setup.dir / "model", {});
    if (!rec) {
        state.SkipWithError(rec.error().c_str());
        return;
    }
    const auto sound = minute_of_sound();
    for (auto _ : state) {
        // Each call passes 960 samples, 480 per channel. The recogniser is kept between
        // iterations, so its state carries over.
        for (std::size_t b = 0; b < kBlocks; ++b)
            benchmark::DoNotOptimize(rec->feed(sound.data() + b * kBlockFrames * 2, kBlockFrames * 2, kRate, 2));
    }
}
BENCHMARK(BM_VoiceFeedMinute)->Unit(benchmark::kMillisecond);

void BM_SumMinuteFloor(benchmark::State& state) {
    const auto sound = minute_of_sound();
    for (auto _ : state) {
        // 64 bits, since millions of 16-bit samples could overflow a 32-bit sum.
        std::int64_t sum = 0;
        for (auto s : sound) sum += s;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_SumMinuteFloor)->Unit(benchmark::kMillisecond);

}  // namespace
