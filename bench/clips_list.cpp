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
// The floors are bare walks of the same folders (readdir, one `statx` relative to the
// folder's descriptor, nothing else):
// - ReaddirStatFloor stats the clips only;
// - ReaddirStatEveryFileFloor stats every file the walk meets, sidecars included (a
//   sidecar is a file too, and the list must stat the ones whose contents it shows);
// - ColdReadFloor is the second and, for each clip, the header read the list does on a
//   cold cache: open the file read-only, `fstat` it, one `pread` of the header reader's
//   8,192-byte buffer from the start (the bench's clips are smaller, so that is the
//   whole file), close.
// Each runs on its own first, and again beside every iteration of the listings, which
// print their processor time over the floors' walked beside them: the warm listings
// `floor_ratio` (clips only) and `floor_ratio_every_file`, the cold text listing
// `cold_floor_ratio`.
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
#include <unistd.h>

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

enum class Floor { ClipsOnly, EveryFile, ColdRead };

// One bare walk of the bench's folders: readdir, one `statx` (relative to the folder's
// descriptor) per clip or per file, and the cold header read per clip when asked.
std::size_t floor_walk(const fs::path& root, Floor floor) {
    std::size_t clips = 0;
    std::vector<fs::path> dirs{root};
    std::vector<char> header(8192);
    while (!dirs.empty()) {
        const fs::path d = dirs.back();
        dirs.pop_back();
        DIR* dir = ::opendir(d.c_str());
        if (!dir) continue;
        const int dfd = ::dirfd(dir);
        while (dirent* e = ::readdir(dir)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (e->d_type == DT_DIR) {
                dirs.push_back(d / std::string(name));
                continue;
            }
            // The camera recordings beside some clips end in ".cam.mp4": files, not clips.
            const bool clip = name.ends_with(".mp4") && !name.ends_with(".cam.mp4");
            if (!clip && floor == Floor::ClipsOnly) continue;
            struct statx sx {};
            if (::statx(dfd, e->d_name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0 || !clip)
                continue;
            ++clips;
            if (floor != Floor::ColdRead) continue;
            const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            if (::fstat(fd, &st) == 0) benchmark::DoNotOptimize(::pread(fd, header.data(), header.size(), 0));
            ::close(fd);
        }
        ::closedir(dir);
    }
    return clips;
}

// One benchmark's listings with the floors walked beside them: each iteration walks
// the floors too (the benchmark's clock paused; before the listing in one iteration,
// after it in the next), so a ratio compares processor time spent on the same busy
// machine at the same moments, not in two runs minutes apart.
class BesideFloors {
public:
    BesideFloors(benchmark::State& state, fs::path root, std::vector<Floor> floors)
        : state_(state), root_(std::move(root)), floors_(std::move(floors)), floor_ms_(floors_.size()) {}

    // One iteration: `prepare` (untimed), then `listing`.
    template <class Prepare, class Listing>
    void iteration(Prepare&& prepare, Listing&& listing) {
        const bool floors_first = iterations_++ % 2 == 0;
        state_.PauseTiming();
        if (floors_first) walk_floors();
        prepare();
        state_.ResumeTiming();
        const double t0 = thread_cpu_ms();
        listing();
        list_ms_ += thread_cpu_ms() - t0;
        if (!floors_first) {
            state_.PauseTiming();
            walk_floors();
            state_.ResumeTiming();
        }
    }

    // `cpu_ms` per listing, and for each floor its processor time per walk and the
    // listing's over it: `floor_ratio` (clips only), `floor_ratio_every_file`,
    // `cold_floor_ratio`.
    void report() {
        const double runs = double(std::max<std::size_t>(iterations_, 1));
        const double list = list_ms_ / runs;
        state_.counters["cpu_ms"] = list;
        for (std::size_t i = 0; i < floors_.size(); ++i) {
            const double floor = floor_ms_[i] / runs;
            const char* ratio = floors_[i] == Floor::ClipsOnly   ? "floor_ratio"
                                : floors_[i] == Floor::EveryFile ? "floor_ratio_every_file"
                                                                 : "cold_floor_ratio";
            const char* ms = floors_[i] == Floor::ClipsOnly   ? "floor_cpu_ms"
                             : floors_[i] == Floor::EveryFile ? "floor_every_file_cpu_ms"
                                                              : "cold_floor_cpu_ms";
            state_.counters[ms] = floor;
            if (floor > 0) state_.counters[ratio] = list / floor;
        }
    }

private:
    void walk_floors() {
        for (std::size_t i = 0; i < floors_.size(); ++i) {
            const double t0 = thread_cpu_ms();
            benchmark::DoNotOptimize(floor_walk(root_, floors_[i]));
            floor_ms_[i] += thread_cpu_ms() - t0;
        }
    }

    benchmark::State& state_;
    fs::path root_;
    std::vector<Floor> floors_;
    std::vector<double> floor_ms_;
    double list_ms_ = 0;
    std::size_t iterations_ = 0;
};

// What the command does: the walk and the reply's JSON text.
void BM_ListClipsTextWarm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<fs::path> folders{clip_folder(n)};
    clip_list_testing::reset();
    (void)list_clips_text(folders, ClipDateFormat::Ymd);
    BesideFloors beside(state, folders[0], {Floor::ClipsOnly, Floor::EveryFile});
    for (auto _ : state) {
        beside.iteration([] {}, [&] {
            auto text = list_clips_text(folders, ClipDateFormat::Ymd);
            benchmark::DoNotOptimize(text);
        });
    }
    beside.report();
    state.SetComplexityN(n);
}

// Every header and sidecar read again (the daemon's caches empty; the kernel's are
// warm, as they are for a UI asking again after the daemon restarted). The first cold
// listing of the process is timed apart (`first_cpu_ms`): the memory its caches fill
// is new to the process then, and the page faults of those ~20 MB for 10,000 clips
// are a large part of its time; the iterations reuse memory freed by the one before.
void BM_ListClipsTextCold(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<fs::path> folders{clip_folder(n)};
    static std::map<int, double> first_ms;
    if (!first_ms.contains(n)) {
        clip_list_testing::reset();
        const double t0 = thread_cpu_ms();
        benchmark::DoNotOptimize(list_clips_text(folders, ClipDateFormat::Ymd));
        first_ms[n] = thread_cpu_ms() - t0;
    }
    state.counters["first_cpu_ms"] = first_ms[n];
    BesideFloors beside(state, folders[0], {Floor::ColdRead});
    for (auto _ : state) {
        beside.iteration([] { clip_list_testing::reset(); }, [&] {
            auto text = list_clips_text(folders, ClipDateFormat::Ymd);
            benchmark::DoNotOptimize(text);
        });
    }
    beside.report();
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
    BesideFloors beside(state, folders[0], {Floor::ClipsOnly, Floor::EveryFile});
    for (auto _ : state) {
        beside.iteration([] {}, [&] {
            auto list = list_clips_json(folders, ClipDateFormat::Ymd);
            benchmark::DoNotOptimize(list);
        });
    }
    beside.report();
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

void run_floor(benchmark::State& state, Floor floor) {
    const int n = static_cast<int>(state.range(0));
    const fs::path root = clip_folder(n);
    const double t0 = thread_cpu_ms();
    for (auto _ : state) {
        if (floor_walk(root, floor) != static_cast<std::size_t>(n)) state.SkipWithError("wrong clip count");
    }
    state.counters["cpu_ms"] = (thread_cpu_ms() - t0) / double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.SetComplexityN(n);
}

// The floor on this machine: list the folders and stat each clip, nothing else.
void BM_ReaddirStatFloor(benchmark::State& state) { run_floor(state, Floor::ClipsOnly); }
// The same with one stat per file the walk meets, sidecars included.
void BM_ReaddirStatEveryFileFloor(benchmark::State& state) { run_floor(state, Floor::EveryFile); }
// The cold floor: every file stated, and each clip's header read.
void BM_ColdReadFloor(benchmark::State& state) { run_floor(state, Floor::ColdRead); }

BENCHMARK(BM_ReaddirStatFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ReaddirStatEveryFileFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ColdReadFloor)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ListClipsTextCold)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ListClipsTextWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ListClipsCold)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ListClipsWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ScanClipsWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
