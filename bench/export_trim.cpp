// `export_trimmed_clip` through the real daemon beside the very ffmpeg command lines it
// runs, started by hand in the same run (the two take turns at going first):
// - a 30 s 1080p clip exported from 2 s to 28 s at speed 1.5 with one cut (a re-encode);
// - a plain trim of its first 20 s (a stream copy).
// The command lines are taken once, outside the timing, from a copy of the daemon whose
// encoder program (`binaries/vantle-encoder` beside it) writes its arguments down and
// then runs /usr/bin/ffmpeg; the timed daemon finds /usr/bin/ffmpeg itself. The copy
// writes to the same file the daemon's export wrote (removed in between).
// Each row's time is the daemon's, from the request to its reply; "peer_ms" is the
// hand-run lines' mean and "ratio" the two.
//
// The daemon runs in sandbox mode on a private root and is started once per benchmark,
// outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "core/child_job.h"

namespace {

namespace fs = std::filesystem;
using vantle::ChildCommand;
using vantle::ChildStdio;
using Clock = std::chrono::steady_clock;
using vantle::bench::BenchDaemon;
using vantle::bench::json_text;
using vantle::bench::run_program;
using vantle::bench::seconds_since;

const fs::path kFfmpeg("/usr/bin/ffmpeg");

// The bench root, with the recording daemon's copy and its log of command lines beside it.
struct ExportBenchRoot : vantle::bench::BenchRootFolder {
    fs::path recorder, log;
    ExportBenchRoot() : BenchRootFolder("/tmp/vb-export-"), recorder(dir / "recorder"), log(dir / "lines") {
        fs::create_directories(recorder / "binaries");
        fs::create_directories(log);
    }
};

ExportBenchRoot& export_root() {
    static ExportBenchRoot r;
    return r;
}

// 30 s of 1920x1080 at 30 fps with stereo sound.
bool make_source_clip(const fs::path& out) {
    if (fs::exists(out)) return true;
    return run_program(kFfmpeg, {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                 "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i",
                                 "sine=frequency=440:sample_rate=48000", "-t", "30", "-c:v", "libx264", "-preset",
                                 "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-b:a", "160k",
                                 out.string()});
}

// Removes every file the exports made beside the source ("<title> (trim...)").
void remove_exports(const ExportBenchRoot& r) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(r.clips))
        if (e.path().filename().string().find(" (trim") != std::string::npos) fs::remove(e.path(), ec);
}

using CommandLine = std::vector<std::string>;

// The encoder command lines the daemon runs for `request`, in order, read from a copy
// of the daemon with a recording encoder program.
std::vector<CommandLine> record_command_lines(const ExportBenchRoot& r, const std::string& request) {
    const fs::path daemon = r.recorder / "vantled";
    const fs::path encoder = r.recorder / "binaries" / "vantle-encoder";
    if (!fs::exists(daemon)) {
        fs::copy_file(fs::path(VANTLED_BINARY), daemon);
        std::ofstream(encoder) << "#!/bin/bash\nprintf '%s\\0' \"$@\" > '" << r.log.string()
                               << "'/\"$(date +%s%N)-$$\"\nexec " << kFfmpeg.string() << " \"$@\"\n";
        fs::permissions(encoder, fs::perms::owner_all);
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(r.log)) fs::remove(e.path(), ec);
    {
        BenchDaemon d(daemon, r.root);
        if (!d.ready() || !d.request(request)) return {};
    }
    remove_exports(r);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(r.log)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<CommandLine> lines;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CommandLine args;
        std::size_t at = 0;
        for (std::size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', at)) {
            args.emplace_back(text, at, nul - at);
            at = nul + 1;
        }
        lines.push_back(std::move(args));
    }
    return lines;
}

void run_export_beside_hand_run(benchmark::State& state, const char* label, const std::string& request,
                                bool expect_copy) {
    ExportBenchRoot& r = export_root();
    const fs::path source = r.clips / "Apex.mp4";
    if (!make_source_clip(source)) {
        state.SkipWithError("could not make the 30 s 1080p clip");
        return;
    }
    const std::string req = request + ",\"source_path\":" + json_text(source);
    const std::vector<CommandLine> lines = record_command_lines(r, req);
    if (lines.empty()) {
        state.SkipWithError("the recording daemon's export failed");
        return;
    }
    bool copies = false;
    for (const auto& line : lines)
        for (std::size_t i = 0; i + 1 < line.size(); ++i)
            if ((line[i] == "-c" || line[i] == "-c:v") && line[i + 1] == "copy") copies = true;
    if (copies != expect_copy) {
        state.SkipWithError(expect_copy ? "the trim was not a stream copy" : "the export was a stream copy");
        return;
    }
    // The lines compared against, for the record of the run.
    for (const auto& line : lines) {
        std::string shown = kFfmpeg.string();
        for (const auto& arg : line) shown += (arg.find(' ') == std::string::npos ? " " + arg : " '" + arg + "'");
        std::fprintf(stderr, "%s by hand: %s\n", label, shown.c_str());
    }
    BenchDaemon d(fs::path(VANTLED_BINARY), r.root);
    if (!d.ready()) {
        state.SkipWithError("the daemon did not get ready");
        return;
    }
    // The two take turns at going first, so neither always meets the warmer cache or the
    // quieter moment of a busy machine.
    double ours = 0, peer = 0;
    bool daemon_first = true;
    auto by_hand = [&] {
        const auto t0 = Clock::now();
        for (const auto& line : lines)
            if (!run_program(kFfmpeg, line)) state.SkipWithError("the hand-run ffmpeg failed");
        peer += seconds_since(t0);
        remove_exports(r);
    };
    for (auto _ : state) {
        if (!daemon_first) by_hand();
        const auto t0 = Clock::now();
        if (!d.request(req)) {
            state.SkipWithError("export_trimmed_clip failed");
            break;
        }
        const double t = seconds_since(t0);
        state.SetIterationTime(t);
        ours += t;
        remove_exports(r);
        if (daemon_first) by_hand();
        daemon_first = !daemon_first;
    }
    state.counters["peer_ms"] = peer / static_cast<double>(state.iterations()) * 1000.0;
    state.counters["ratio"] = peer > 0 ? ours / peer : 0.0;
    state.counters["passes"] = static_cast<double>(lines.size());
}

void BM_ExportCutsAndSpeed1080p(benchmark::State& state) {
    run_export_beside_hand_run(
        state, "cuts and speed", R"({"cmd":"export_trimmed_clip","start_seconds":2,"end_seconds":28,"speed":1.5,"cuts":[[10,13]])",
        false);
}

void BM_ExportStreamCopyTrim(benchmark::State& state) {
    run_export_beside_hand_run(state, "stream copy",
                               R"({"cmd":"export_trimmed_clip","start_seconds":0,"end_seconds":20)", true);
}

BENCHMARK(BM_ExportCutsAndSpeed1080p)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);
BENCHMARK(BM_ExportStreamCopyTrim)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
