// The clip's video-only MP4 writer against `cp` of the same bytes (the floor).
//
// Clips of 30 s, 5 min and 60 min at 8 and 50 Mbit/s, 60 frames per second, a keyframe
// every 120 frames. The frames share one block of bytes (the writer never looks inside
// them), so memory stays small however long the clip. `cp` copies a file of exactly the
// clip's sample bytes. A case whose files would not fit three times over on the drive
// of the work folder is skipped.
//
// SpilledWriterAgainstCp writes a clip whose frames were spilled to segment files, as a
// long buffer's are (5 and 60 min at 8 Mbit/s; four times the clip's bytes free).
//
//   bench_mp4_writer --benchmark_filter=Writer   (or Cp, PlainWrite, WriterAgainstCp: both in
//   turn, with the ratio; SpilledWriterAgainstCp)
//   VANTLE_BENCH_DIR=/path  picks the work folder (default: /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "buffer/frames_mp4.h"
#include "buffer/journal.h"
#include "mp4/writer.h"
#include "core/child_job.h"

namespace {

namespace fs = std::filesystem;
using vantle::BufferedFrame;
using vantle::Bytes;

constexpr std::uint32_t kFps = 60;

fs::path work_dir() {
    const char* d = std::getenv("VANTLE_BENCH_DIR");
    return fs::path(d && *d ? d : "/tmp");
}

std::uint64_t free_bytes(const fs::path& p) {
    struct statvfs v;
    if (::statvfs(p.c_str(), &v) != 0) return 0;
    return std::uint64_t(v.f_bavail) * v.f_frsize;
}

// Frames of one clip: keyframes twice the size of the others, together at `mbit`.
std::vector<BufferedFrame> make_frames(std::uint64_t seconds, std::uint64_t mbit, std::uint64_t& total) {
    const std::uint64_t per_second = mbit * 1000 * 1000 / 8;
    const std::uint64_t p_size = per_second / (kFps + 1);  // one keyframe of 2x per 2 s ≈ 61 units a second
    const std::uint64_t i_size = p_size * 2;
    static std::shared_ptr<const Bytes> block;
    if (!block || block->size() < i_size) {
        Bytes b(i_size + 1024);
        std::mt19937 rng(7);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        block = std::make_shared<const Bytes>(std::move(b));
    }
    // Distinct sizes per kind share the block through views of their own length.
    static std::map<std::uint64_t, std::shared_ptr<const Bytes>> sized;
    auto view = [&](std::uint64_t n) {
        auto& s = sized[n];
        if (!s) s = std::make_shared<const Bytes>(block->begin(), block->begin() + static_cast<std::ptrdiff_t>(n));
        return s;
    };
    std::vector<BufferedFrame> frames(seconds * kFps);
    total = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        BufferedFrame& f = frames[i];
        f.keyframe = i % 120 == 0;
        f.data = view(f.keyframe ? i_size : p_size);
        f.duration_ms = i % 3 == 2 ? 16 : 17;
        total += f.data->size();
    }
    return frames;
}

// The frames of the case's clip (arguments: seconds, Mbit/s); none, the case skipped,
// when the work folder's drive has less than `times` their bytes free.
std::vector<BufferedFrame> case_frames(benchmark::State& state, std::uint64_t times, std::uint64_t& total) {
    auto frames = make_frames(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)),
                              total);
    if (free_bytes(work_dir()) >= total * times) return frames;
    state.SkipWithError("not enough free space for this case");
    return {};
}

// The file `cp` copies: the frames' sample bytes, synced.
void write_cp_source(benchmark::State& state, const std::vector<BufferedFrame>& frames, const fs::path& src) {
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (const auto& f : frames) {
        const auto b = f.bytes();
        if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) state.SkipWithError("write");
    }
    ::close(fd);
    ::sync();
}

void BM_Writer(benchmark::State& state) {
    std::uint64_t total = 0;
    const auto frames = case_frames(state, 3, total);
    if (frames.empty()) return;
    const fs::path out = work_dir() / "vantle-bench-writer.mp4";
    const Bytes sps = {0x67, 0x64, 0x00, 0x2A, 0xAC};
    const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
    for (auto _ : state) {
        auto s = vantle::mp4_write_frames(frames, sps, pps, kFps, 1920, 1080, out);
        if (!s.ok()) state.SkipWithError(s.error().message.c_str());
        state.PauseTiming();
        fs::remove(out);
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}

void BM_Cp(benchmark::State& state) {
    std::uint64_t total = 0;
    const auto frames = case_frames(state, 3, total);
    if (frames.empty()) return;
    const fs::path src = work_dir() / "vantle-bench-cp-src.bin";
    const fs::path dst = work_dir() / "vantle-bench-cp-dst.bin";
    write_cp_source(state, frames, src);
    for (auto _ : state) {
        vantle::ChildCommand cp{fs::path("/bin/cp")};
        cp.args({src.string(), dst.string()});
        auto r = cp.output();
        if (!r.ok() || !r->status.success()) state.SkipWithError("cp failed");
        state.PauseTiming();
        fs::remove(dst);
        ::sync();
        state.ResumeTiming();
    }
    fs::remove(src);
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}

// The same number of bytes written from memory with plain 8 MiB writes: the floor of
// any writer that starts from frames in memory (cp reads a file and copies inside the
// kernel instead).
void BM_PlainWrite(benchmark::State& state) {
    const auto seconds = static_cast<std::uint64_t>(state.range(0));
    const auto mbit = static_cast<std::uint64_t>(state.range(1));
    std::uint64_t total = 0;
    (void)make_frames(seconds, mbit, total);
    if (free_bytes(work_dir()) < total * 3) {
        state.SkipWithError("not enough free space for this case");
        return;
    }
    const fs::path out = work_dir() / "vantle-bench-plain.bin";
    const Bytes chunk(8 << 20, 0x5A);
    for (auto _ : state) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        for (std::uint64_t left = total; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) state.SkipWithError("write");
            left -= n;
        }
        ::close(fd);
        state.PauseTiming();
        fs::remove(out);
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total) * state.iterations());
}

// The writer and `cp` in turn within each round (the drive's and the machine's load
// weigh on both alike): their mean times and the writer's ratio to `cp`. `cp` copies a
// file of the frames' sample bytes.
void writer_against_cp(benchmark::State& state, const std::vector<BufferedFrame>& frames, std::uint64_t total,
                       const std::vector<BufferedFrame>& source) {
    const fs::path out = work_dir() / "vantle-bench-writer.mp4";
    const fs::path src = work_dir() / "vantle-bench-cp-src.bin";
    const fs::path dst = work_dir() / "vantle-bench-cp-dst.bin";
    write_cp_source(state, source, src);
    if (fs::file_size(src) != total) state.SkipWithError("the copy's source is not the clip's size");
    const Bytes sps = {0x67, 0x64, 0x00, 0x2A, 0xAC};
    const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
    using Clock = std::chrono::steady_clock;
    auto seconds_since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    // One round of each: its time.
    auto writer_round = [&] {
        const auto t0 = Clock::now();
        auto w = vantle::mp4_write_frames(frames, sps, pps, kFps, 1920, 1080, out);
        const double took = seconds_since(t0);
        if (!w.ok()) state.SkipWithError(w.error().message.c_str());
        fs::remove(out);
        ::sync();
        return took;
    };
    auto cp_round = [&] {
        vantle::ChildCommand cp{fs::path("/bin/cp")};
        cp.args({src.string(), dst.string()});
        const auto t0 = Clock::now();
        auto r = cp.output();
        const double took = seconds_since(t0);
        if (!r.ok() || !r->status.success()) state.SkipWithError("cp failed");
        fs::remove(dst);
        ::sync();
        return took;
    };
    // An untimed round of each first: both sources were read lately, whichever of them
    // was written first.
    (void)writer_round();
    (void)cp_round();
    double writer_s = 0, cp_s = 0;
    for (auto _ : state) {
        const double one_w = writer_round();
        const double one_cp = cp_round();
        writer_s += one_w;
        cp_s += one_cp;
        state.SetIterationTime(one_w + one_cp);
    }
    fs::remove(src);
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["writer_ms"] = 1000 * writer_s / n;
    state.counters["cp_ms"] = 1000 * cp_s / n;
    if (cp_s > 0) state.counters["ratio"] = writer_s / cp_s;
}

// Frames in memory.
void BM_WriterAgainstCp(benchmark::State& state) {
    std::uint64_t total = 0;
    const auto frames = case_frames(state, 3, total);
    if (frames.empty()) return;
    writer_against_cp(state, frames, total, frames);
}

// Frames spilled, as a long buffer's are: their bytes go through the spill API into
// segment files of a clip folder under the work folder (a rotation in front of the
// first keyframe past 16 MiB), all written out before the rounds start.
void BM_SpilledWriterAgainstCp(benchmark::State& state) {
    std::uint64_t total = 0;
    const auto in_memory = case_frames(state, 4, total);
    if (in_memory.empty()) return;
    const fs::path clip_folder = work_dir() / "vantle-bench-spilled";
    fs::create_directories(clip_folder);
    std::vector<BufferedFrame> frames;
    {
        auto journal = vantle::journal_create(clip_folder, nullptr, vantle::JournalStream::None);
        if (!journal.ok()) {
            state.SkipWithError(journal.error().c_str());
            return;
        }
        frames.reserve(in_memory.size());
        for (const auto& f : in_memory) {
            auto place = vantle::journal_spill_frame(**journal, f, std::nullopt, std::nullopt, 0, 0);
            if (!place.ok()) {
                state.SkipWithError(place.error().c_str());
                return;
            }
            BufferedFrame s = f;
            s.data.reset();
            s.spill = *place;
            frames.push_back(std::move(s));
        }
        if (auto st = (*journal)->spill().write_out(); !st.ok()) {
            state.SkipWithError(st.error().c_str());
            return;
        }
        ::sync();
    }
    writer_against_cp(state, frames, total, in_memory);
    frames.clear();  // the last reference to each segment deletes its file
    std::error_code ec;
    fs::remove_all(clip_folder, ec);
}

void cases(benchmark::internal::Benchmark* b) {
    for (std::int64_t mbit : {8, 50})
        for (std::int64_t secs : {30, 300, 3600}) b->Args({secs, mbit});
    b->ArgNames({"seconds", "mbit"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// In turn with `cp`: three rounds.
void against_cp(benchmark::internal::Benchmark* b) {
    b->ArgNames({"seconds", "mbit"})->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
}

BENCHMARK(BM_Writer)->Apply(cases);
BENCHMARK(BM_Cp)->Apply(cases);
BENCHMARK(BM_PlainWrite)->Apply(cases);
BENCHMARK(BM_WriterAgainstCp)->Args({30, 8})->Args({300, 8})->Args({3600, 8})->Apply(against_cp);
BENCHMARK(BM_SpilledWriterAgainstCp)->Args({300, 8})->Args({3600, 8})->Apply(against_cp);

}  // namespace
