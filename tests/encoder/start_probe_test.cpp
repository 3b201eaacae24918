// Reading the video stream's start out of the encoder program's input description.
#include <gtest/gtest.h>

#include "encoder/start_probe.h"

namespace vantle {
namespace {

TEST(VideoStartProbe, StartTimesOfVideoStreamLines) {
    struct Case {
        const char* description;
        std::vector<std::string> starts;
    };
    const Case cases[] = {
        // Older programs print the start on the stream line; only video lines count.
        {"  Stream #0:0(und): Video: h264, 1920x1080, start 0.033000 (default)\r\n"
         "  Stream #0:1(und): Audio: aac, start 0.021000\n",
         {"0.033000"}},
        // No start on the line (FFmpeg 5.1 prints none there).
        {"    Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p, 1920x1080\n", {"0"}},
        // Cut after the last digit or point, and before a second "start ".
        {"Stream #0:0: Video: h264, start 1.5s, start 2.0\n", {"1.5"}},
        {"Stream #0:0: Video: h264, start abc\n", {"0"}},
        {"Stream #0:0: Video: a\nStream #0:1: Video: b, start 3\n", {"0", "3"}},
        {"Duration: 00:00:10.00, start: 0.000000\nInput #0\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(video_start_times(c.description), c.starts) << c.description;
}

}  // namespace
}  // namespace vantle
