// BGRA to NV12 at three picture sizes, beside libyuv's ARGBToNV12 (speed only: its
// rounding differs) and a plain copy of the source (the memory floor); OursBesideLibyuv
// times the two in turn and prints their `ratio`.
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <time.h>

#include <cstring>
#include <random>
#include <vector>

#include "encoder/convert.h"

namespace {

// Times picture conversion by running each converter repeatedly over one in-memory picture. A
// Picture is built before the timed loop and holds w * h * 4 source bytes and w * h * 3 / 2 output
// bytes, so 1920x1080 takes 8,294,400 and 3,110,400. The fixed seed gives rows of the same size
// identical input. The single-converter rows finish through set_counters, while the side-by-side
// row keeps its own clock totals and derives its counters from them.
struct Picture {
    std::size_t w, h;
    std::vector<std::uint8_t> src, dst;
    Picture(std::size_t w_, std::size_t h_) : w(w_), h(h_), src(w_ * h_ * 4), dst(w_ * h_ * 3 / 2) {
        std::mt19937 rng(1);
        for (auto& b : src) b = std::uint8_t(rng());
    }
};

// Bytes are counted on the source side only, so the rows' throughputs compare directly. The rate
// of iterations / 1000 is inverted to give milliseconds: 200 iterations in 1 s make 0.2 per
// second, inverted to 5 ms.
void set_counters(benchmark::State& st, const Picture& p) {
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(p.src.size()));
    st.counters["ms_per_frame"] = benchmark::Counter(
        double(st.iterations()) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Ours(benchmark::State& st) {
    Picture p(st.range(0), st.range(1));
    for (auto _ : st) {
        auto r = vantle::bgra_to_nv12(p.src, p.w, p.h, p.dst);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    set_counters(st, p);
}

void BM_OursKernel(benchmark::State& st) {
    const auto k = static_cast<vantle::convert_detail::Kernel>(st.range(2));
    // Checked before the picture is built and the loop starts, so a kernel with no row function is
    // reported as skipped and never called.
    if (!vantle::convert_detail::row_pair_fn(k)) {
        st.SkipWithError("kernel not available here");
        return;
    }
    Picture p(st.range(0), st.range(1));
    for (auto _ : st) {
        auto r = vantle::convert_detail::bgra_to_nv12_with(k, p.src, p.w, p.h, p.dst);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    set_counters(st, p);
}

void BM_LibyuvARGBToNV12(benchmark::State& st) {
    Picture p(st.range(0), st.range(1));
    const int w = int(p.w), h = int(p.h);
    for (auto _ : st) {
        // The interleaved chroma plane starts right after the w * h luma bytes, at 2,073,600 for
        // 1920x1080. Its stride is also w, since each row holds w / 2 two-byte pairs.
        libyuv::ARGBToNV12(p.src.data(), w * 4, p.dst.data(), w, p.dst.data() + p.w * p.h, w, w, h);
        benchmark::ClobberMemory();
    }
    set_counters(st, p);
}

void BM_MemcpySource(benchmark::State& st) {
    Picture p(st.range(0), st.range(1));
    // Allocated outside the loop so that only the copy is timed.
    std::vector<std::uint8_t> copy(p.src.size());
    for (auto _ : st) {
        std::memcpy(copy.data(), p.src.data(), p.src.size());
        benchmark::ClobberMemory();
    }
    set_counters(st, p);
}

// Ours and libyuv timed in turn within each iteration (their order alternating), in
// this thread's processor time, so `ratio` (ours over libyuv) compares the two on the
// same busy machine at the same moments.
void BM_OursBesideLibyuv(benchmark::State& st) {
    Picture p(st.range(0), st.range(1));
    // A separate output buffer of the same size; both converters read the same source.
    std::vector<std::uint8_t> theirs(p.dst.size());
    const int w = int(p.w), h = int(p.h);
    const auto cpu_ns = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
    };
    double ours = 0, libyuv = 0;
    bool ours_first = true;
    const auto run_ours = [&] {
        const double t0 = cpu_ns();
        auto r = vantle::bgra_to_nv12(p.src, p.w, p.h, p.dst);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
        // The clock is read after ClobberMemory, which keeps the compiler from moving the output
        // writes past the end of the interval.
        ours += cpu_ns() - t0;
    };
    const auto run_libyuv = [&] {
        const double t0 = cpu_ns();
        libyuv::ARGBToNV12(p.src.data(), w * 4, theirs.data(), w, theirs.data() + p.w * p.h, w, w, h);
        benchmark::ClobberMemory();
        libyuv += cpu_ns() - t0;
    };
    for (auto _ : st) {
        if (ours_first) {
            run_ours();
            run_libyuv();
        } else {
            run_libyuv();
            run_ours();
        }
        // Swapping the order shares out the benefit of going second, when the source may already
        // be in cache.
        ours_first = !ours_first;
    }
    // At least 1, so the divisions below hold even if no iteration ran.
    const double n = double(std::max<benchmark::IterationCount>(st.iterations(), 1));
    // Nanoseconds to milliseconds per picture: 3e9 ns over 1000 iterations gives 3.
    st.counters["ours_ms"] = ours / n / 1e6;
    st.counters["libyuv_ms"] = libyuv / n / 1e6;
    if (libyuv > 0) st.counters["ratio"] = ours / libyuv;
}

// Starts without an arrow because each use supplies it; the pairs arrive as range(0) and range(1).
#define SIZES Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})
BENCHMARK(BM_Ours)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvARGBToNV12)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySource)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursBesideLibyuv)->SIZES->Unit(benchmark::kMillisecond)->MinTime(2.0);
// Scalar (0), SSE2 (1), AVX2 (2), AVX-512 (3) at 1440p.
BENCHMARK(BM_OursKernel)
    ->Args({2560, 1440, 0})
    ->Args({2560, 1440, 1})
    ->Args({2560, 1440, 2})
    ->Args({2560, 1440, 3})
    ->Unit(benchmark::kMillisecond);

}  // namespace
