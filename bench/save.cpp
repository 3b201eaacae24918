// The whole save, from the `save` request to `clip-saved`, against the FFmpeg program
// cutting the same stream by hand (`-ss … -c copy`, index in front, the same metadata).
//
// The daemon runs in test-recorder mode with its capture stand-in fed a 60 s stream of
// 1280x720 at 30 fps (a keyframe every 60 frames); each iteration starts a fresh daemon
// (outside the timing), since a manual save takes the replay it cut. SaveAgainstCopyCut
// runs the two in turn and prints the ratio.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/child_job.h"

namespace {

namespace fs = std::filesystem;
using vantle::ChildCommand;
using vantle::ChildStdio;

struct Media {
    fs::path dir;
    fs::path stream;
    ~Media() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

const Media& media() {
    static const Media m = [] {
        Media x;
        char tmpl[] = "/tmp/vb-XXXXXX";
        x.dir = ::mkdtemp(tmpl);
        x.stream = x.dir / "feed.h264";
        ChildCommand ff{fs::path("/usr/bin/ffmpeg")};
        ff.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=1280x720:rate=30", "-t", "60", "-c:v", "libx264", "-preset", "veryfast", "-b:v",
                 "8M", "-profile:v", "high", "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-bf", "0",
                 "-pix_fmt", "yuv420p", "-f", "h264", x.stream.string()});
        (void)ff.output();
        return x;
    }();
    return m;
}

// Reads lines from the daemon until one contains `needle` (false at the end of output).
bool read_until(int fd, std::string& buf, const std::string& needle) {
    while (true) {
        if (buf.find(needle) != std::string::npos) return true;
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

// One save through a fresh daemon: its time from the request to `clip-saved`, or an
// error. The daemon's start and end are left out.
vantle::Result<double> timed_save(const Media& m, const fs::path& root) {
    fs::create_directories(root);
    ChildCommand cmd{fs::path(VANTLED_BINARY)};
    cmd.env("VANTLE_SANDBOX", root.string())
        .env("VANTLE_SANDBOX_FEED", m.stream.string())
        .env("VANTLE_SANDBOX_FEED_GAME", "Bench Game")
        .env("VANTLE_SANDBOX_FEED_SIZE", "1280x720")
        .set_stdin(ChildStdio::piped())
        .set_stdout(ChildStdio::piped())
        .set_stderr(ChildStdio::null());
    auto child = cmd.spawn();
    if (!child.ok()) return vantle::Err(child.error());
    std::string out;
    if (!read_until(child->stdout_pipe().get(), out, "\"daemon-ready\"")) return vantle::Err("the daemon did not get ready");
    out.clear();
    const std::string line = "{\"id\":1,\"cmd\":\"save\",\"seconds\":30}\n";
    const auto t0 = std::chrono::steady_clock::now();
    (void)!::write(child->stdin_pipe().get(), line.data(), line.size());
    const bool saved = read_until(child->stdout_pipe().get(), out, "\"clip-saved\"");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    child->stdin_pipe().reset();
    (void)child->wait();
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!saved) return vantle::Err("no clip-saved");
    return seconds;
}

// The same 30 s cut by hand: the FFmpeg program copying the stream's last 30 s.
vantle::Result<double> timed_copy_cut(const Media& m) {
    const fs::path out = m.dir / "cut.mp4";
    ChildCommand ff{fs::path("/usr/bin/ffmpeg")};
    ff.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "h264", "-r", "30", "-i",
             m.stream.string(), "-ss", "30", "-c", "copy", "-map", "0", "-metadata",
             "description=vantle_game:Bench Game", "-movflags", "+faststart", out.string()});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ff.output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::error_code ec;
    fs::remove(out, ec);
    if (!r.ok() || !r->status.success()) return vantle::Err("ffmpeg failed");
    return seconds;
}

void BM_SaveCommand(benchmark::State& state) {
    const Media& m = media();
    int round = 0;
    for (auto _ : state) {
        auto s = timed_save(m, m.dir / fmt::format("r{}", round++));
        if (!s.ok()) {
            state.SkipWithError(s.error().c_str());
            break;
        }
        state.SetIterationTime(*s);
    }
}

void BM_FfmpegCopyCut(benchmark::State& state) {
    const Media& m = media();
    for (auto _ : state) {
        auto s = timed_copy_cut(m);
        if (!s.ok()) {
            state.SkipWithError(s.error().c_str());
            break;
        }
        state.SetIterationTime(*s);
    }
}

// The save and the cut by hand in turn, so that the machine's load weighs on both
// alike: their mean times and the save's ratio to the cut.
void BM_SaveAgainstCopyCut(benchmark::State& state) {
    const Media& m = media();
    int round = 0;
    double save_s = 0, cut_s = 0;
    for (auto _ : state) {
        auto s = timed_save(m, m.dir / fmt::format("a{}", round++));
        auto c = timed_copy_cut(m);
        if (!s.ok() || !c.ok()) {
            state.SkipWithError(!s.ok() ? s.error().c_str() : c.error().c_str());
            break;
        }
        save_s += *s;
        cut_s += *c;
        state.SetIterationTime(*s + *c);
    }
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["save_ms"] = 1000 * save_s / n;
    state.counters["by_hand_ms"] = 1000 * cut_s / n;
    if (cut_s > 0) state.counters["ratio"] = save_s / cut_s;
}

BENCHMARK(BM_SaveCommand)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_FfmpegCopyCut)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_SaveAgainstCopyCut)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
