// The session journal's two hot paths.
//
// Push: one video frame through `journal_spill_frame` (segment bytes queued, one F
// record buffered) on a clock that moves 16 ms per frame, as at 60 frames a second, so
// the once-a-second flush comes every 63 frames as it does while recording. Frames of
// 64 bytes show the bookkeeping alone; frames of 16 KiB (8 Mbit/s) add the bytes'
// share of the write-outs.
//   - PushFrame: a synchronous journal, whose flushes write on the pushing thread
//     (what the buffers paid before the spill writer).
//   - PushFrameAdopted: a journal adopted by the spill writer, what the buffers pay
//     now: the push only queues and, at a flush point, wakes the writer thread, which
//     writes meanwhile. Every 4096 frames the benchmark waits (untimed) for the writer,
//     since the pushes come far faster than any disk takes them.
// The goal is under 1 µs a frame, with no system call per frame (check with
// `strace -c -f bench_journal --benchmark_filter=Push`: the adopted journal's writes
// are on the "vantled-spill" thread).
//
// Read: `journal_read` of a journal of 432,000 frames (two hours at 60 frames a second)
// against the floor of reading the same file through a 1 MiB buffer with zlib's crc32
// over all of it (what `cat file | crc32` costs, in process).
//
// BM_JournalReadBesideFloor432k times the two in turn and prints their `ratio`.
//
//   bench_journal --benchmark_filter=Push   (or Read, CatCrc)
//   VANTLE_BENCH_DIR=/path  picks the work folder (default: /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "buffer/journal.h"
#include "buffer/spill_writer.h"
#include "core/recording_session.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;

fs::path work_dir() {
    const char* d = std::getenv("VANTLE_BENCH_DIR");
    return fs::path(d && *d ? d : "/tmp");
}

SessionIdentity bench_identity() {
    SessionIdentity id(0xbe);
    id.game = "Bench";
    id.exe = "bench";
    id.fps = 60;
    return id;
}

SpillEnv bench_env(std::shared_ptr<platform::ManualClock> clock) {
    return SpillEnv{std::move(clock), [](const fs::path&) { return std::optional<std::uint64_t>(); }};
}

// Pushes frames into `journal` for the benchmark's loop; `every` > 0 calls `pause`
// (untimed) after that many frames.
template <class Pause>
void push_frames(benchmark::State& state, SessionJournal& journal, platform::ManualClock& clock, std::uint64_t every,
                 Pause pause) {
    const auto frame_bytes = static_cast<std::size_t>(state.range(0));
    const std::optional<Bytes> sps(Bytes{0x67, 0x42, 0xc0, 0x1f}), pps(Bytes{0x68, 0xce, 0x3c, 0x80});
    Bytes block(frame_bytes);
    std::mt19937 rng(1);
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    BufferedFrame frame;
    frame.data = std::make_shared<const Bytes>(std::move(block));
    frame.duration_ms = 16;
    std::int64_t pts = 0;
    std::uint64_t n = 0;
    for (auto _ : state) {
        frame.pts_ms = pts;
        frame.source_ms = pts;
        frame.keyframe = n % 120 == 0;
        auto place = journal_spill_frame(journal, frame, sps, pps, 1920, 1080);
        if (!place.ok()) {
            state.SkipWithError(place.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(place);
        pts += 16;
        ++n;
        clock.advance(std::chrono::milliseconds(16));
        if (every > 0 && n % every == 0) {
            state.PauseTiming();
            pause();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    state.SetBytesProcessed(static_cast<std::int64_t>(n * frame_bytes));
}

fs::path bench_root() { return work_dir() / fmt::format("vantle-bench-journal-{}", ::getpid()); }

void BM_JournalPushFrame(benchmark::State& state) {
    const fs::path root = bench_root();
    auto clock = std::make_shared<platform::ManualClock>();
    const auto id = bench_identity();
    auto created = journal_create(root, &id, JournalStream::Video, bench_env(clock));
    if (!created.ok()) {
        state.SkipWithError(created.error().c_str());
        return;
    }
    auto journal = std::move(created).value();
    push_frames(state, *journal, *clock, 0, [] {});
    journal.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_JournalPushFrame)->Arg(64)->Arg(16 << 10);

void BM_JournalPushFrameAdopted(benchmark::State& state) {
    const fs::path root = bench_root();
    auto clock = std::make_shared<platform::ManualClock>();
    const auto id = bench_identity();
    auto created = spill_writer_create(root, &id, JournalStream::Video, bench_env(clock));
    if (!created.ok()) {
        state.SkipWithError(created.error().c_str());
        return;
    }
    auto journal = std::move(created).value();
    push_frames(state, *journal, *clock, 4096, [] { spill_writer_drain(); });
    spill_writer_release(std::move(journal));
    spill_writer_drain();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_JournalPushFrameAdopted)->Arg(64)->Arg(16 << 10);

constexpr std::size_t kFrames = 432000;

// A journal of H, P and `kFrames` F records, written once and removed at exit.
struct BigJournal {
    fs::path path;
    BigJournal() : path(work_dir() / fmt::format("vantle-bench-{}.journal", ::getpid())) {
        std::string out = "VNTLJRN1";
        auto add = [&](char type, const Bytes& payload) {
            auto r = journal_encode_record(static_cast<std::uint8_t>(type), payload);
            out.append(r->begin(), r->end());
        };
        const std::string h = R"({"v":1,"stream":"video","track":null,"session":"00000000000000be"})";
        add('H', Bytes(h.begin(), h.end()));
        add('P', Bytes{0x80, 7, 0, 0, 0x38, 4, 0, 0, 1, 0, 0x67, 1, 0, 0x68});
        Bytes f(37);
        for (std::size_t i = 0; i < kFrames; ++i) {
            const std::uint64_t pts = i * 16, offset = i * 16384;
            for (int k = 0; k < 8; ++k) f[k] = static_cast<std::uint8_t>(pts >> (8 * k));
            for (int k = 0; k < 8; ++k) f[8 + k] = static_cast<std::uint8_t>(pts >> (8 * k));
            f[16] = 16;
            f[20] = i % 120 == 0;
            f[21] = static_cast<std::uint8_t>(offset >> 24);
            for (int k = 0; k < 8; ++k) f[25 + k] = static_cast<std::uint8_t>((offset & 0xffffff) >> (8 * k));
            f[34] = 0x40;
            add('F', f);
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::abort();
        ::close(fd);
    }
    ~BigJournal() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

const fs::path& big_journal() {
    static const BigJournal journal;
    return journal.path;
}

void BM_JournalRead432k(benchmark::State& state) {
    const fs::path& p = big_journal();
    for (auto _ : state) {
        auto r = journal_read(p);
        if (!r.ok() || r.contents->video->frames.size() != kFrames) {
            state.SkipWithError("the journal did not read back");
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(p)));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_JournalRead432k)->Unit(benchmark::kMillisecond);

void BM_CatCrc432k(benchmark::State& state) {
    const fs::path& p = big_journal();
    std::vector<std::uint8_t> buf(1 << 20);
    for (auto _ : state) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        uLong crc = ::crc32(0L, nullptr, 0);
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
        }
        ::close(fd);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(p)));
}
BENCHMARK(BM_CatCrc432k)->Unit(benchmark::kMillisecond);

// The read and its floor timed in turn within each iteration (their order alternating),
// in this thread's processor time (its system calls included, the time it waited for a
// core left out), so `ratio` compares the two on the same busy machine at the same
// moments: `read_ms`, `floor_ms` (the file through a 1 MiB buffer and zlib's crc32 over
// all of it).
void BM_JournalReadBesideFloor432k(benchmark::State& state) {
    struct Clock {
        static std::chrono::nanoseconds now() {
            timespec ts{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
    };
    const fs::path& p = big_journal();
    std::vector<std::uint8_t> buf(1 << 20);
    std::chrono::nanoseconds in_read{0}, in_floor{0};
    const auto read = [&] {
        const auto t0 = Clock::now();
        auto r = journal_read(p);
        in_read += Clock::now() - t0;
        return r.ok() && r.contents->video->frames.size() == kFrames;
    };
    const auto floor = [&] {
        const auto t0 = Clock::now();
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        uLong crc = ::crc32(0L, nullptr, 0);
        for (;;) {
            const ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            crc = ::crc32(crc, buf.data(), static_cast<uInt>(n));
        }
        ::close(fd);
        benchmark::DoNotOptimize(crc);
        in_floor += Clock::now() - t0;
    };
    bool read_first = true;
    for (auto _ : state) {
        if (!read_first) floor();
        if (!read()) {
            state.SkipWithError("the journal did not read back");
            return;
        }
        if (read_first) floor();
        read_first = !read_first;
    }
    const double n = double(state.iterations()) * 1e6;
    state.counters["read_ms"] = double(in_read.count()) / n;
    state.counters["floor_ms"] = double(in_floor.count()) / n;
    if (in_floor.count() > 0) state.counters["ratio"] = double(in_read.count()) / double(in_floor.count());
}
BENCHMARK(BM_JournalReadBesideFloor432k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
