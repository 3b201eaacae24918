// Pictures made at test time with the ffmpeg program, and a test-recorder root for
// tests that reach the configuration and work folders.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "image/image.h"

namespace vantle::testing {

// Runs `ffmpeg -y <args> <out>` quietly; true when it succeeded.
bool make_with_ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& out);

// A `seconds` long testsrc2 animation of w x h at `fps`, as `-vf` filters allow.
std::vector<std::string> testsrc_input(int w, int h, int fps, double seconds);

// Every frame of a picture file as ffmpeg decodes it, RGBA, w*h*4 bytes a frame.
std::vector<std::string> ffmpeg_rgba_frames(const std::filesystem::path& file, int w, int h);

// A picture of w x h whose samples follow a simple pattern of x, y and the channel.
image::Image pattern_image(std::uint32_t w, std::uint32_t h, std::uint8_t channels, std::uint8_t depth = 8);

// VANTLE_SANDBOX set to a fresh temporary root for the test's time.
class SandboxRoot {
public:
    SandboxRoot();
    ~SandboxRoot();
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path config() const { return path() / "config" / "vantle"; }
    std::filesystem::path work() const { return path() / "cache" / "work"; }

private:
    TempDir dir_;
};

}  // namespace vantle::testing
