// Push latency of a spilled session recording while another program hammers the drive.
//
// Four streams run for the given number of seconds, each on its own thread and each
// push under its own mutex, as the buffers do (the video under the daemon-state lock,
// each sound track under its track lock), with the buffer's trim of frames older than
// 10 s under the same lock:
// - video: 100 Mbit/s at 60 fps through `journal_spill_frame` (frames of ~198 KB, a
//   keyframe of ~794 KB every 60 frames: 208 KB a frame on average);
// - sound: game, desktop and microphone, 10 ms chunks of 48 kHz stereo through
//   `journal_spill_chunk`;
// - a disk writer on the same drive: 8 MiB writes, each followed by fsync.
// The counters are each stream kind's push latency (lock wait included) in µs: p50,
// p99, p99.9 and max, the pushes that took longer than a frame (16.7 ms), and the disk
// writer's rate. No goal is asserted; a push of more than a frame time stalls capture.
//
// Mode 0: synchronous journals (the appending thread writes). Mode 1: journals adopted
// by the spill writer (spill_writer.h), as the buffers run them.
//
//   bench_spill                          (or --benchmark_filter=Spill/1)
//   VANTLE_BENCH_DIR=/path  picks the drive (default: /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "buffer/journal.h"
#include "buffer/spill_writer.h"
#include "core/recording_session.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;
using Clock = std::chrono::steady_clock;

constexpr double kFrameTimeUs = 1e6 / 60;
constexpr std::size_t kPFrameBytes = 198413;
constexpr std::size_t kKeyframeBytes = 4 * kPFrameBytes;
constexpr std::size_t kChunkSamples = 480 * 2;
constexpr std::size_t kHammerBlock = std::size_t(8) << 20;
constexpr std::uint64_t kHammerWrap = std::uint64_t(512) << 20;

fs::path work_dir() {
    const char* d = std::getenv("VANTLE_BENCH_DIR");
    return fs::path(d && *d ? d : "/tmp");
}

SharedBytes random_bytes(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    std::mt19937 rng(seed);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return std::make_shared<const Bytes>(std::move(b));
}

// One stream: its buffer lock, its journal, the places it holds and its latencies.
struct Stream {
    std::mutex mu;
    std::shared_ptr<SessionJournal> journal;
    std::deque<SpillRef> held;
    std::vector<double> latency_us;
    bool failed = false;
};

Result<std::shared_ptr<SessionJournal>> open_journal(const fs::path& clip, const SessionIdentity& id,
                                                     JournalStream stream, bool adopted) {
    VANTLE_ASSIGN_OR_RETURN(auto j, journal_create(clip, &id, stream));
    if (adopted) return spill_writer_adopt(std::move(j));
    return std::shared_ptr<SessionJournal>(std::move(j));
}

// Pushes at `period` until `end`, measuring each push from before taking the lock.
template <class Push>
void paced(Stream& s, std::chrono::nanoseconds period, Clock::time_point end, std::size_t hold, Push push) {
    const auto start = Clock::now();
    for (std::uint64_t i = 0;; ++i) {
        const auto due = start + period * i;
        if (due >= end) return;
        std::this_thread::sleep_until(due);
        const auto t0 = Clock::now();
        {
            std::lock_guard lk(s.mu);
            auto r = push(i);
            if (!r.ok()) {
                s.failed = true;
                return;
            }
            s.held.push_back(std::move(r).value());
            while (s.held.size() > hold) s.held.pop_front();
        }
        s.latency_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
}

void report(benchmark::State& state, const std::string& name, std::vector<double> v) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))]; };
    state.counters[name + "_p50_us"] = at(0.5);
    state.counters[name + "_p99_us"] = at(0.99);
    state.counters[name + "_p99.9_us"] = at(0.999);
    state.counters[name + "_max_us"] = v.back();
    state.counters[name + "_over_frame"] =
        static_cast<double>(v.end() - std::upper_bound(v.begin(), v.end(), kFrameTimeUs));
}

void BM_Spill(benchmark::State& state) {
    const bool adopted = state.range(0) == 1;
    const auto seconds = std::chrono::seconds(state.range(1));
    const fs::path root = work_dir() / fmt::format("vantle-bench-spill-{}", ::getpid());
    SessionIdentity id(0x5b111);
    id.game = "Bench";
    id.exe = "bench";
    id.fps = 60;
    const SharedBytes key = random_bytes(kKeyframeBytes, 1);
    std::vector<SharedBytes> others;
    for (std::uint32_t k = 0; k < 4; ++k) others.push_back(random_bytes(kPFrameBytes, 2 + k));
    const std::optional<Bytes> sps(Bytes{0x67, 0x64, 0x00, 0x2a}), pps(Bytes{0x68, 0xee, 0x3c, 0xb0});
    std::vector<std::int16_t> samples(kChunkSamples);
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::int16_t>(k * 37);

    double hammer_mb_per_s = 0;
    for (auto _ : state) {
        Stream video;
        Stream sound[3];
        const JournalStream tracks[3] = {JournalStream::Game, JournalStream::Desktop, JournalStream::Microphone};
        auto v = open_journal(root, id, JournalStream::Video, adopted);
        if (!v.ok()) return state.SkipWithError(v.error().c_str());
        video.journal = *v;
        for (int t = 0; t < 3; ++t) {
            auto a = open_journal(root, id, tracks[t], adopted);
            if (!a.ok()) return state.SkipWithError(a.error().c_str());
            sound[t].journal = *a;
        }

        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> hammered{0};
        std::thread hammer([&] {
            const fs::path file = root / "hammer.bin";
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return;
            const SharedBytes block = random_bytes(kHammerBlock, 99);
            std::uint64_t at = 0;
            while (!stop.load()) {
                if (::write(fd, block->data(), block->size()) != static_cast<ssize_t>(block->size())) break;
                ::fsync(fd);
                hammered += block->size();
                if ((at += block->size()) >= kHammerWrap) {
                    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) break;
                    at = 0;
                }
            }
            ::close(fd);
            ::unlink(file.c_str());
        });

        const auto begin = Clock::now();
        const auto end = begin + seconds;
        video.latency_us.reserve(static_cast<std::size_t>(seconds.count()) * 60 + 60);
        std::thread vt([&] {
            paced(video, std::chrono::nanoseconds(16666667), end, 600, [&](std::uint64_t i) {
                BufferedFrame f;
                f.keyframe = i % 60 == 0;
                f.data = f.keyframe ? key : others[i % others.size()];
                f.pts_ms = static_cast<std::int64_t>(i * 1000 / 60);
                f.source_ms = f.pts_ms;
                f.duration_ms = 16;
                return journal_spill_frame(*video.journal, f, sps, pps, 3840, 2160);
            });
        });
        std::vector<std::thread> at;
        for (int t = 0; t < 3; ++t) {
            sound[t].latency_us.reserve(static_cast<std::size_t>(seconds.count()) * 100 + 100);
            at.emplace_back([&, t] {
                paced(sound[t], std::chrono::milliseconds(10), end, 1000, [&](std::uint64_t i) {
                    return journal_spill_chunk(*sound[t].journal, samples, static_cast<std::int64_t>(i * 10),
                                               SessionJournal::AudioFormat{48000, 2});
                });
            });
        }
        vt.join();
        for (auto& t : at) t.join();
        stop = true;
        hammer.join();
        hammer_mb_per_s = double(hammered.load()) / 1e6 / std::chrono::duration<double>(Clock::now() - begin).count();

        bool failed = video.failed;
        std::vector<double> sound_us;
        for (auto& s : sound) {
            failed = failed || s.failed;
            sound_us.insert(sound_us.end(), s.latency_us.begin(), s.latency_us.end());
        }
        report(state, "video", video.latency_us);
        report(state, "sound", std::move(sound_us));
        auto release = [&](Stream& s) {
            s.held.clear();
            if (adopted) spill_writer_release(std::move(s.journal));
            s.journal.reset();
        };
        release(video);
        for (auto& s : sound) release(s);
        if (adopted) spill_writer_drain();
        if (failed) state.SkipWithError("a push failed (the drive did not keep up or is full)");
    }
    state.counters["frame_time_us"] = kFrameTimeUs;
    state.counters["hammer_MB_per_s"] = hammer_mb_per_s;
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_Spill)
    ->ArgNames({"adopted", "seconds"})
    ->Args({0, 10})
    ->Args({1, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
