// The clip editor's heavy commands, each beside the work it cannot beat, timed in the
// same run one after the other:
// - `audio_peaks` of a 2-hour clip beside the same FFmpeg decode into /dev/null;
// - `overwrite_with_trim` of a 2 GB clip beside the export pass alone (the same job run
//   in this process): the original is kept as a link and the replace is a rename, so
//   the clip's size should not show. VANTLE_BENCH_OVERWRITE_MB scales the clip down
//   for a quick run (default 2048);
// - `make_recap` of three moments beside the same FFmpeg command run by hand.
// Each row's time is the daemon's; "peer_ms" is the peer's mean and "ratio" the two.
//
// The daemon runs in sandbox mode on a private root, with /usr/bin/ffmpeg as its
// encoder program; it is started once per benchmark, outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "core/child_job.h"
#include "editing/export_job.h"
#include "editing/recap.h"

namespace {

namespace fs = std::filesystem;
using vantle::ChildCommand;
using vantle::ChildStdio;
using Clock = std::chrono::steady_clock;
using vantle::bench::BenchDaemon;
using vantle::bench::json_text;
using vantle::bench::seconds_since;

const fs::path kFfmpeg("/usr/bin/ffmpeg");

bool run_ffmpeg(const std::vector<std::string>& args) { return vantle::bench::run_program(kFfmpeg, args); }

// The bench root, with a folder for the made media beside it.
struct BenchRoot : vantle::bench::BenchRootFolder {
    fs::path media;
    BenchRoot() : BenchRootFolder("/tmp/vb-editor-"), media(dir / "media") { fs::create_directories(media); }
};

BenchRoot& bench_root() {
    static BenchRoot r;
    return r;
}

// A clip made of `loops` copies of a `seconds`-long piece (stream copy), so that long or
// large clips cost one short encode.
bool make_looped_clip(const fs::path& out, int seconds, int loops, const std::string& size, int fps,
                      const std::vector<std::string>& video_opts) {
    const fs::path piece = out.parent_path() / ("piece-" + out.filename().string());
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=" + size + ":rate=" + std::to_string(fps), "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds),
                                     "-c:v", "libx264", "-pix_fmt", "yuv420p"};
    args.insert(args.end(), video_opts.begin(), video_opts.end());
    args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "160k", piece.string()});
    if (!run_ffmpeg(args)) return false;
    const bool ok = run_ffmpeg({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-stream_loop",
                                std::to_string(loops - 1), "-i", piece.string(), "-map", "0", "-c", "copy",
                                out.string()});
    fs::remove(piece);
    return ok;
}

// The row's time is the daemon's mean (manual time); the peer's mean and the ratio of
// the two totals go beside it.
void report(benchmark::State& state, double ours_total, double peer_total) {
    state.counters["peer_ms"] = peer_total / static_cast<double>(state.iterations()) * 1000.0;
    state.counters["ratio"] = peer_total > 0 ? ours_total / peer_total : 0.0;
}

// ---- audio_peaks ------------------------------------------------------------------

void BM_AudioPeaksTwoHours(benchmark::State& state) {
    BenchRoot& r = bench_root();
    const fs::path clip = r.clips / "Long.mp4";
    if (!fs::exists(clip) && !make_looped_clip(clip, 600, 12, "320x180", 10, {"-preset", "ultrafast"})) {
        state.SkipWithError("could not make the 2-hour clip");
        return;
    }
    BenchDaemon d(fs::path(VANTLED_BINARY), r.root);
    if (!d.ready()) {
        state.SkipWithError("the daemon did not get ready");
        return;
    }
    const std::string req = "{\"cmd\":\"audio_peaks\",\"buckets\":2000,\"path\":" + json_text(clip);
    double ours = 0, peer = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!d.request(req)) state.SkipWithError("audio_peaks failed");
        const double t = seconds_since(t0);
        state.SetIterationTime(t);
        ours += t;
        t0 = Clock::now();
        if (!run_ffmpeg({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.string(), "-map",
                         "0:a:0", "-vn", "-ac", "1", "-ar", "2000", "-f", "s16le", "/dev/null"}))
            state.SkipWithError("ffmpeg failed");
        peer += seconds_since(t0);
    }
    report(state, ours, peer);
}

// ---- overwrite_with_trim ------------------------------------------------------------

std::uint64_t overwrite_megabytes() {
    if (const char* v = std::getenv("VANTLE_BENCH_OVERWRITE_MB")) {
        const long n = std::strtol(v, nullptr, 10);
        if (n > 0) return static_cast<std::uint64_t>(n);
    }
    return 2048;
}

void BM_OverwriteWithTrim(benchmark::State& state) {
    BenchRoot& r = bench_root();
    // 20 s pieces at a constant 40 Mbit/s (100 MB each), looped to the size asked for.
    const fs::path master = r.media / "Big.mp4";
    const int loops = static_cast<int>(std::max<std::uint64_t>(1, (overwrite_megabytes() + 99) / 100));
    if (!fs::exists(master) &&
        !make_looped_clip(master, 20, loops, "1280x720", 30,
                          {"-preset", "ultrafast", "-b:v", "40M", "-minrate", "40M", "-maxrate", "40M", "-bufsize",
                           "40M", "-x264-params", "nal-hrd=cbr:force-cfr=1"})) {
        state.SkipWithError("could not make the large clip");
        return;
    }
    const auto master_size = fs::file_size(master);
    const double middle = 10.0 * loops;
    BenchDaemon d(fs::path(VANTLED_BINARY), r.root);
    if (!d.ready()) {
        state.SkipWithError("the daemon did not get ready");
        return;
    }
    const fs::path clip = r.clips / "Big.mp4";
    const std::string req = "{\"cmd\":\"overwrite_with_trim\",\"start_seconds\":" + std::to_string(middle) +
                            ",\"end_seconds\":" + std::to_string(middle + 5) + ",\"source_path\":" + json_text(clip);
    double ours = 0, peer = 0;
    for (auto _ : state) {
        // A fresh name for the master's bytes: the trim replaces the name, never the bytes.
        std::error_code ec;
        fs::remove_all(r.clips / ".vantle-recycle", ec);
        fs::remove(clip, ec);
        fs::create_hard_link(master, clip);
        auto t0 = Clock::now();
        if (!d.request(req)) state.SkipWithError("overwrite_with_trim failed");
        const double t = seconds_since(t0);
        state.SetIterationTime(t);
        ours += t;

        vantle::editing::ExportJob job;
        job.encoder = kFfmpeg.string();
        job.source = master.string();
        job.start = middle;
        job.length = 5;
        job.output = (r.media / "export.mp4").string();
        t0 = Clock::now();
        if (!vantle::editing::run_export_job(job).ok()) state.SkipWithError("the export failed");
        peer += seconds_since(t0);
        fs::remove(job.output, ec);
    }
    if (fs::file_size(master) != master_size) state.SkipWithError("the trim wrote into the original's bytes");
    report(state, ours, peer);
    state.counters["clip_mb"] = static_cast<double>(master_size) / 1e6;
}

// ---- make_recap ---------------------------------------------------------------------

void BM_MakeRecap(benchmark::State& state) {
    BenchRoot& r = bench_root();
    std::vector<vantle::editing::RecapMoment> moments;
    for (const char* name : {"One.mp4", "Two.mp4", "Three.mp4"}) {
        const fs::path p = r.clips / name;
        if (!fs::exists(p) && !make_looped_clip(p, 5, 1, "1280x720", 30, {"-preset", "veryfast"})) {
            state.SkipWithError("could not make the moments");
            return;
        }
        moments.push_back({p.string(), 5.0, true});
    }
    BenchDaemon d(fs::path(VANTLED_BINARY), r.root);
    if (!d.ready()) {
        state.SkipWithError("the daemon did not get ready");
        return;
    }
    std::string req = "{\"cmd\":\"make_recap\",\"paths\":[";
    for (std::size_t i = 0; i < moments.size(); ++i) {
        if (i > 0) req += ',';
        req += json_text(moments[i].path);
    }
    req += "]";
    const fs::path by_hand = r.media / "recap.mp4";
    const std::vector<std::string> args = vantle::editing::recap_encoder_args(
        moments, vantle::editing::recap_filter_graph(moments, false), by_hand);
    double ours = 0, peer = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        if (!d.request(req)) state.SkipWithError("make_recap failed");
        const double t = seconds_since(t0);
        state.SetIterationTime(t);
        ours += t;
        t0 = Clock::now();
        if (!run_ffmpeg(args)) state.SkipWithError("ffmpeg failed");
        peer += seconds_since(t0);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(r.clips))
            if (e.path().filename().string().rfind("Stream recap", 0) == 0) fs::remove(e.path(), ec);
        fs::remove(by_hand, ec);
    }
    report(state, ours, peer);
}

BENCHMARK(BM_AudioPeaksTwoHours)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_OverwriteWithTrim)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_MakeRecap)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
