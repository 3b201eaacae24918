// `list_clips` over generated clip folders of 1,000 and 10,000 clips: cold (the header
// and sidecar caches empty, so every MP4 header and sidecar is read) and warm (the UI
// asking again with nothing changed: no file is opened, only the folder walk and the
// stat of each clip remain). ListClipsText* is what the command runs (walk and reply
// text); ListClips* builds a JSON value tree instead, ScanClips* only the records.
//
// Clips are header-only MP4 files (ftyp, a movie box with the game tag, a small mdat)
// named in the daemon's own pattern; a quarter lie in game folders, and some carry the
// usual sidecars (star, game, input overlay, camera).
//
// The warm listings print `floor_ratio`: their processor time per listing over the
// floor's (ReaddirStatFloor, run first) in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <fmt/format.h>

#include "library/clip_list.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string box(std::string_view type, std::string_view payload) {
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(type) + std::string(payload);
}

std::string header_only_clip(std::uint32_t duration_ms, const std::string& game) {
    const std::string mvhd = box("mvhd", std::string(4, '\0') + be32(0) + be32(0) + be32(1000) + be32(duration_ms) +
                                             std::string(80, '\0'));
    const std::string data = box("data", be32(1) + be32(0) + "vantle_game:" + game);
    const std::string meta = box("meta", std::string(4, '\0') + box("ilst", box("desc", data)));
    return box("ftyp", "isom" + be32(512) + "isomiso2") + box("moov", mvhd + box("udta", meta)) +
           box("mdat", std::string(64, '\0'));
}

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// One folder of `n` clips, made once per size and removed at exit.
const fs::path& clip_folder(int n) {
    static std::map<int, fs::path> made;
    if (auto it = made.find(n); it != made.end()) return it->second;
    char tmpl[] = "/tmp/vantle-bench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    static const char* kGames[] = {"Apex Legends", "Valorant", "Dota 2", "Rocket League", "Minecraft",
                                   "Fortnite", "Counter-Strike 2", "Overwatch 2", "Elden Ring", "Vantle"};
    for (int i = 0; i < n; ++i) {
        const std::string game = kGames[i % 10];
        const fs::path folder = (i % 4 == 0) ? root / game : root;
        fs::create_directories(folder);
        const std::string stem = fmt::format("{} 2024.{:02}.{:02} - {:02}.{:02}.{:02} ({})", game, 1 + i % 12,
                                             1 + i % 28, i % 24, i % 60, (i / 60) % 60, i);
        put(folder / (stem + ".mp4"), header_only_clip(1000 + static_cast<std::uint32_t>(i % 90) * 1000, game));
        if (i % 5 == 0) put(folder / (stem + ".star"), "");
        if (i % 7 == 0) put(folder / (stem + ".vantle-game"), game);
        if (i % 10 == 0) put(folder / (stem + ".inputs.json"), R"({"keys":["W","A"]})");
        if (i % 13 == 0) {
            put(folder / (stem + ".cam.json"), R"({"v":1,"offset_ms":0,"width":640,"height":360})");
            put(folder / (stem + ".cam.mp4"), "");
        }
    }
    std::atexit([] {
        for (auto& [k, p] : made) {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    });
    return made.emplace(n, root).first->second;
}

// Processor time of this thread, in milliseconds: the ratios below compare the work
// done, which the machine's load moves far less than the time on the clock.
double thread_cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The floor's processor time per listing, by clip count (the floor runs first).
std::map<int, double>& floor_ms() {
    static std::map<int, double> m;
    return m;
}

// Sets `floor_ratio`: this benchmark's processor time per iteration over the floor's.
void report_floor_ratio(benchmark::State& state, int n, double cpu_ms) {
    const double per = cpu_ms / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cpu_ms"] = per;
    if (auto it = floor_ms().find(n); it != floor_ms().end() && it->second > 0)
        state.counters["floor_ratio"] = per / it->second;
}

// What the command does: the walk and the reply's JSON text.
void BM_ListClipsTextWarm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<fs::path> folders{clip_folder(n)};
    clip_list_testing::reset();
    (void)list_clips_text(folders, ClipDateFormat::Ymd);
    const double t0 = thread_cpu_ms();
    for (auto _ : state) {
        auto text = list_clips_text(folders, ClipDateFormat::Ymd);
        benchmark::DoNotOptimize(text);
    }
    report_floor_ratio(state, n, thread_cpu_ms() - t0);
    state.SetComplexityN(n);
}

void BM_ListClipsTextCold(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<fs::path> folders{clip_folder(n)};
    for (auto _ : state) {
        state.PauseTiming();
        clip_list_testing::reset();
        state.ResumeTiming();
        auto text = list_clips_text(folders, ClipDateFormat::Ymd);
        benchmark::DoNotOptimize(text);
    }
    state.SetComplexityN(n);
}

void BM_ListClipsCold(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<fs::path> folders{clip_folder(n)};
    for (auto _ : state) {
        state.PauseTiming();
        clip_list_testing::reset();
        state.ResumeTiming();
        auto list = list_clips_json(folders, ClipDateFormat::Ymd);
        if (list.size() != static_cast<std::size_t>(n)) state.SkipWithError("wrong clip count");
        benchmark::DoNotOptimize(list);
    }
    state.SetComplexityN(n);
    state.counters["clips"] = n;
}

void BM_ListClipsWarm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<fs::path> folders{clip_folder(n)};
    clip_list_testing::reset();
    (void)list_clips_json(folders, ClipDateFormat::Ymd);
    const auto reads = clip_list_testing::header_reads() + clip_list_testing::sidecar_reads();
    const double t0 = thread_cpu_ms();
    for (auto _ : state) {
        auto list = list_clips_json(folders, ClipDateFormat::Ymd);
        benchmark::DoNotOptimize(list);
    }
    report_floor_ratio(state, n, thread_cpu_ms() - t0);
    // The warm runs must not have opened a single header or sidecar.
    if (clip_list_testing::header_reads() + clip_list_testing::sidecar_reads() != reads)
        state.SkipWithError("a warm listing read a file again");
    state.SetComplexityN(n);
    state.counters["clips"] = n;
}

// The walk and the records without building the reply's JSON.
void BM_ScanClipsWarm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<fs::path> folders{clip_folder(n)};
    clip_list_testing::reset();
    (void)scan_clip_folders(folders, ClipDateFormat::Ymd);
    for (auto _ : state) {
        auto records = scan_clip_folders(folders, ClipDateFormat::Ymd);
        benchmark::DoNotOptimize(records);
    }
    state.SetComplexityN(n);
}

// The floor on this machine: list the folders and stat each clip, nothing else.
void BM_ReaddirStatFloor(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const fs::path root = clip_folder(n);
    const double t0 = thread_cpu_ms();
    for (auto _ : state) {
        std::size_t clips = 0;
        std::vector<fs::path> dirs{root};
        while (!dirs.empty()) {
            const fs::path d = dirs.back();
            dirs.pop_back();
            DIR* dir = ::opendir(d.c_str());
            if (!dir) continue;
            while (dirent* e = ::readdir(dir)) {
                const std::string_view name(e->d_name);
                if (name == "." || name == "..") continue;
                if (e->d_type == DT_DIR) {
                    dirs.push_back(d / std::string(name));
                    continue;
                }
                if (name.size() < 4 || name.substr(name.size() - 4) != ".mp4") continue;
                struct statx sx {};
                if (::statx(::dirfd(dir), e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0)
                    ++clips;
            }
            ::closedir(dir);
        }
        benchmark::DoNotOptimize(clips);
    }
    floor_ms()[n] = (thread_cpu_ms() - t0) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["cpu_ms"] = floor_ms()[n];
    state.SetComplexityN(n);
}

BENCHMARK(BM_ReaddirStatFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ListClipsTextCold)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ListClipsTextWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ListClipsCold)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ListClipsWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ScanClipsWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
