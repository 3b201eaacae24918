// Icons of the games page:
//  - `normalize_icon_image` of a 3840x2160 JPEG beside the same three steps done bare
//    by the libraries themselves (libjpeg-turbo's decode to RGBA, libswscale's Lanczos
//    resize to 128x72, libpng's encode of the 128x128 canvas);
//  - `game_icons_for` of 200 names, warm (every name already through the executable
//    step; 100 with an icon in the folder, 100 without).
//
// The fixture JPEG is drawn once with the ffmpeg program in a temporary root.
#include <benchmark/benchmark.h>
#include <png.h>
#include <stdlib.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "core/folders.h"
#include "games/game_icons.h"
#include "util/atomic_file.h"

namespace {

namespace fs = std::filesystem;

// Lives for the whole run and is shared by the icon benchmarks. The JPEG is kept in memory so that
// no timed loop reads the disk, and the icons that GameIconsFor200Warm writes lie under the same
// root, so the destructor removes them too.
struct Fixture {
    fs::path root;
    std::string jpeg;
    Fixture() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vantle-bench-icons-XXXXXX";
        root = ::mkdtemp(tmpl);
        const fs::path file = root / "big.jpg";
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=s=3840x2160 -frames:v 1 -q:v 3 '" +
                                file.string() + "'";
        if (std::system(cmd.c_str()) != 0) std::abort();
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        jpeg = s.str();
        ::setenv("VANTLE_SANDBOX", root.c_str(), 1);
        vantle::config_dir_testing::reset_for_tests();
    }
    ~Fixture() { fs::remove_all(root); }
};

// Built on the first call. The benchmarks call it ahead of their loops, which keeps the ffmpeg run
// out of the timing.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// libpng hands over its output in pieces; the io pointer is the string given to png_set_write_fn,
// and each piece goes on its end.
void png_append(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
// Needed although it does nothing: given a null flush function, libpng would fall back to its own,
// which treats the io pointer as a FILE*.
void png_no_flush(png_structp) {}

// The three library steps with nothing of the daemon's between them.
std::string bare_steps(const std::string& jpeg) {
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, cs = 0;
    tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &cs);
    // Widening w first keeps the product out of int arithmetic; for 3840x2160 it comes to
    // 33,177,600 bytes.
    std::vector<unsigned char> rgba(std::size_t(w) * h * 4);
    // Pitch 0 means tightly packed rows of w * 4 bytes, which src_stride below relies on.
    tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgba.data(), w, 0, h,
                  TJPF_RGBA, 0);
    tjDestroy(tj);

    // Fixed for a 16:9 source: 128 * 2160 / 3840 = 72. Another shape would be stretched.
    const int nw = 128, nh = 72;
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_RGBA, nw, nh, AV_PIX_FMT_RGBA, SWS_LANCZOS, nullptr, nullptr,
                                     nullptr);
    // Zeroed, so the rows the picture does not cover stay fully transparent.
    std::vector<unsigned char> canvas(128 * 128 * 4, 0);
    const uint8_t* src[1] = {rgba.data()};
    const int src_stride[1] = {w * 4};
    // Centres the picture: (128 - 72) / 2 = 28 empty rows, so it starts 28 * 512 = 14,336 bytes
    // in, with another 28 rows left below.
    uint8_t* dst[1] = {canvas.data() + ((128 - nh) / 2) * 128 * 4};
    const int dst_stride[1] = {128 * 4};
    sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
    sws_freeContext(sws);

    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Has to come before png_write_info, which already produces output.
    png_set_write_fn(png, &out, png_append, png_no_flush);
    png_set_IHDR(png, info, 128, 128, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < 128; ++y) png_write_row(png, canvas.data() + y * 128 * 4);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

void NormalizeIcon4k(benchmark::State& state) {
    const std::string& jpeg = fixture().jpeg;
    for (auto _ : state) benchmark::DoNotOptimize(vantle::games::normalize_icon_image(jpeg));
}
BENCHMARK(NormalizeIcon4k)->Unit(benchmark::kMillisecond);

void BareLibrarySteps4k(benchmark::State& state) {
    const std::string& jpeg = fixture().jpeg;
    for (auto _ : state) benchmark::DoNotOptimize(bare_steps(jpeg));
}
BENCHMARK(BareLibrarySteps4k)->Unit(benchmark::kMillisecond);

void GameIconsFor200Warm(benchmark::State& state) {
    const fs::path icons = fixture().root / "config" / "vantle" / "icons";
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) {
        names.push_back("Game Number " + std::to_string(i));
        // Even numbers get a file, which gives the 100 with and 100 without. The content is one
        // byte and not a picture, so only the file's name matters here.
        if (i % 2 == 0) (void)vantle::write_file_atomic(icons / (vantle::games::icon_file_stem(names.back()) + ".png"), "x");
    }
    (void)vantle::games::handle_game_icons_for(names, {});
    for (auto _ : state) benchmark::DoNotOptimize(vantle::games::handle_game_icons_for(names, {}));
}
BENCHMARK(GameIconsFor200Warm)->Unit(benchmark::kMicrosecond);

}  // namespace
