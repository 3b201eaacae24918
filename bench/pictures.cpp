// The export pictures' slow commands, each beside ImageMagick's `convert` doing the
// same decode, resize and encode:
//  - `import_backdrop` of an 8000x6000 JPEG (to 2160x1620, Lanczos, JPEG quality 92
//    without chroma subsampling);
//  - `import_sticker` of a 240-frame 640x360 GIF (frames to 512x288 PNGs);
// and `list_stickers` with 200 imported stickers beside a bare read of the 204
// meta.json files.
//
// Fixtures are made once with the ffmpeg program in a temporary test-recorder root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/folders.h"
#include "editing/backdrop.h"
#include "editing/sticker_library.h"
#include "util/atomic_file.h"

// Times the editing handlers in this process and runs `convert` as a child process for comparison.
// The first benchmark to call `fixture()` makes a temporary root, points VANTLE_SANDBOX at it and
// generates the JPEG and GIF. Each benchmark asks for the fixture before touching the sticker
// library, because the variable must be set by then. The sticker import and the two listing
// benchmarks share one library under that process-wide setting, so entries left by one can be seen
// by the next.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program with its output discarded and waits for it. The result is the exit code, or -1 if
// the spawn failed or a signal ended the child. `argv[0]` must be a full path, since `posix_spawn`
// does not search PATH.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which is taken by value and so outlives the
    // child's start.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns the temporary root and both inputs. `ok` turns true only when both ffmpeg runs exit with 0;
// a failed JPEG skips the GIF.
struct Fixture {
    fs::path root;
    fs::path jpeg, gif;
    bool ok = false;
    Fixture() {
        char tmpl[] = "/tmp/vantle-bench-pictures-XXXXXX";
        root = ::mkdtemp(tmpl);
        ::setenv("VANTLE_SANDBOX", root.c_str(), 1);
        jpeg = root / "big.jpg";
        gif = root / "long.gif";
        // The GIF's 24 frames a second for 10 seconds give 240 frames.
        ok = run({"/usr/bin/ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=8000x6000", "-frames:v", "1", "-q:v",
                  "3", jpeg.string()}) == 0 &&
             run({"/usr/bin/ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24:duration=10", "-loop",
                  "0", gif.string()}) == 0;
    }
    ~Fixture() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on the first call and removed at normal exit, so the slow generation happens once and
// outside the timed loops.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ImportBackdrop(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("no fixture");
    for (auto _ : state) {
        auto r = vantle::editing::handle_import_backdrop(f.jpeg.string());
        if (!r.ok()) return state.SkipWithError(r.error().c_str());
    }
}
// Wall time is needed for a fair comparison: the CPU time of a `convert` child is not counted in
// this process.
BENCHMARK(BM_ImportBackdrop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ConvertBackdrop(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("no fixture");
    const std::string out = (f.root / "convert.jpg").string();
    // The box keeps the aspect ratio: 2160/8000 is 0.27, and 6000 * 0.27 gives 1620 rows.
    for (auto _ : state)
        if (run({"/usr/bin/convert", f.jpeg.string(), "-filter", "Lanczos", "-resize", "2160x2160", "-quality", "92",
                 "-sampling-factor", "1x1", out}) != 0)
            return state.SkipWithError("convert failed");
}
BENCHMARK(BM_ConvertBackdrop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ImportSticker(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("no fixture");
    auto lib = vantle::editing::sticker_library_dir();
    for (auto _ : state) {
        // Entries starting with `u` are cleared off the clock, so earlier imports don't pile up
        // between iterations.
        state.PauseTiming();
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(*lib, ec))
            if (e.path().filename().string()[0] == 'u') fs::remove_all(e.path(), ec);
        state.ResumeTiming();
        auto r = vantle::editing::handle_import_sticker(f.gif.string());
        if (!r.ok()) return state.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_ImportSticker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ConvertSticker(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.ok) return state.SkipWithError("no fixture");
    const fs::path out = f.root / "convert-frames";
    // `-coalesce` rebuilds full frames before resizing, since GIF frames may hold only the changed
    // area. The 512 box scales 640x360 by 0.8 to 512x288.
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(out, ec);
        fs::create_directories(out);
        if (run({"/usr/bin/convert", f.gif.string(), "-coalesce", "-filter", "Triangle", "-resize", "512x512",
                 (out / "f%04d.png").string()}) != 0)
            return state.SkipWithError("convert failed");
    }
}
BENCHMARK(BM_ConvertSticker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// 200 imported stickers, copies of one small sticker under their own ids.
fs::path library_of_200() {
    // Filled once, on the first call; both listing benchmarks call this before their loops, so the
    // writes are not timed.
    static const fs::path lib = [] {
        auto dir = vantle::editing::sticker_library_dir();
        const fs::path l = *dir;
        vantle::editing::install_builtin_stickers(l);
        vantle::editing::StickerMeta m;
        m.w = m.h = 64;
        m.delays_ms.assign(24, 100);
        m.source = "source.gif";
        m.hash = std::string(64, 'a');
        for (int i = 0; i < 200; ++i) {
            // The ids are `u` and 16 hex digits, from `u0000000000000100` to `u00000000000001c7`
            // for i = 199.
            m.id = fmt::format("u{:016x}", 0x100 + i);
            m.added = 1700000000 + i;
            fs::create_directories(l / m.id);
            (void)vantle::write_file_atomic(l / m.id / "meta.json", vantle::editing::sticker_meta_text(m));
        }
        return l;
    }();
    return lib;
}

void BM_ListStickers(benchmark::State& state) {
    if (!fixture().ok) return state.SkipWithError("no fixture");
    library_of_200();
    for (auto _ : state) {
        auto r = vantle::editing::handle_list_stickers();
        // The check is a lower bound because a sticker left by `BM_ImportSticker` may still be in
        // the library.
        if (!r.ok() || r->size() < 204) return state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ListStickers)->Unit(benchmark::kMillisecond);

void BM_ReadMetaFiles(benchmark::State& state) {
    if (!fixture().ok) return state.SkipWithError("no fixture");
    const fs::path lib = library_of_200();
    for (auto _ : state) {
        std::size_t bytes = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(lib, ec)) {
            // Reads without parsing, with a limit of 1 MiB a file; entries whose read fails add
            // nothing.
            auto text = vantle::read_small_file(e.path() / "meta.json", 1 << 20);
            if (text.ok()) bytes += text->size();
        }
        // Using the total keeps the compiler from dropping the summing as dead code.
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ReadMetaFiles)->Unit(benchmark::kMillisecond);

}  // namespace
