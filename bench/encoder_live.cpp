// The live encoding path (BGRA to NV12, the pipe into the encoder program, the reader
// thread's access-unit cutting) against the same encoder program command reading the
// same NV12 pictures from a file into the null muxer: the daemon's overhead. The NV12
// form feeds pictures already converted, as the capture hands them over when they need
// no shaping. LiveAgainstProgram runs the three in turn and prints the ratios, on the
// clock and in processor time.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/child_job.h"
#include "encoder/convert.h"
#include "encoder/ffmpeg.h"
#include "platform/sim/patterns.h"

namespace {

namespace fs = std::filesystem;
using vantle::FfmpegCodec;

constexpr std::uint32_t kW = 1920, kH = 1080, kFps = 60, kKbps = 8000;
constexpr int kFrames = 240;
constexpr int kDistinct = 16;
const char* const kProgram = "/usr/bin/ffmpeg";

struct Fixture {
    std::vector<std::vector<std::uint8_t>> bgra;
    fs::path raw;
    Fixture() {
        ::signal(SIGPIPE, SIG_IGN);
        vantle::platform::sim::Pattern p;
        for (int i = 0; i < kDistinct; ++i) {
            bgra.emplace_back(std::size_t(kW) * kH * 4);
            vantle::platform::sim::render_frame(p, i, kW, kH, kW * 4, false, bgra.back().data());
        }
        raw = fs::temp_directory_path() / "vantle-bench-live.nv12";
        std::ofstream out(raw, std::ios::binary);
        std::vector<std::uint8_t> nv12(std::size_t(kW) * kH * 3 / 2);
        for (int i = 0; i < kFrames; ++i) {
            (void)vantle::bgra_to_nv12(bgra[i % kDistinct], kW, kH, nv12);
            out.write(reinterpret_cast<const char*>(nv12.data()), std::streamsize(nv12.size()));
        }
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove(raw, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// kFrames pictures through a fresh encoder; `encode` hands picture i to it. False (the
// benchmark marked failed) when a picture was refused or lost.
template <class Encode>
bool encode_all(benchmark::State& st, Encode encode) {
    auto enc = vantle::spawn_ffmpeg_encoder(kProgram, FfmpegCodec::Libx264, kFps, kW, kH, kKbps);
    if (!enc.ok()) {
        st.SkipWithError(enc.error().c_str());
        return false;
    }
    std::size_t out = 0;
    for (int i = 0; i < kFrames; ++i) {
        auto r = encode(**enc, i);
        if (!r.ok()) {
            st.SkipWithError(r.error().c_str());
            return false;
        }
        out += r->has_value();
    }
    out += (*enc)->flush().size();
    if (out != std::size_t(kFrames)) {
        st.SkipWithError("frames lost");
        return false;
    }
    return true;
}

template <class Encode>
void run_live(benchmark::State& st, Encode encode) {
    for (auto _ : st)
        if (!encode_all(st, encode)) return;
    st.counters["fps"] = benchmark::Counter(double(st.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

void BM_LivePath(benchmark::State& st) {
    auto& f = fixture();
    run_live(st, [&](vantle::FfmpegEncoder& enc, int i) { return enc.encode(f.bgra[i % kDistinct], i * 16); });
}

// The daemon's way for pictures that need no shaping: the capture side converts each
// picture into NV12 (outside the encoder's thread, so not timed here), and the
// encoder writes it to the pipe as it is.
void BM_LivePathNv12(benchmark::State& st) {
    auto& f = fixture();
    std::vector<std::vector<std::uint8_t>> nv12(kDistinct, std::vector<std::uint8_t>(std::size_t(kW) * kH * 3 / 2));
    for (int i = 0; i < kDistinct; ++i) (void)vantle::bgra_to_nv12(f.bgra[i], kW, kH, nv12[i]);
    run_live(st, [&](vantle::FfmpegEncoder& enc, int i) { return enc.encode_nv12(nv12[i % kDistinct], i * 16); });
}

// The encoder program's command reading the pictures from the file into the null
// muxer: the peer the live path is measured against.
std::vector<std::string> program_from_file_args() {
    auto args = *vantle::ffmpeg_encoder_args(FfmpegCodec::Libx264, kFps, kW, kH, kKbps);
    for (auto& a : args)
        if (a == "pipe:0") a = "file:" + fixture().raw.string();
    args.resize(args.size() - 5);
    args.insert(args.end(), {"-f", "null", "-"});
    return args;
}

vantle::Status run_program_from_file(const std::vector<std::string>& args) {
    vantle::ChildCommand cmd(kProgram);
    cmd.args(args);
    vantle::clean_child_env(cmd);
    auto r = cmd.output();
    if (!r.ok()) return vantle::Err(r.error());
    if (!r->status.success()) return vantle::Err(r->err);
    return vantle::Ok();
}

void BM_ProgramFromFile(benchmark::State& st) {
    const auto args = program_from_file_args();
    for (auto _ : st) {
        if (auto r = run_program_from_file(args); !r.ok()) {
            st.SkipWithError(r.error().c_str());
            return;
        }
    }
    st.counters["fps"] = benchmark::Counter(double(st.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

// Processor time so far of this process (every thread) and of its children that were
// waited for, in seconds: the encoder program's own work counts on both sides.
double cpu_seconds() {
    const auto of = [](int who) {
        rusage ru{};
        ::getrusage(who, &ru);
        return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    };
    return of(RUSAGE_SELF) + of(RUSAGE_CHILDREN);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The three in turn within each round (their order turning round by round), so that a
// machine whose load moves during the run weighs on all of them alike. Prints each
// one's median time per round on the clock and in processor time (this process and
// the encoder program together), and the medians of the rounds' ratios of the live
// paths to the program reading the file: `cpu_ratio` is the one a loaded machine moves
// least.
void BM_LiveAgainstProgram(benchmark::State& st) {
    auto& f = fixture();
    const auto args = program_from_file_args();
    std::vector<std::vector<std::uint8_t>> nv12(kDistinct, std::vector<std::uint8_t>(std::size_t(kW) * kH * 3 / 2));
    for (int i = 0; i < kDistinct; ++i) (void)vantle::bgra_to_nv12(f.bgra[i], kW, kH, nv12[i]);
    using Clock = std::chrono::steady_clock;
    struct Leg {
        std::vector<double> wall, cpu;
    };
    Leg file, live, live_nv12;
    // Runs one leg, adding its times; false when it failed (the benchmark is marked).
    const auto timed = [&](Leg& leg, auto&& run) {
        const auto t0 = Clock::now();
        const double c0 = cpu_seconds();
        if (!run()) return false;
        leg.cpu.push_back(cpu_seconds() - c0);
        leg.wall.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        return true;
    };
    const auto run_file = [&] {
        if (auto r = run_program_from_file(args); !r.ok()) {
            st.SkipWithError(r.error().c_str());
            return false;
        }
        return true;
    };
    const auto run_live = [&] {
        return encode_all(st, [&](vantle::FfmpegEncoder& enc, int i) { return enc.encode(f.bgra[i % kDistinct], i * 16); });
    };
    const auto run_nv12 = [&] {
        return encode_all(st, [&](vantle::FfmpegEncoder& enc, int i) { return enc.encode_nv12(nv12[i % kDistinct], i * 16); });
    };
    int round = 0;
    for (auto _ : st) {
        bool ok = true;
        switch (round++ % 3) {
            case 0: ok = timed(file, run_file) && timed(live, run_live) && timed(live_nv12, run_nv12); break;
            case 1: ok = timed(live, run_live) && timed(live_nv12, run_nv12) && timed(file, run_file); break;
            default: ok = timed(live_nv12, run_nv12) && timed(file, run_file) && timed(live, run_live); break;
        }
        if (!ok) return;
    }
    std::vector<double> ratio, ratio_nv12, cpu_ratio, cpu_ratio_nv12;
    for (std::size_t i = 0; i < file.wall.size(); ++i) {
        ratio.push_back(live.wall[i] / file.wall[i]);
        ratio_nv12.push_back(live_nv12.wall[i] / file.wall[i]);
        cpu_ratio.push_back(live.cpu[i] / file.cpu[i]);
        cpu_ratio_nv12.push_back(live_nv12.cpu[i] / file.cpu[i]);
    }
    st.counters["from_file_ms"] = 1000 * median(file.wall);
    st.counters["live_ms"] = 1000 * median(live.wall);
    st.counters["live_nv12_ms"] = 1000 * median(live_nv12.wall);
    st.counters["from_file_cpu_ms"] = 1000 * median(file.cpu);
    st.counters["live_cpu_ms"] = 1000 * median(live.cpu);
    st.counters["live_nv12_cpu_ms"] = 1000 * median(live_nv12.cpu);
    st.counters["ratio"] = median(ratio);
    st.counters["ratio_nv12"] = median(ratio_nv12);
    st.counters["cpu_ratio"] = median(cpu_ratio);
    st.counters["cpu_ratio_nv12"] = median(cpu_ratio_nv12);
}

BENCHMARK(BM_ProgramFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LivePath)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LivePathNv12)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LiveAgainstProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace
