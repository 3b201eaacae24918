// The recap's moment list, filter graph, arguments and output name.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "editing/recap.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace editing;

TEST(RecapBuild, EqualPathTextsAreJoinedOnce) {
    // The comparison is by exact text: the second "/a.mp4" is dropped, while "/A.mp4" stays
    // because case counts. The order of first appearance is kept.
    EXPECT_EQ(recap_unique_paths({"/a.mp4", "/b.mp4", "/a.mp4", "/A.mp4"}),
              (std::vector<std::string>{"/a.mp4", "/b.mp4", "/A.mp4"}));
}

TEST(RecapBuild, GraphFitsOrFillsTheFrameAndGivesSilentMomentsSilence) {
    // A moment is a path, its length in seconds and whether it has sound.
    const std::vector<RecapMoment> moments = {{"/a.mp4", 12.5, true}, {"/b.mp4", 3.25, false}};
    // The concat filter with a=1 needs a sound stream for every part, so the silent second moment
    // gets generated silence cut to its 3.25 s. All parts are brought to the same size, frame
    // rate, pixel format and sound format, as concat can't join differing ones.
    EXPECT_EQ(recap_filter_graph(moments, false),
              "[0:v:0]fps=30,scale=1920:1080:force_original_aspect_ratio=decrease,"
              "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p[v0];"
              "[0:a:0]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo,asetpts=PTS-STARTPTS[a0];"
              "[1:v:0]fps=30,scale=1920:1080:force_original_aspect_ratio=decrease,"
              "pad=1920:1080:(ow-iw)/2:(oh-ih)/2:color=black,setsar=1,format=yuv420p[v1];"
              "anullsrc=r=48000:cl=stereo,atrim=duration=3.250,asetpts=PTS-STARTPTS[a1];"
              "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vout][aout]");
    const std::string vertical = recap_filter_graph(moments, true);
    // Only the first chain is compared, up to and including its semicolon. The vertical form
    // enlarges the picture until it covers 1080x1920 and crops the rest, where the wide form adds
    // black bars.
    EXPECT_EQ(vertical.substr(0, vertical.find(';') + 1),
              "[0:v:0]fps=30,scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,setsar=1,"
              "format=yuv420p[v0];");
}

TEST(RecapBuild, ArgumentsNameEveryMomentThenTheEncoding) {
    const std::vector<RecapMoment> moments = {{"/a.mp4", 1, true}, {"/b.mp4", 1, true}};
    // The inputs must come in the order of the moments, because the graph refers to them by
    // number: [0:v:0] is the first -i.
    EXPECT_EQ(recap_encoder_args(moments, "G", "/out/R.mp4"),
              (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", "/a.mp4", "-i",
                                        "/b.mp4", "-filter_complex", "G", "-map", "[vout]", "-map", "[aout]",
                                        "-c:v", "libx264", "-preset", "veryfast", "-crf", "21", "-pix_fmt",
                                        "yuv420p", "-c:a", "aac", "-b:a", "160k", "-movflags", "+faststart",
                                        "/out/R.mp4"}));
}

TEST(RecapBuild, ASecondRecapInTheSameSecondIsNumbered) {
    TempDir dir;
    const std::string date = "2025.03.07 - 21.04.59";
    // The date text is passed in, so the result does not depend on the clock. A free name gets no
    // number.
    EXPECT_EQ(recap_output_path(dir.path(), "Stream recap", date).filename(), "Stream recap 2025.03.07 - 21.04.59.mp4");
    // With the plain name and (2) both taken, the search goes on to (3). Numbering starts at 2, as
    // the unnumbered file is the first.
    write_file(dir.path() / "Stream recap 2025.03.07 - 21.04.59.mp4", "x");
    write_file(dir.path() / "Stream recap 2025.03.07 - 21.04.59 (2).mp4", "x");
    EXPECT_EQ(recap_output_path(dir.path(), "Stream recap", date).filename(),
              "Stream recap 2025.03.07 - 21.04.59 (3).mp4");
}

}  // namespace
}  // namespace vantle::testing
