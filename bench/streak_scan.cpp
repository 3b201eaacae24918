// `get_streak` without `streak.json` and without a clip that counts rescans the clip
// folder on every call: over 20,000 files (camera recordings, trimmed copies and
// sidecars in 20 game folders, each with a subfolder) beside the `find` program
// listing the same tree three levels deep. `StreakAgainstFind` runs both in turn in
// each round and prints their `ratio` (the goal is at most 2).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/folders.h"
#include "stats/streak.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vantle;

const fs::path& streak_tree() {
    static const fs::path clips = [] {
        char tmpl[] = "/tmp/vantle-bench-streak-XXXXXX";
        const fs::path r = ::mkdtemp(tmpl);
        const fs::path c = r / "clips";
        for (int i = 0; i < 20'000; ++i) {
            const fs::path folder = c / fmt::format("Game {}", i % 20) / (i % 2 ? "old" : "");
            fs::create_directories(folder);
            static const char* const kinds[] = {"{}.cam.mp4", "{} (trim).mp4", "{}.audio.json", "{}.star"};
            std::ofstream(folder / fmt::format(fmt::runtime(kinds[i % 4]), i)) << "x";
        }
        ::setenv("VANTLE_SANDBOX", r.c_str(), 1);
        static const fs::path* made = new fs::path(r);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(*made, ec);
        });
        return c;
    }();
    return clips;
}

void run_find(const fs::path& dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const std::string d = dir.string();
    char* argv[] = {const_cast<char*>("find"), const_cast<char*>(d.c_str()), const_cast<char*>("-maxdepth"),
                    const_cast<char*>("3"), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &fa, nullptr, argv, environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
}

void BM_GetStreakRescan(benchmark::State& state) {
    const fs::path& clips = streak_tree();
    for (auto _ : state) benchmark::DoNotOptimize(stats::streak_compute(clips));
}
BENCHMARK(BM_GetStreakRescan)->Unit(benchmark::kMillisecond);

void BM_FindMaxDepth3(benchmark::State& state) {
    const fs::path& clips = streak_tree();
    for (auto _ : state) run_find(clips);
}
BENCHMARK(BM_FindMaxDepth3)->Unit(benchmark::kMillisecond);

void StreakAgainstFind(benchmark::State& state) {
    const fs::path& clips = streak_tree();
    double ours = 0, peer = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(stats::streak_compute(clips));
        auto t1 = std::chrono::steady_clock::now();
        run_find(clips);
        auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        peer += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
}
BENCHMARK(StreakAgainstFind)->Unit(benchmark::kMillisecond);

}  // namespace
