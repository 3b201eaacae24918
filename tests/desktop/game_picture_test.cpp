// The desktop tests' game shows a picture the capture's frozen-picture watchdog sees
// moving: encoded as the daemon encodes the desktop tests' recording (the game's size,
// the default settings' frame rate and bitrate, the same encoder arguments), its frames
// between keyframes are on average no smaller than the watchdog's threshold. Were they,
// every desktop test that outlives the watchdog's 30 seconds (any of them, on a loaded
// machine) would see its capture started over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/watchdogs.h"
#include "desktop/game_picture.h"
#include "e2e/harness.h"
#include "encoder/ffmpeg.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

TEST(DesktopTestGame, ItsPictureIsNotTakenForAFrozenOne) {
    constexpr std::uint32_t kWidth = 640, kHeight = 360;  // the desktop end-to-end tests' game
    const Settings settings = settings_default();
    const std::uint32_t fps = settings.fps;
    const std::uint32_t kbps = effective_bitrate_kbps(settings);
    TempDir dir;

    // Two seconds of the picture, as the daemon's encoder is fed it (NV12).
    std::string bgra(std::size_t(kWidth) * kHeight * 4 * fps * 2, '\0');
    const std::size_t frame_bytes = std::size_t(kWidth) * kHeight * 4;
    for (std::size_t i = 0; i * frame_bytes < bgra.size(); ++i)
        draw_game_picture(i, kWidth, kHeight, std::size_t(kWidth) * 4,
                          reinterpret_cast<std::uint8_t*>(bgra.data()) + i * frame_bytes);
    write_file(dir.path() / "game.bgra", bgra);
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    ASSERT_TRUE(run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                             "rawvideo", "-pix_fmt", "bgra", "-s", size, "-i", (dir.path() / "game.bgra").string(),
                             "-pix_fmt", "nv12", "-f", "rawvideo", (dir.path() / "game.nv12").string()}));

    auto args = ffmpeg_encoder_args(FfmpegCodec::Libx264, fps, kWidth, kHeight, kbps);
    ASSERT_TRUE(args);
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-y"};
    for (auto& a : *args) {
        if (a == "pipe:0") a = (dir.path() / "game.nv12").string();
        if (a == "pipe:1") a = (dir.path() / "game.h264").string();
        argv.push_back(a);
    }
    ASSERT_TRUE(run_program(argv));

    const auto packets = run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "packet=size,flags", "-of",
                                      "json", (dir.path() / "game.h264").string()});
    ASSERT_TRUE(packets);
    auto parsed = json::parse_json(*packets);
    ASSERT_TRUE(parsed.ok());
    std::uint64_t bytes = 0, count = 0;
    for (const auto& p : (*parsed)["packets"]) {
        if (p["flags"].get<std::string>().find('K') != std::string::npos) continue;
        bytes += std::stoull(p["size"].get<std::string>());
        ++count;
    }
    ASSERT_GE(count, fps);
    EXPECT_GE(bytes / count, capture::frozen_threshold_bytes(kbps, fps))
        << "the frames between keyframes are on average " << bytes / count << " bytes at " << kbps << " kbps";
}

}  // namespace
}  // namespace vantle::testing
