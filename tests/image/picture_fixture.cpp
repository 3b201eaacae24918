/*
 * Runs the ffmpeg program to make pictures and to turn them into raw RGBA, which gives tests a
 * second opinion on the image code. Both directions go through run_program. A failed run yields
 * false or an empty list, so callers check the result before they index it. Pattern images and the
 * sandbox root need no program.
 */
#include "image/picture_fixture.h"

#include <cstdlib>

#include "core/folders.h"
#include "pipeline/media_fixture.h"

namespace vantle::testing {

namespace fs = std::filesystem;

bool make_with_ffmpeg(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The output path must come last, since ffmpeg applies the options before a path to that file.
    argv.push_back(out.string());
    return run_program(argv).has_value();
}

std::vector<std::string> testsrc_input(int w, int h, int fps, double seconds) {
    return {"-f", "lavfi", "-i", "testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                     ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(seconds)};
}

std::vector<std::string> ffmpeg_rgba_frames(const fs::path& file, int w, int h) {
    auto out = run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-i", file.string(),
                            "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    std::vector<std::string> frames;
    if (!out) return frames;
    const std::size_t size = std::size_t(w) * h * 4;
    // The stream has no frame marks, so w and h must be the true size: 64x48 is cut every 12288
    // bytes. An incomplete last frame is dropped.
    for (std::size_t at = 0; at + size <= out->size(); at += size) frames.push_back(out->substr(at, size));
    return frames;
}

image::Image pattern_image(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth) {
    image::Image im;
    im.width = w;
    im.height = h;
    im.channels = channels;
    im.depth = depth;
    im.pixels.resize(im.row_bytes() * h);
    // i counts bytes, not pixels: byte 7 gets 259 + 1 = 260, which wraps to 4.
    for (std::size_t i = 0; i < im.pixels.size(); ++i) im.pixels[i] = std::uint8_t((i * 37 + i / 7) & 0xff);
    return im;
}

SandboxRoot::SandboxRoot() {
    ::setenv("VANTLE_SANDBOX", dir_.path().c_str(), 1);
    // Comes after the variable is set, so the folders are worked out from the new root.
    config_dir_testing::reset_for_tests();
}

SandboxRoot::~SandboxRoot() {
    ::unsetenv("VANTLE_SANDBOX");
    // The folder itself goes after this body, when dir_ is destroyed, so the variable never names
    // a deleted root.
    config_dir_testing::reset_for_tests();
}

}  // namespace vantle::testing
