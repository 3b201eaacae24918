// Reading the caption engine's `out.json` for a clip with 5,000 words, beside a plain
// strict parse of the same text (the floor: the reader parses it once and repairs the
// text first).
#include <benchmark/benchmark.h>

#include <string>

#include "captions/engine_result.h"
#include "json/reader.h"

namespace {

using namespace vantle;

// The engine's full JSON output with one word per segment (its `-ml 1` form): offsets,
// timestamps, two tokens per word (the word and a special token), probabilities.
const std::string& engine_out_json() {
    static const std::string text = [] {
        std::string s = "{\n\t\"systeminfo\": \"WHISPER : CPU\",\n\t\"result\": {\"language\": \"en\"},\n"
                        "\t\"transcription\": [\n";
        for (int i = 0; i < 5000; ++i) {
            const int from = i * 300, to = from + 280;
            const std::string word = (i % 7 == 0 ? " hel" : " world") + std::to_string(i % 10);
            s += "\t\t{\n\t\t\t\"timestamps\": {\"from\": \"00:00:00,000\", \"to\": \"00:00:00,000\"},\n";
            s += "\t\t\t\"offsets\": {\"from\": " + std::to_string(from) + ", \"to\": " + std::to_string(to) + "},\n";
            s += "\t\t\t\"text\": \"" + word + "\",\n\t\t\t\"tokens\": [\n";
            s += "\t\t\t\t{\"text\": \"" + word + "\", \"offsets\": {\"from\": " + std::to_string(from) +
                 ", \"to\": " + std::to_string(to) + "}, \"id\": 1234, \"p\": 0.845922, \"t_dtw\": -1},\n";
            s += "\t\t\t\t{\"text\": \"[_TT_15]\", \"offsets\": {\"from\": " + std::to_string(to) +
                 ", \"to\": " + std::to_string(to) + "}, \"id\": 50379, \"p\": 0.518144, \"t_dtw\": -1}\n";
            s += i + 1 < 5000 ? "\t\t\t]\n\t\t},\n" : "\t\t\t]\n\t\t}\n";
        }
        s += "\t]\n}\n";
        return s;
    }();
    return text;
}

void BM_ParseEngineResult(benchmark::State& state) {
    const std::string& text = engine_out_json();
    for (auto _ : state) {
        auto r = captions::parse_engine_result(text);
        benchmark::DoNotOptimize(r);
        if (!r.ok() || r->words.size() != 5000) state.SkipWithError("unexpected result");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseEngineResult)->Unit(benchmark::kMillisecond);

void BM_PlainJsonParse(benchmark::State& state) {
    const std::string& text = engine_out_json();
    for (auto _ : state) {
        auto r = json::parse_json(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
