// The whole save, from the `save` request to `clip-saved`, against the FFmpeg program
// cutting the same stream by hand (`-ss … -c copy`, index in front, the same metadata).
//
// The daemon runs in test-recorder mode with its capture stand-in fed a 60 s stream of
// 1280x720 at 30 fps (a keyframe every 60 frames); each iteration starts a fresh daemon
// (outside the timing), since a manual save takes the replay it cut.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

void BM_SaveCommand(benchmark::State& state) {
    const Media& m = media();
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = m.dir / ("r" + std::to_string(round++));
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
        if (!child.ok()) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        std::string out;
        if (!read_until(child->stdout_pipe().get(), out, "\"daemon-ready\"")) {
            state.SkipWithError("the daemon did not get ready");
            return;
        }
        out.clear();
        const std::string line = "{\"id\":1,\"cmd\":\"save\",\"seconds\":30}\n";
        state.ResumeTiming();
        (void)!::write(child->stdin_pipe().get(), line.data(), line.size());
        const bool saved = read_until(child->stdout_pipe().get(), out, "\"clip-saved\"");
        state.PauseTiming();
        if (!saved) state.SkipWithError("no clip-saved");
        child->stdin_pipe().reset();
        (void)child->wait();
        fs::remove_all(root);
        state.ResumeTiming();
    }
}

void BM_FfmpegCopyCut(benchmark::State& state) {
    const Media& m = media();
    const fs::path out = m.dir / "cut.mp4";
    for (auto _ : state) {
        ChildCommand ff{fs::path("/usr/bin/ffmpeg")};
        ff.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "h264", "-r", "30", "-i",
                 m.stream.string(), "-ss", "30", "-c", "copy", "-map", "0", "-metadata",
                 "description=vantle_game:Bench Game", "-movflags", "+faststart", out.string()});
        auto r = ff.output();
        if (!r.ok() || !r->status.success()) state.SkipWithError("ffmpeg failed");
        state.PauseTiming();
        fs::remove(out);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_SaveCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(BM_FfmpegCopyCut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
