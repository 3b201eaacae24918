// The sound step of a save: a clip with three sources (game and desktop at 48 kHz
// stereo, the microphone at 44.1 kHz mono, in 10 ms blocks) joined with its video-only
// MP4 by `clip_audio_mux`: the WAV cut of each source, the encoder program's run (four
// sound tracks: the mix and the three sources), the work folder's clean-up. Against it,
// the same command of the FFmpeg program run by hand (posix_spawn) on WAVs that are
// already written (the floor). Two lengths: a 30 s clip (1280x720, 30 fps) and a
// 10-minute session save (1280x720, 60 fps; the video is a 10 s piece repeated).
//
// MuxBesideByHand runs the two in turn within each iteration and prints their `ratio`.
// In ClipAudioMux the daemon's step is run after the one by hand; its counters: `overhead_pct` (how much
// longer it takes), `ratio` (daemon / by hand), `by_hand_ms`, and where the daemon's time
// goes: `wav_ms` (the WAV cut of the three sources, timed on its own) and
// `program_ms` (the rest: the program's run and the clean-up).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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

ClipAudioSource tone(double hz, std::uint32_t rate, std::uint16_t channels, std::uint64_t clip_ms) {
    ClipAudioSource src;
    src.rate = rate;
    src.channels = channels;
    const std::uint32_t frames = rate / 100;
    std::uint64_t n = 0;
    for (std::int64_t ms = 0; ms < static_cast<std::int64_t>(clip_ms); ms += 10) {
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
    std::uint64_t clip_ms = 0;
    ClipAudio audio;
    std::vector<vantle::MuxInput> wavs;  // the same sound, written once
    bool ok = false;

    ~Media() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

bool run_ffmpeg(std::vector<std::string> args) {
    vantle::ChildCommand ff{fs::path(kFfmpeg)};
    ff.args(std::move(args));
    auto made = ff.output();
    return made.ok() && made->status.success();
}

// The media of one clip length, made once.
const Media& media(std::uint64_t seconds) {
    static std::map<std::uint64_t, std::unique_ptr<Media>> made;
    if (auto it = made.find(seconds); it != made.end()) return *it->second;
    auto x = std::make_unique<Media>();
    Media& m = *x;
    made.emplace(seconds, std::move(x));
    char tmpl[] = "/tmp/vm-XXXXXX";
    m.dir = ::mkdtemp(tmpl);
    m.clip_ms = seconds * 1000;
    // The work folders of the mux live under this root.
    ::setenv("VANTLE_SANDBOX", (m.dir / "root").c_str(), 1);
    m.video = m.dir / "video.mp4";
    const bool session = seconds > 60;
    const std::string rate = session ? "60" : "30";
    const fs::path piece = session ? m.dir / "piece.mp4" : m.video;
    if (!run_ffmpeg({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=1280x720:rate=" + rate, "-t", session ? "10" : std::to_string(seconds), "-c:v",
                     "libx264", "-preset", "veryfast", "-b:v", "8M", "-g", "60", "-bf", "0", "-pix_fmt", "yuv420p",
                     "-an", piece.string()}))
        return m;
    if (session && !run_ffmpeg({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-stream_loop",
                                std::to_string(seconds / 10 - 1), "-i", piece.string(), "-c", "copy",
                                m.video.string()}))
        return m;
    m.audio.game = tone(440, 48000, 2, m.clip_ms);
    m.audio.desktop = tone(1000, 48000, 2, m.clip_ms);
    m.audio.microphone = tone(2500, 44100, 1, m.clip_ms);
    const std::pair<const ClipAudioSource*, const char*> sources[] = {
        {&*m.audio.game, "Game"}, {&*m.audio.desktop, "Desktop"}, {&*m.audio.microphone, "Microphone"}};
    for (const auto& [src, title] : sources) {
        const fs::path wav = m.dir / (std::string(title) + ".wav");
        auto w = vantle::write_wav_track(src->chunks, src->rate, src->channels, m.clip_ms, m.clip_ms, wav);
        if (!w.ok() || !*w) return m;
        m.wavs.push_back(vantle::MuxInput{wav, title, **w});
    }
    m.ok = true;
    return m;
}

std::map<std::uint64_t, double> g_by_hand_seconds;  // mean of one run by hand, per length

void BM_MuxByHand(benchmark::State& state) {
    const auto seconds = static_cast<std::uint64_t>(state.range(0));
    const Media& m = media(seconds);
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
    if (state.iterations() > 0) g_by_hand_seconds[seconds] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MuxByHand)->Arg(30)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ClipAudioMux(benchmark::State& state) {
    const auto seconds = static_cast<std::uint64_t>(state.range(0));
    const Media& m = media(seconds);
    if (!m.ok) {
        state.SkipWithError("no test media (is the FFmpeg program installed?)");
        return;
    }
    const fs::path out = m.dir / "clip.mp4";
    double total = 0, wav = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = vantle::clip_audio_mux(kFfmpeg, m.video, m.audio, m.clip_ms, m.clip_ms, "bench", out,
                                        std::string("Bench Game"), false);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!r.ok() || !*r) {
            state.SkipWithError(r.ok() ? "no sound was added" : r.error().c_str());
            return;
        }
        state.PauseTiming();
        fs::remove(out);
        // The WAV cut of the three sources alone, as the step makes it.
        const auto w0 = std::chrono::steady_clock::now();
        for (const ClipAudioSource* src : {&*m.audio.game, &*m.audio.desktop, &*m.audio.microphone}) {
            const fs::path p = m.dir / "cut.wav";
            (void)vantle::write_wav_track(src->chunks, src->rate, src->channels, m.clip_ms, m.clip_ms, p);
            fs::remove(p);
        }
        wav += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        state.ResumeTiming();
    }
    const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    const double mean = total / n;
    state.counters["wav_ms"] = 1000 * wav / n;
    state.counters["program_ms"] = 1000 * (mean - wav / n);
    if (const auto it = g_by_hand_seconds.find(seconds); it != g_by_hand_seconds.end() && it->second > 0) {
        state.counters["by_hand_ms"] = 1000 * it->second;
        state.counters["ratio"] = mean / it->second;
        state.counters["overhead_pct"] = 100.0 * (mean - it->second) / it->second;
    }
}
BENCHMARK(BM_ClipAudioMux)->Arg(30)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The daemon's step and the run by hand in turn within each iteration (their order
// alternating), so `ratio` (daemon / by hand) compares the two on the same busy machine
// at the same moments: `by_hand_ms`, `daemon_ms`.
void BM_MuxBesideByHand(benchmark::State& state) {
    const auto seconds = static_cast<std::uint64_t>(state.range(0));
    const Media& m = media(seconds);
    if (!m.ok) {
        state.SkipWithError("no test media (is the FFmpeg program installed?)");
        return;
    }
    const fs::path by_hand_out = m.dir / "by-hand.mp4", out = m.dir / "clip.mp4";
    std::vector<std::string> args = {kFfmpeg};
    for (auto& a : vantle::mux_arguments(m.video, m.wavs, std::nullopt, std::string("Bench Game"), by_hand_out))
        args.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    double by_hand = 0, daemon = 0;
    bool daemon_first = false;
    const auto run_by_hand = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid = 0;
        int status = 0;
        const bool ok = ::posix_spawn(&pid, kFfmpeg, nullptr, nullptr, argv.data(), environ) == 0 &&
                        ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        by_hand += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fs::remove(by_hand_out);
        return ok;
    };
    const auto run_daemon = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = vantle::clip_audio_mux(kFfmpeg, m.video, m.audio, m.clip_ms, m.clip_ms, "bench", out,
                                        std::string("Bench Game"), false);
        daemon += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        fs::remove(out);
        return r.ok() && *r;
    };
    for (auto _ : state) {
        const bool ok = daemon_first ? run_daemon() && run_by_hand() : run_by_hand() && run_daemon();
        if (!ok) {
            state.SkipWithError("a mux failed");
            return;
        }
        daemon_first = !daemon_first;
    }
    const double n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["by_hand_ms"] = 1000 * by_hand / n;
    state.counters["daemon_ms"] = 1000 * daemon / n;
    if (by_hand > 0) state.counters["ratio"] = daemon / by_hand;
}
BENCHMARK(BM_MuxBesideByHand)->Arg(30)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
