// Rocket League's stream splitter: 10,000 game messages cut at random points into reads,
// beside the same messages in one buffer (the floor). A value cut into several reads is
// scanned once and parsed once, so the cut stream stays within 2x of the floor.
#include "autoclip/sources/rl_stream.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace vantle;

const std::string& rl_bench_stream() {
    static const std::string s = [] {
        std::string out;
        for (int i = 0; i < 10000; ++i) {
            if (i % 10 == 0)
                out += R"({"Event":"GoalScored","Data":"{\"MatchGuid\":\"A1B2\",\"GoalSpeed\":)" + std::to_string(1000 + i) +
                       R"(,\"Scorer\":{\"Name\":\"Player)" + std::to_string(i % 6) + R"(\"}}"})";
            else
                out += R"({"Event":"UpdateState","Data":{"MatchGuid":"A1B2","Game":{"bReplay":false,"bHasTarget":true,)"
                       R"("Target":{"Name":"Player1"},"bOvertime":false},"Players":[{"Name":"Player1","PrimaryId":"Steam|1",)"
                       R"("TeamNum":0,"Goals":)" + std::to_string(i / 1000) +
                       R"(,"Assists":0,"Saves":1,"Demos":0},{"Name":"Player2","PrimaryId":"Epic|2","TeamNum":1,"Goals":0}]}})";
            out += i % 3 == 0 ? "\n" : "";
        }
        return out;
    }();
    return s;
}

// Read sizes as the network gives them: 1 to 2,000 bytes, the same cuts every run.
const std::vector<std::size_t>& rl_bench_cuts() {
    static const std::vector<std::size_t> cuts = [] {
        std::mt19937 rng(39);
        std::uniform_int_distribution<std::size_t> len(1, 2000);
        std::vector<std::size_t> out;
        for (std::size_t at = 0; at < rl_bench_stream().size();) {
            const std::size_t n = len(rng);
            out.push_back(n);
            at += n;
        }
        return out;
    }();
    return cuts;
}

void BM_RlStreamOneBuffer(benchmark::State& state) {
    const std::string& s = rl_bench_stream();
    std::vector<json::Json> out;
    out.reserve(10000);
    for (auto _ : state) {
        autoclip::JsonStreamSplitter splitter;
        out.clear();
        splitter.feed(s, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["messages"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RlStreamOneBuffer)->Unit(benchmark::kMillisecond);

void BM_RlStreamCutReads(benchmark::State& state) {
    const std::string& s = rl_bench_stream();
    const auto& cuts = rl_bench_cuts();
    std::vector<json::Json> out;
    out.reserve(10000);
    for (auto _ : state) {
        autoclip::JsonStreamSplitter splitter;
        out.clear();
        std::size_t at = 0;
        for (std::size_t n : cuts) {
            splitter.feed(std::string_view(s).substr(at, n), out);
            at += n;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["messages"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RlStreamCutReads)->Unit(benchmark::kMillisecond);

}  // namespace
