// OpenH264 pictures per second at 1080p with the daemon's settings, and the Annex-B
// splitter's throughput on a real stream.
#include <benchmark/benchmark.h>

#include <vector>

#include "encoder/nal_parser.h"
#include "encoder/openh264.h"
#include "platform/sim/patterns.h"

namespace {

void BM_OpenH264_1080p(benchmark::State& st) {
    constexpr std::uint32_t w = 1920, h = 1080;
    std::vector<std::vector<std::uint8_t>> pics;
    vantle::platform::sim::Pattern p;
    for (int i = 0; i < 16; ++i) {
        pics.emplace_back(std::size_t(w) * h * 4);
        vantle::platform::sim::render_frame(p, i, w, h, w * 4, false, pics.back().data());
    }
    auto enc = vantle::create_openh264_encoder(60, w, h, 8000);
    if (!enc.ok()) {
        st.SkipWithError(enc.error().c_str());
        return;
    }
    std::int64_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : st) {
        auto r = (*enc)->encode(pics[i % 16], i * 16);
        if (!r.ok()) {
            st.SkipWithError(r.error().c_str());
            return;
        }
        if (r->has_value()) bytes += (**r).data.size();
        ++i;
    }
    st.counters["fps"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["kbit_per_frame"] = double(bytes) * 8 / 1000 / double(std::max<std::int64_t>(i, 1));
}
BENCHMARK(BM_OpenH264_1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A stream of 1 MB units fed in 64 KiB reads: the bytes are scanned once.
void BM_AnnexBSplitter(benchmark::State& st) {
    struct Count : vantle::AnnexBSplitter::Sink {
        std::size_t units = 0;
        void on_sps(std::span<const std::uint8_t>) override {}
        void on_pps(std::span<const std::uint8_t>) override {}
        void on_access_unit(std::vector<std::uint8_t>&&, bool) override { ++units; }
    };
    std::vector<std::uint8_t> stream;
    for (int u = 0; u < 32; ++u) {
        stream.insert(stream.end(), {0, 0, 0, 1, 0x65, 0x80});
        // Pseudo-random payload without zero bytes (so no false start codes) but with
        // the usual share of 0x01 bytes, which the scan has to look at.
        std::uint32_t x = 12345u + u;
        for (int i = 0; i < (1 << 20); ++i) {
            x = x * 1664525u + 1013904223u;
            const std::uint8_t b = std::uint8_t(x >> 24);
            stream.push_back(b ? b : 0x80);
        }
    }
    for (auto _ : st) {
        Count c;
        vantle::AnnexBSplitter s(c);
        for (std::size_t off = 0; off < stream.size(); off += 65536)
            s.feed(std::span(stream).subspan(off, std::min<std::size_t>(65536, stream.size() - off)));
        s.finish();
        benchmark::DoNotOptimize(c.units);
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(stream.size()));
}
BENCHMARK(BM_AnnexBSplitter)->Unit(benchmark::kMillisecond);

}  // namespace
