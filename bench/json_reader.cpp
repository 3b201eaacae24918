// The JSON reader on its two everyday loads: a request line on the command channel
// and a settings-sized record read straight from text.
#include "json/reader.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace vantle;
using namespace vantle::json;

// The two raw literals join into one line with no newline between them, so the parser sees a
// single JSON object. It holds a string path, whole and fractional numbers, a list, a null and a
// boolean.
const std::string kRequest =
    R"({"id":1234,"cmd":"export_trimmed_clip","path":"/home/user/Videos/vantle/Game 2024-05-01 21-13-08.mp4",)"
    R"("start":12.5,"end":47.25,"audio_tracks":[0,1],"fps":60,"crop":null,"open_folder":true})";

struct Settingsish {
    std::vector<std::string> names;  // field keys
    std::vector<std::string_view> views;
    RecordSpec spec;
    std::string text;
};

// About 20 KB: 150 members of strings, numbers, booleans, lists and small records.
const Settingsish& settingsish() {
    // Built on the first call and shared afterwards. Both settings benchmarks fetch it before
    // their loops, so building the text is never timed.
    static const Settingsish s = [] {
        Settingsish r;
        for (int i = 0; i < 150; ++i) r.names.push_back("setting_field_number_" + std::to_string(i));
        // The specs follow the order in which the members are written below, so field i has the
        // value kind that i % 5 picks here and in the read callback. Change the two switches
        // together.
        for (const auto& n : r.names) r.spec.fields.push_back(FieldSpec{n, false});
        r.spec.name = "Settings";
        r.text = "{\n";
        for (int i = 0; i < 150; ++i) {
            r.text += "  \"" + r.names[i] + "\": ";
            switch (i % 5) {
                case 0:
                    r.text += "\"/home/user/.config/vantle/some/longer/path/value_" + std::to_string(i) + "\"";
                    break;
                case 1:
                    // Reaches 146000 at i = 146, well inside what `read_u32` must hold.
                    r.text += std::to_string(i * 1000);
                    break;
                case 2:
                    // Indexes here are 2, 7, 12 and so on, odd and even in turn, so both literals
                    // occur: false for 2, true for 7.
                    r.text += i % 2 ? "true" : "false";
                    break;
                case 3:
                    r.text += R"(["game.exe", "launcher.exe", "helper-x64.exe", "crash_reporter.exe"])";
                    break;
                default:
                    r.text += R"({"name": "Some Game", "fps": 60, "quality": "high", "max_resolution_height": null})";
                    break;
            }
            // JSON allows no comma after the last member, so i = 149 gets only the newline.
            r.text += i + 1 < 150 ? ",\n" : "\n";
        }
        r.text += "}";
        return r;
    }();
    return s;
}

void BM_ParseRequestLine(benchmark::State& state) {
    for (auto _ : state) {
        auto v = parse_json(kRequest);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_ParseRequestLine);

void BM_ReadSettingsRecord(benchmark::State& state) {
    const auto& s = settingsish();
    for (auto _ : state) {
        std::size_t fields = 0;
        // Reading uses up the reader, so each iteration makes a new one and its set-up is part of
        // the measured time.
        auto in = text_reader(s.text, 127);
        Status st = read_record(
            *in, s.spec,
            [&fields](std::size_t i, JsonIn& in) -> Status {
                ++fields;
                switch (i % 5) {
                    case 0:
                        return read_string(in).ok() ? Ok() : Err("string");
                    case 1:
                        return read_u32(in).ok() ? Ok() : Err("u32");
                    case 2:
                        return read_bool(in).ok() ? Ok() : Err("bool");
                    case 3:
                        return read_string_list(in).ok() ? Ok() : Err("list");
                    default:
                        // The 30 small records (i % 5 == 4) are skipped over rather than built,
                        // whereas `parse_json` in the next benchmark takes in the whole text.
                        return in.ignore_value();
                }
            },
            nullptr);
        // `finish` is reached only if the record read succeeded, because || stops at the first
        // failure.
        if (!st.ok() || !in->finish().ok()) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(fields);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_ReadSettingsRecord);

// Takes the same text and the same 127 as the record benchmark, so the two rates in bytes per
// second compare directly.
void BM_ParseSettingsValue(benchmark::State& state) {
    const auto& s = settingsish();
    for (auto _ : state) {
        auto v = parse_json(s.text, 127);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_ParseSettingsValue);

}  // namespace
