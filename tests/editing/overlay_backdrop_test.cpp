// The overlay frame sequence (reading, list text, folder, failures) and the stored
// backdrop's size rule and its save.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>

#include <fmt/format.h>

#include "editing/backdrop.h"
#include "editing/overlay_sequence.h"
#include "image/jpeg.h"
#include "image/picture_fixture.h"
#include "util/text.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace editing;

// Lists the sequence folders directly under `work`. The error code makes a folder that can't be
// opened give an empty list instead of an exception.
std::vector<fs::path> overlay_folders(const fs::path& work) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec))
        if (e.path().filename().string().rfind("vantle-overlay-", 0) == 0) out.push_back(e.path());
    return out;
}

TEST(OverlaySequenceTest, FramesReadInBothFormsAndBadOnesAreNamed) {
    // Turns either outcome into one string, "png:duration" of the first frame or the error, so
    // that each case is a single comparison. The text must be valid JSON, because the parse result
    // is dereferenced unchecked.
    const auto read = [](const char* text) {
        auto r = read_overlay_frames(*json::parse_json(text));
        return r.ok() ? fmt::format("{}:{}", (*r)[0].png, (*r)[0].duration_ms) : r.error();
    };
    EXPECT_EQ(read(R"([["QUJD",40]])"), "QUJD:40");
    // The object form ignores fields it does not know, here x.
    EXPECT_EQ(read(R"([{"png":"QUJD","duration_ms":40,"x":1}])"), "QUJD:40");
    EXPECT_EQ(read(R"([{"png":"QUJD"}])"), "missing field `duration_ms`");
    EXPECT_EQ(read(R"([["QUJD"]])"), "invalid length 1, expected struct OverlayFrame with 2 elements");
    EXPECT_EQ(read(R"([{"png":"A","duration_ms":-1}])"), "invalid value: integer `-1`, expected u32");
    // 5000000000 is above the u32 maximum of 4294967295 and must be refused, not wrapped to a
    // smaller duration.
    EXPECT_EQ(read(R"([{"png":"A","duration_ms":5000000000}])"), "invalid value: integer `5000000000`, expected u32");
    EXPECT_EQ(read(R"([{"png":1,"duration_ms":1}])"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read(R"({"png":"A"})"), "invalid type: map, expected a sequence");
    EXPECT_EQ(read("null"), "invalid type: null, expected a sequence");
}

TEST(OverlaySequenceTest, TheListNamesEachFrameAndTheLastOneAgain) {
    // Durations are milliseconds written as seconds, 1500 as 1.500. The last file is named again
    // without a duration because the concat reader may otherwise not hold the final picture for
    // its time.
    EXPECT_EQ(overlay_list_text({1500}), "ffconcat version 1.0\nfile '00000.png'\nduration 1.500\nfile '00000.png'\n");
    const std::string list = overlay_list_text(std::vector<std::uint32_t>(4000, 33));
    // 4000 frames end at index 3999, since names count from 00000 with five digits.
    EXPECT_NE(list.find("file '03999.png'\nduration 0.033\nfile '03999.png'\n"), std::string::npos);
    // A duration of 0 still gets its own line, so the entries stay in step with the frames.
    EXPECT_EQ(overlay_list_text({0, 7}),
              "ffconcat version 1.0\nfile '00000.png'\nduration 0.000\nfile '00001.png'\nduration 0.007\n"
              "file '00001.png'\n");
}

TEST(OverlaySequenceTest, FilesGoIntoAFreshWorkFolderAndFailuresLeaveNothing) {
    // The sandbox must stand before the first call: the function takes no folder and makes its own
    // under root.work().
    SandboxRoot root;
    // These bytes are no real picture, so the files must hold exactly what Base64 decodes to, with
    // no check of the content.
    const std::string png = "\x89PNG any bytes";
    std::vector<OverlayFrame> frames = {{text::base64_encode(png), 40}, {text::base64_encode("second"), 1500}};
    auto list = prepare_overlay_sequence_files(frames);
    ASSERT_TRUE(list.ok()) << list.error();
    // The call returns the path of the list, and the folder that holds it belongs to the caller,
    // who removes it.
    const fs::path folder = fs::path(*list).parent_path();
    EXPECT_EQ(folder.parent_path(), root.work());
    EXPECT_EQ(fs::path(*list).filename(), "overlay-frames.txt");
    EXPECT_EQ(read_file(folder / "00000.png"), png);
    EXPECT_EQ(read_file(folder / "00001.png"), "second");
    EXPECT_EQ(read_file(*list), overlay_list_text({40, 1500}));
    // The same frames again get another folder, so two renders can't overwrite each other's files.
    auto again = prepare_overlay_sequence_files(frames);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(*again, *list);
    // Both good folders are removed here so that the emptiness checks below see only what failed
    // calls left.
    fs::remove_all(folder);
    fs::remove_all(fs::path(*again).parent_path());

    // Frames 0 to 2 and 4 are good and only index 3 is broken. The message counts from 0, and
    // nothing of the good frames may remain.
    frames.resize(5, frames[0]);
    frames[3].png = "not base64!";
    EXPECT_EQ(prepare_overlay_sequence_files(frames).error(), "overlay frame 3: invalid Base64");
    EXPECT_TRUE(overlay_folders(root.work()).empty());
    EXPECT_EQ(prepare_overlay_sequence_files({}).error(), "No overlay frames to render.");
    // One frame past the limit of 4000 is refused, again without leaving a folder.
    EXPECT_EQ(prepare_overlay_sequence_files(std::vector<OverlayFrame>(4001, frames[0])).error(),
              "Overlay sequence is too long (4001 frames).");
    EXPECT_TRUE(overlay_folders(root.work()).empty());
}

TEST(BackdropTest, TheStoredSizeKeepsTheLongerSideWithin2160) {
    const struct {
        // Source width and height, then the stored ones. 3840x2160 gives 2160 * 2160 / 3840 =
        // 1215, and 2160x4000 gives 1166.4, stored as 1166. For 20000x5 the short side would be
        // 0.54 and is raised to 2. Pictures already within 2160 keep their size.
        std::uint32_t w, h, sw, sh;
    } cases[] = {
        {3840, 2160, 2160, 1215}, {4000, 3000, 2160, 1620}, {2160, 4000, 1166, 2160},
        {2160, 2160, 2160, 2160}, {20000, 5, 2160, 2},      {2, 2, 2, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backdrop_size(c.w, c.h), std::make_pair(c.sw, c.sh)) << c.w << "x" << c.h;
}

TEST(BackdropTest, ASaveThatDoesNotReachTheDiskKeepsTheOldPicture) {
    TempDir dir;
    const fs::path target = dir.path() / "backdrop.jpg";
    image::Image rgb = pattern_image(64, 64, 3);
    // The first save has to work, as its bytes are what the failed save must leave untouched.
    ASSERT_TRUE(save_backdrop_jpeg(rgb, target).ok());
    const std::string old = read_file(target);
    EXPECT_FALSE(fs::exists(dir.path() / "backdrop.jpg.part"));

    // A file-size limit makes the write fail part way, as a full disk would.
    rgb = pattern_image(512, 512, 3);
    // The present limit is kept so that it can be put back after the failing save.
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    // SIGXFSZ ends the process by default. Ignored, it lets the write past the limit return an
    // error that the save can report.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    // Only the soft limit drops to 1000 bytes. The hard limit stays, because a process without
    // privileges could not raise it again.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The status is only stored here. An ASSERT before the limit and the handler are restored
    // could leave the test early and make later tests fail on their own writes.
    const Status st = save_backdrop_jpeg(rgb, target);
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(st.ok());
    // Only the start of the message is fixed; the reason that follows it is left open.
    EXPECT_EQ(st.error().rfind("Couldn't save the background: ", 0), 0u) << st.error();
    EXPECT_FALSE(fs::exists(dir.path() / "backdrop.jpg.part"));
    // The target still holds the first picture byte for byte, so the failed write never touched
    // it.
    EXPECT_EQ(read_file(target), old);
}

}  // namespace
}  // namespace vantle::testing
