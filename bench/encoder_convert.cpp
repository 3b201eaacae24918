// BGRA to NV12 at three picture sizes, beside libyuv's ARGBToNV12 (speed only: its
// rounding differs) and a plain copy of the source (the memory floor).
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <random>
#include <vector>

#include "encoder/convert.h"

namespace {

struct Picture {
    std::size_t w, h;
    std::vector<std::uint8_t> src, dst;
    Picture(std::size_t w_, std::size_t h_) : w(w_), h(h_), src(w_ * h_ * 4), dst(w_ * h_ * 3 / 2) {
        std::mt19937 rng(1);
        for (auto& b : src) b = std::uint8_t(rng());
    }
};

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
        libyuv::ARGBToNV12(p.src.data(), w * 4, p.dst.data(), w, p.dst.data() + p.w * p.h, w, w, h);
        benchmark::ClobberMemory();
    }
    set_counters(st, p);
}

void BM_MemcpySource(benchmark::State& st) {
    Picture p(st.range(0), st.range(1));
    std::vector<std::uint8_t> copy(p.src.size());
    for (auto _ : st) {
        std::memcpy(copy.data(), p.src.data(), p.src.size());
        benchmark::ClobberMemory();
    }
    set_counters(st, p);
}

#define SIZES Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})
BENCHMARK(BM_Ours)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibyuvARGBToNV12)->SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySource)->SIZES->Unit(benchmark::kMillisecond);
// Scalar (0), SSE2 (1), AVX2 (2) at 1440p.
BENCHMARK(BM_OursKernel)
    ->Args({2560, 1440, 0})
    ->Args({2560, 1440, 1})
    ->Args({2560, 1440, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
