// Game detection's per-tick cost and the name suggestions' scan.
//
// DetectGame*: `detect_game` for one supervisor tick over a 600-process snapshot with
// 600 distinct executable paths (store folders, Windows names, Unreal builds, plain
// programs; a few games among them), cold (the engine-layout, bundle and Java caches
// emptied before each tick, so every path is examined on disk) and warm (the caches as a
// running daemon has them). ProcSnapshot is the floor: reading this machine's /proc.
//
// Suggest*: `suggest_game_names` over a synthetic 72,000-row Steam table, beside a bare
// scan of the same text that only finds each line's value. The names are normalised once,
// when the table is first read, so a request only compares.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "detection/bundles.h"
#include "detection/detector.h"
#include "detection/gpu_probe.h"
#include "detection/process_facts.h"
#include "detection/steam_db.h"
#include "detection/suggestions.h"

namespace {

using namespace vantle;
namespace fs = std::filesystem;

class FixedTable final : public platform::ProcessTable {
public:
    explicit FixedTable(std::vector<platform::ProcessInfo> procs) : procs_(std::move(procs)) {}
    std::vector<platform::ProcessInfo> snapshot() const override { return procs_; }
    std::optional<platform::ProcessInfo> process(pid_t pid) const override {
        for (const auto& p : procs_)
            if (p.pid == pid) return p;
        return std::nullopt;
    }

private:
    std::vector<platform::ProcessInfo> procs_;
};

std::vector<platform::ProcessInfo> six_hundred_processes() {
    std::vector<platform::ProcessInfo> out;
    for (int i = 0; i < 600; ++i) {
        platform::ProcessInfo p;
        p.pid = 2000 + i;
        p.parent = 1;
        p.start_time = 5000 + static_cast<std::uint64_t>(i);
        switch (i % 6) {
            case 0: p.name = fmt::format("helper{}", i); p.exe = fmt::format("/opt/app{}/bin/helper{}", i, i); break;
            case 1: p.name = fmt::format("tool{}.exe", i); p.exe = fmt::format("/home/u/tools/t{}/tool{}.exe", i, i); break;
            case 2: p.name = fmt::format("svc{}", i); p.exe = fmt::format("/usr/lib/svc{}/svc{}", i, i); break;
            case 3: p.name = fmt::format("crashpad_handler{}", i); p.exe = fmt::format("/opt/c{}/crashpad_handler{}", i, i); break;
            case 4: p.name = fmt::format("java{}", i); p.exe = fmt::format("/home/u/Apps/J{}.app/Contents/MacOS/java{}", i, i); break;
            default: p.name = fmt::format("daemon{}", i); p.exe = fmt::format("/home/u/.local/d{}/daemon{}", i, i); break;
        }
        if (i == 100) { p.name = "hades.exe"; p.exe = "/l/steamapps/common/Hades/hades.exe"; }
        if (i == 200) { p.name = "shootergame-win64-shipping.exe"; p.exe = "/g/Shooter/ShooterGame/Binaries/Win64/ShooterGame-Win64-Shipping.exe"; }
        if (i == 300) { p.name = "dota2.exe"; p.exe = "/l/steamapps/common/dota 2 beta/game/bin/win64/dota2.exe"; }
        out.push_back(std::move(p));
    }
    return out;
}

struct DetectSetup {
    platform::Platform platform;
    detection::ProcessSnapshot snapshot;
    capture::GpuLoads gpu{{2300, 40.0}, {2100, 2.0}};
    DetectSetup() {
        auto procs = six_hundred_processes();
        platform.processes = std::make_shared<FixedTable>(procs);
        snapshot = std::move(procs);
    }
};

void BM_DetectGameCold(benchmark::State& state) {
    DetectSetup s;
    for (auto _ : state) {
        state.PauseTiming();
        detection::process_facts_testing::clear_caches();
        detection::bundles_testing::clear_cache();
        state.ResumeTiming();
        benchmark::DoNotOptimize(detection::detect_game(s.platform, s.snapshot, {}, {}, {}, &s.gpu));
    }
}
BENCHMARK(BM_DetectGameCold)->Unit(benchmark::kMicrosecond);

void BM_DetectGameWarm(benchmark::State& state) {
    DetectSetup s;
    benchmark::DoNotOptimize(detection::detect_game(s.platform, s.snapshot, {}, {}, {}, &s.gpu));
    for (auto _ : state) benchmark::DoNotOptimize(detection::detect_game(s.platform, s.snapshot, {}, {}, {}, &s.gpu));
}
BENCHMARK(BM_DetectGameWarm)->Unit(benchmark::kMicrosecond);

void BM_ProcSnapshot(benchmark::State& state) {
    const auto table = platform::system_process_table();
    for (auto _ : state) benchmark::DoNotOptimize(table->snapshot());
}
BENCHMARK(BM_ProcSnapshot)->Unit(benchmark::kMicrosecond);

const std::string& synthetic_table() {
    static const std::string text = [] {
        static const char* kWords[] = {"War", "Space", "Dark", "Legend", "Star", "Hollow", "Iron", "Shadow",
                                       "Quest", "Tales", "Knight", "Racer", "Empire", "Storm", "Tower", "Island"};
        std::string t = "{\n";
        for (int i = 0; i < 72'000; ++i) {
            const std::string name = fmt::format("{} {} {}", kWords[i % 16], kWords[(i / 16) % 16], i);
            t += fmt::format("  \"game{}.exe\": \"{}\"{}\n", i, name, i + 1 < 72'000 ? "," : "");
        }
        t += "}\n";
        return t;
    }();
    return text;
}

// "war" matches one name in eight (prefix or word start); "zq" none.
void BM_SuggestSynthetic(benchmark::State& state) {
    const detection::SteamNameIndex index(synthetic_table());
    const char* q = state.range(0) == 0 ? "war" : "zq";
    for (auto _ : state) benchmark::DoNotOptimize(detection::suggest_game_names_from(index, {}, {}, q, 8));
}
BENCHMARK(BM_SuggestSynthetic)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BareLineScan(benchmark::State& state) {
    const std::string_view text = synthetic_table();
    for (auto _ : state) {
        std::size_t values = 0;
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto end = text.find('\n', pos);
            if (end == std::string_view::npos) end = text.size();
            if (detection::steam_db_line_value(text.substr(pos, end - pos))) ++values;
            pos = end + 1;
        }
        benchmark::DoNotOptimize(values);
    }
}
BENCHMARK(BM_BareLineScan)->Unit(benchmark::kMicrosecond);

}  // namespace
