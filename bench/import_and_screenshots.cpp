// New files in the library, each beside the program that sets its floor:
//  - a screenshot of a 3840x2160 frame: the PNG and its 320-px JPEG thumbnail, encoded
//    and written, beside the ffmpeg program turning the same raw BGRA frame into a PNG;
//  - the import copy of one large clip (2 GB, VANTLE_BENCH_IMPORT_MB to change it)
//    beside `cp` copying it.
//
// Fixtures are made once in a temporary folder (the frame by the ffmpeg program's test
// pattern, the clip from pseudo-random bytes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/child_job.h"
#include "core/event_sink.h"
#include "library/import_job.h"
#include "library/screenshot_image.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;

constexpr std::uint32_t kWidth = 3840, kHeight = 2160;

bool run_quietly(const std::string& program, const std::vector<std::string>& args) {
    ChildCommand cmd{fs::path(program)};
    cmd.args(args);
    auto out = cmd.output();
    return out.ok() && out->status.success();
}

struct BenchFolder {
    fs::path root;
    BenchFolder() {
        char tmpl[] = "/tmp/vantle-bench-files-XXXXXX";
        root = ::mkdtemp(tmpl);
    }
    ~BenchFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

BenchFolder& folder() {
    static BenchFolder f;
    return f;
}

// ---- Screenshot ------------------------------------------------------------------

const std::string& raw_frame() {
    static const std::string bytes = [] {
        const fs::path raw = folder().root / "frame.bgra";
        if (!run_quietly("/usr/bin/ffmpeg",
                         {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=3840x2160", "-frames:v", "1", "-pix_fmt", "bgra", "-f", "rawvideo",
                          raw.native()}))
            return std::string();
        auto r = read_small_file(raw, std::size_t(1) << 30);
        return r.ok() ? std::move(r).value() : std::string();
    }();
    return bytes;
}

void write_bench_file(const fs::path& p, const std::string& bytes) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)write_all(fd, bytes);
    ::close(fd);
}

void BM_ScreenshotPngAndThumbnail(benchmark::State& state) {
    const std::string& raw = raw_frame();
    if (raw.size() != std::size_t(kWidth) * kHeight * 4) return state.SkipWithError("no frame");
    const BgraFrame frame{reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size(), kWidth, kHeight};
    for (auto _ : state) {
        auto png = encode_screenshot(frame, ScreenshotFormat::Png);
        auto thumb = encode_screenshot_thumbnail(frame);
        if (!png.ok() || !thumb.ok()) return state.SkipWithError("encode failed");
        write_bench_file(folder().root / "ours.png", *png);
        write_bench_file(folder().root / "ours-thumb.jpg", *thumb);
        state.counters["png_bytes"] = static_cast<double>(png->size());
    }
}
BENCHMARK(BM_ScreenshotPngAndThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FfmpegProgramPng(benchmark::State& state) {
    if (raw_frame().empty()) return state.SkipWithError("no frame");
    const fs::path raw = folder().root / "frame.bgra", out = folder().root / "ffmpeg.png";
    for (auto _ : state) {
        if (!run_quietly("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "rawvideo",
                                             "-pix_fmt", "bgra", "-s", "3840x2160", "-i", raw.native(), "-frames:v",
                                             "1", out.native()}))
            return state.SkipWithError("ffmpeg failed");
        std::error_code ec;
        state.counters["png_bytes"] = static_cast<double>(fs::file_size(out, ec));
    }
}
BENCHMARK(BM_FfmpegProgramPng)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- Import copy -----------------------------------------------------------------

class NoEvents final : public EventSink {
public:
    Status emit(std::string_view, const json::Json&) override { return Ok(); }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return false; }
};

// A folder holding one large clip of pseudo-random bytes.
const fs::path& big_clip_folder() {
    static const fs::path dir = [] {
        const char* mb_text = std::getenv("VANTLE_BENCH_IMPORT_MB");
        const std::uint64_t mb = mb_text ? std::strtoull(mb_text, nullptr, 10) : 2048;
        const fs::path d = folder().root / "source";
        fs::create_directories(d);
        const int fd = ::open((d / "Game 2024-05-01.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<std::uint64_t> block((1u << 20) / 8);
        std::mt19937_64 rng(42);
        for (std::uint64_t i = 0; i < mb && fd >= 0; ++i) {
            for (auto& w : block) w = rng();
            (void)write_all(fd, block.data(), block.size() * 8);
        }
        // On the disk before any timing: neither copy should pay for its writeback.
        if (fd >= 0) (void)::fsync(fd);
        if (fd >= 0) ::close(fd);
        return d;
    }();
    return dir;
}

void BM_ImportCopy(benchmark::State& state) {
    const fs::path& source = big_clip_folder();
    Settings settings;
    settings.output_dir = (folder().root / "clips").native();
    NoEvents sink;
    auto import_once = [&] {
        ImportedKeys keys;  // nothing imported before, nothing saved
        return run_import(settings, "/usr/bin/ffmpeg", {{ImportSource::Folder, source.native()}}, ImportMode::Copy,
                          keys, sink)
                   .imported == 1;
    };
    std::error_code ec;
    // One copy before timing, as for cp: whichever ran first would pay for the
    // writeback the fixture left behind.
    (void)import_once();
    fs::remove_all(settings.output_dir, ec);
    for (auto _ : state) {
        if (!import_once()) return state.SkipWithError("import failed");
        state.PauseTiming();
        fs::remove_all(settings.output_dir, ec);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImportCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CpCopy(benchmark::State& state) {
    const fs::path& source = big_clip_folder();
    const fs::path target = folder().root / "cp-copy.mp4";
    auto cp_once = [&] { return run_quietly("/bin/cp", {(source / "Game 2024-05-01.mp4").native(), target.native()}); };
    std::error_code ec;
    (void)cp_once();
    fs::remove(target, ec);
    for (auto _ : state) {
        if (!cp_once()) return state.SkipWithError("cp failed");
        state.PauseTiming();
        fs::remove(target, ec);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CpCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
