// A retention pass and the recycle-bin list over a clip folder of 10,000 clips (each
// with an audio sidecar, a tenth starred, spread over ten game folders) whose bin holds
// 1,000 entries, beside the floor: a bare readdir and lstat of every entry of the same
// tree. Warm: the folder is read again with its pages cached. The pass picks nothing
// (the limit is ten years), so it measures the walk, the sidecar tests and the bin's
// expiry check.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/event_sink.h"
#include "core/folders.h"
#include "core/state.h"
#include "library/recycle.h"
#include "library/retention.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;

void put_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Made once, removed at exit.
const fs::path& bench_tree() {
    static const fs::path root = [] {
        char tmpl[] = "/tmp/vantle-bench-bin-XXXXXX";
        const fs::path r = ::mkdtemp(tmpl);
        const fs::path clips = r / "clips";
        for (int g = 0; g < 10; ++g) fs::create_directories(clips / fmt::format("Game {}", g));
        for (int i = 0; i < 10'000; ++i) {
            const fs::path folder = clips / fmt::format("Game {}", i % 10);
            const std::string stem = fmt::format("Game {} 2024.05.01 - 14.{:02}.{:02} ({})", i % 10, i / 60 % 60, i % 60, i);
            put_file(folder / (stem + ".mp4"), std::string(256, 'v'));
            put_file(folder / (stem + ".audio.json"), "{}");
            if (i % 10 == 0) put_file(folder / (stem + ".star"), "");
        }
        const std::uint64_t now = wall_seconds_now();
        for (int i = 0; i < 1'000; ++i) {
            const fs::path entry = clips / ".vantle-recycle" / fmt::format("{}-1-{}", now, i);
            fs::create_directories(entry);
            const std::string name = fmt::format("Gone {}.mp4", i);
            put_file(entry / name, std::string(256, 'v'));
            put_file(entry / "recycled.json",
                     recycle_meta_text(Meta{(clips / name).native(), now, 256, i % 2 == 0}));
        }
        ::setenv("VANTLE_SANDBOX", r.c_str(), 1);  // the remembered roots live here
        static const fs::path* made = new fs::path(r);  // outlives the static being made
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(*made, ec);
        });
        return clips;
    }();
    return root;
}

std::size_t floor_walk(const fs::path& dir) {
    std::size_t n = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path p = dir / std::string(name);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        ++n;
        if (S_ISDIR(st.st_mode)) n += floor_walk(p);
    }
    ::closedir(d);
    return n;
}

struct QuietSink final : EventSink {
    Status emit(std::string_view, const json::Json&) override { return Ok(); }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
};

void BM_FloorReaddirStat(benchmark::State& st) {
    const fs::path& root = bench_tree();
    for (auto _ : st) benchmark::DoNotOptimize(floor_walk(root));
}
BENCHMARK(BM_FloorReaddirStat)->Unit(benchmark::kMillisecond);

void BM_RetentionPass(benchmark::State& st) {
    const fs::path& root = bench_tree();
    Settings s;
    s.output_dir = root.native();
    s.retention_days = 3650;
    auto state = std::make_shared<SharedState>(std::move(s));
    QuietSink sink;
    for (auto _ : st) run_retention(sink, state);
}
BENCHMARK(BM_RetentionPass)->Unit(benchmark::kMillisecond);

void BM_ListRecycled(benchmark::State& st) {
    const fs::path& root = bench_tree();
    Settings s;
    s.output_dir = root.native();
    for (auto _ : st) benchmark::DoNotOptimize(list_recycled_json(s));
}
BENCHMARK(BM_ListRecycled)->Unit(benchmark::kMillisecond);

}  // namespace
