// The GIF export's crop, graph, arguments and failure text.
#include <gtest/gtest.h>

#include "editing/gif.h"

namespace vantle::testing {
namespace {

using namespace editing;

// A rectangle equal to the whole picture gives an empty prefix; half the width is already a crop.
TEST(GifExport, CropPrefixOnlyForAPartOfThePicture) {
    EXPECT_EQ(gif_crop_prefix(0, 0, 1920, 1080, 1920, 1080), "");
    EXPECT_EQ(gif_crop_prefix(0, 0, 960, 1080, 1920, 1080), "crop=960:1080:0:0,");
    // The call takes x, y, width, height, while ffmpeg's crop wants width and height first, so
    // 100, 50, 640, 360 becomes 640:360:100:50.
    EXPECT_EQ(gif_crop_prefix(100, 50, 640, 360, 1920, 1080), "crop=640:360:100:50,");
    // The prefix is pasted in front of fps as it stands, so its own trailing comma is what joins
    // the two filters.
    EXPECT_EQ(gif_filter_graph("crop=960:1080:0:0,"),
              "crop=960:1080:0:0,fps=15,scale=480:-1:flags=lanczos,split[a][b];         "
              "[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=3");
}

TEST(GifExport, ANegativeStartSeeksToZeroButKeepsTheLength) {
    EXPECT_EQ(gif_encoder_args(-1, 5, "/c/A.mp4", "G", "/c/A (trim).gif"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss", "0.000", "-i",
                                        "/c/A.mp4", "-filter_complex", "G", "-loop", "0", "-t", "5.000",
                                        "/c/A (trim).gif"}));
    // Index 6 is the value after -ss, written with three decimals.
    EXPECT_EQ(gif_encoder_args(1.5, 2.25, "a", "G", "o")[6], "1.500");
}

TEST(GifExport, OnlyTheFirstThreeErrorLinesAreShown) {
    // The empty third line counts as one of the three, which leaves the trailing space after
    // "two".
    EXPECT_EQ(first_error_lines("one\r\ntwo\n\nfour\nfive\n"), "one two ");
    EXPECT_EQ(first_error_lines("only"), "only");
    EXPECT_EQ(first_error_lines(""), "");
}

}  // namespace
}  // namespace vantle::testing
