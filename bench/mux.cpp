// The sound step of a save: a 30 s clip with three sources (game and desktop at 48 kHz
// stereo, the microphone at 44.1 kHz mono, in 10 ms blocks) joined with its 30 s
// video-only MP4 (1280x720, 30 fps) by `clip_audio_mux`: the WAV cut of each source,
// the encoder program's run, the work folder's clean-up. Against it, the same command
// of the FFmpeg program run by hand (posix_spawn) on WAVs that are already written.
//
// The daemon's step is run after the one by hand; its counter `overhead_pct` is how
// much longer it takes.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "core/child_job.h"
#include "pipeline/audio.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vantle::ClipAudio;
using vantle::ClipAudioSource;

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr std::uint64_t kClipMs = 30'000;

ClipAudioSource tone(double hz, std::uint32_t rate, std::uint16_t channels) {
    ClipAudioSource src;
    src.rate = rate;
    src.channels = channels;
    const std::uint32_t frames = rate / 100;
    std::uint64_t n = 0;
    for (std::int64_t ms = 0; ms < static_cast<std::int64_t>(kClipMs); ms += 10) {
        vantle::audio::AudioChunk c;
        c.start_ms = ms;
        c.samples.reserve(static_cast<std::size_t>(frames) * channels);
        for (std::uint32_t i = 0; i < frames; ++i, ++n) {
            const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * n / rate));
            for (std::uint16_t ch = 0; ch < channels; ++ch) c.samples.push_back(v);
        }
        src.chunks.push_back(std::move(c));
    }
    return src;
}

struct Media {
    fs::path dir;
    fs::path video;
    ClipAudio audio;
    std::vector<vantle::MuxInput> wavs;  // the same sound, written once
    bool ok = false;

    ~Media() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

const Media& media() {
    static const Media m = [] {
        Media x;
        char tmpl[] = "/tmp/vm-XXXXXX";
        x.dir = ::mkdtemp(tmpl);
        // The work folders of the mux live under this root.
        ::setenv("VANTLE_SANDBOX", (x.dir / "root").c_str(), 1);
        x.video = x.dir / "video.mp4";
        vantle::ChildCommand ff{fs::path(kFfmpeg)};
        ff.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=1280x720:rate=30", "-t", "30", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "8M",
                 "-g", "60", "-bf", "0", "-pix_fmt", "yuv420p", "-an", x.video.string()});
        auto made = ff.output();
        if (!made.ok() || !made->status.success()) return x;
        x.audio.game = tone(440, 48000, 2);
        x.audio.desktop = tone(1000, 48000, 2);
        x.audio.microphone = tone(2500, 44100, 1);
        const std::pair<const ClipAudioSource*, const char*> sources[] = {
            {&*x.audio.game, "Game"}, {&*x.audio.desktop, "Desktop"}, {&*x.audio.microphone, "Microphone"}};
        for (const auto& [src, title] : sources) {
            const fs::path wav = x.dir / (std::string(title) + ".wav");
            auto w = vantle::write_wav_track(src->chunks, src->rate, src->channels, kClipMs, kClipMs, wav);
            if (!w.ok() || !*w) return x;
            x.wavs.push_back(vantle::MuxInput{wav, title, **w});
        }
        x.ok = true;
        return x;
    }();
    return m;
}

double g_by_hand_seconds = 0;  // mean of one run by hand, once measured

void BM_MuxByHand(benchmark::State& state) {
    const Media& m = media();
    if (!m.ok) {
        state.SkipWithError("no test media (is the FFmpeg program installed?)");
        return;
    }
    const fs::path out = m.dir / "by-hand.mp4";
    std::vector<std::string> args = {kFfmpeg};
    for (auto& a : vantle::mux_arguments(m.video, m.wavs, std::nullopt, std::string("Bench Game"), out))
        args.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid = 0;
        int status = 0;
        if (::posix_spawn(&pid, kFfmpeg, nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the FFmpeg program failed");
            return;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
    if (state.iterations() > 0) g_by_hand_seconds = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MuxByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ClipAudioMux(benchmark::State& state) {
    const Media& m = media();
    if (!m.ok) {
        state.SkipWithError("no test media (is the FFmpeg program installed?)");
        return;
    }
    const fs::path out = m.dir / "clip.mp4";
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = vantle::clip_audio_mux(kFfmpeg, m.video, m.audio, kClipMs, kClipMs, "bench", out,
                                        std::string("Bench Game"), false);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r.ok() || !*r) {
            state.SkipWithError(r.ok() ? "no sound was added" : r.error().c_str());
            return;
        }
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
    if (state.iterations() > 0 && g_by_hand_seconds > 0) {
        const double mean = total / static_cast<double>(state.iterations());
        state.counters["overhead_pct"] = 100.0 * (mean - g_by_hand_seconds) / g_by_hand_seconds;
    }
}
BENCHMARK(BM_ClipAudioMux)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
