// Trimming a clip in place (with its undo copy in the bin and the webcam re-cut) and
// GIF export, end to end through the encoder program beside the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e/editor_fixture.h"
#include "library/cam_meta.h"
#include "mp4/mp4_fixtures.h"
#include "mp4/probes.h"
#include "pipeline/media_fixture.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives 0 when the file cannot be examined. An inode number survives a rename within one file
// system but not a copy, so equal numbers before and after show that the clip itself was moved.
ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Hidden
// entries and folders are included, which is why `.vantle-recycle` turns up in the expectations.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Ace.mp4: 20 s, 1920x1080, sound tracks Game, Desktop, Microphone; its webcam
// recording starts 1.5 s into it; captions and marks beside it.
void write_ace(const fs::path& clips) {
    write_ffmpeg_clip(clips / "Ace.mp4", FfmpegClip{.seconds = 20.0, .width = 1920, .height = 1080, .audio_tracks = 3});
    write_ffmpeg_clip(clips / "Ace.cam.mp4", FfmpegClip{.seconds = 20.0, .audio_tracks = 0});
    CamMeta meta;
    meta.offset_ms = 1500;
    meta.width = 320;
    meta.height = 240;
    // A failed ASSERT here only leaves this helper; the calling test carries on without the rest
    // of the files.
    ASSERT_TRUE(write_cam_meta(clips / "Ace.mp4", meta).ok());
    write_file(clips / "Ace.captions.json", R"({"words":[]})");
    write_file(clips / "Ace.marks.json", "[2.0]");
}

TEST(TrimOverwriteEndToEnd, TheClipIsTrimmedInPlaceAndTheOriginalCanComeBack) {
    EditorDaemon e;
    write_ace(e.clips());
    const ino_t original = inode(e.clips() / "Ace.mp4");
    Daemon& d = e.start();
    ASSERT_TRUE(d.wait_event("daemon-ready"));

    auto reply = d.request(1, "overwrite_with_trim",
                           {{"source_path", (e.clips() / "Ace.mp4").string()},
                            {"start_seconds", 5},
                            {"end_seconds", 15},
                            {"new_title", "Best"}},
                           300s);
    const std::string best = (e.clips() / "Best.mp4").string();
    ASSERT_EQ(reply["data"], best) << reply;
    auto overwritten = d.wait_event("clip-overwritten");
    ASSERT_TRUE(overwritten);
    EXPECT_EQ((*overwritten)["payload"], best);
    auto secs = mp4::read_mp4_duration_secs(best);
    ASSERT_TRUE(secs);
    // 15 - 5 gives 10 seconds, with a small allowance because a cut lands on whole frames.
    EXPECT_NEAR(*secs, 10.0, 0.05);
    // The webcam recording starts 1500 ms into the clip, so clip time 5000 ms is 3500 ms into the
    // recording. Cutting there for the same 10000 ms makes both files start together, hence the
    // new offset of 0.
    EXPECT_TRUE(d.wait_stderr("trim: camera re-cut to 10000 ms from 3500 ms, offset now 0 ms")) << d.stderr_text();
    auto cam = read_cam_meta(best);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->offset_ms, 0);
    // Only the webcam files follow the trimmed clip. Captions and marks carry times of the uncut
    // clip, so they go to the bin with the original instead of staying beside the new one.
    EXPECT_EQ(names_in(e.clips()), (std::vector<std::string>{".vantle-recycle", "Best.cam.json", "Best.cam.mp4",
                                                              "Best.mp4"}));

    const fs::path bin = e.clips() / ".vantle-recycle";
    // Has to stop the test on failure, because the next line takes the first entry without
    // looking.
    ASSERT_EQ(names_in(bin).size(), 1u);
    const std::string entry = names_in(bin)[0];
    EXPECT_EQ(names_in(bin / entry),
              (std::vector<std::string>{"Ace (original).cam.json", "Ace (original).cam.mp4",
                                        "Ace (original).captions.json", "Ace (original).marks.json",
                                        "Ace (original).mp4", "recycled.json"}));
    EXPECT_EQ(inode(bin / entry / "Ace (original).mp4"), original);
    auto note = Json::parse(read_file(bin / entry / "recycled.json"));
    // The note names the "(original)" path, so a restore lands beside the trimmed clip and not on
    // top of it, even when the trim kept the old name.
    EXPECT_EQ(note["original"], (e.clips() / "Ace (original).mp4").string());

    auto restored = d.request(2, "restore_recycled", {{"entryId", entry}}, 60s);
    ASSERT_TRUE(restored["ok"].get<bool>()) << restored;
    EXPECT_EQ(inode(e.clips() / "Ace (original).mp4"), original);
    EXPECT_TRUE(fs::exists(e.clips() / "Ace (original).marks.json"));

    // A second in-place trim of a clip whose folder holds its restored original keeps
    // the next free name; a title of blanks renames nothing.
    fs::copy_file(best, e.clips() / "Ace.mp4");
    // "Ace (original).mp4" is taken by the restored file, so this undo copy must become "Ace
    // (original 2).mp4".
    auto again = d.request(3, "overwrite_with_trim",
                           {{"source_path", (e.clips() / "Ace.mp4").string()},
                            {"start_seconds", 1},
                            {"end_seconds", 3},
                            {"new_title", "   "}},
                           300s);
    EXPECT_EQ(again["data"], (e.clips() / "Ace.mp4").string()) << again;
    // Entry names are not predictable, so each entry is searched for the second copy.
    bool kept_second = false;
    for (const auto& name : names_in(bin))
        kept_second = kept_second || fs::exists(bin / name / "Ace (original 2).mp4");
    EXPECT_TRUE(kept_second);
}

TEST(TrimOverwriteEndToEnd, RefusedOverwritesLeaveTheClipAlone) {
    EditorDaemon e;
    write_ffmpeg_clip(e.clips() / "Ace.mp4", FfmpegClip{.seconds = 4.0});
    write_ffmpeg_clip(e.clips() / "Other.mp4", FfmpegClip{});
    Daemon& d = e.start();
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const std::string ace = (e.clips() / "Ace.mp4").string();
    const std::string before = read_file(ace);

    // Taken before the refused requests; an unchanged count afterwards shows that they were turned
    // down before the encoder was started.
    const int runs = e.encoder_runs();
    // A number sent as text counts as missing. A range of 2 to 2 is invalid, while 2 to 2.05 is
    // valid but, at 0.05 s, too short. The last case has a good range and fails only on the taken
    // name.
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"source_path", ace}, {"start_seconds", 1}}, "overwrite needs start_seconds and end_seconds"},
        {{{"source_path", ace}, {"start_seconds", "1"}, {"end_seconds", 2}},
         "overwrite needs start_seconds and end_seconds"},
        {{{"source_path", ace}, {"start_seconds", 2}, {"end_seconds", 2}}, "Invalid trim range."},
        {{{"source_path", ace}, {"start_seconds", 2}, {"end_seconds", 2.05}}, "Trim range is too short."},
        {{{"source_path", ace}, {"start_seconds", 1}, {"end_seconds", 2}, {"new_title", "Other"}},
         "A clip named 'Other.mp4' already exists."},
    };
    int id = 1;
    for (const auto& [args, message] : cases) EXPECT_EQ(error_of(d.request(id++, "overwrite_with_trim", args)), message);
    EXPECT_EQ(e.encoder_runs(), runs);

    // A file where the bin would go: no undo copy, so nothing is replaced.
    write_file(e.clips() / ".vantle-recycle", "not a folder");
    const std::string refused = error_of(d.request(
        id++, "overwrite_with_trim", {{"source_path", ace}, {"start_seconds", 1}, {"end_seconds", 2}}, 300s));
    // Only the start and the end are fixed; the system's own reason stands between them and may
    // differ.
    EXPECT_THAT(refused, StartsWith("Couldn't save over the original: a copy of it could not be kept in Recently "
                                    "deleted (create bin entry: "));
    EXPECT_THAT(refused, EndsWith("). The original is unchanged."));
    EXPECT_EQ(read_file(ace), before);
    // The exact list also shows that no temporary file of the abandoned trim was left in the
    // folder.
    EXPECT_EQ(names_in(e.clips()), (std::vector<std::string>{".vantle-recycle", "Ace.mp4", "Other.mp4"}));
    EXPECT_TRUE(d.wait_stderr("trim: could not keep the original for undo, nothing replaced: "));
}

// The GIF's loop count: the NETSCAPE2.0 application block's value.
std::optional<int> gif_loop_count(const std::string& bytes) {
    // The 11-byte name is followed by a length byte and a block id, so the count sits at offsets
    // 13 and 14, low byte first: 0x2C 0x01 would be 300. That is why 15 bytes must be available
    // from the match. A missing or cut-off block gives nullopt, which is distinct from a count of
    // 0.
    const std::size_t at = bytes.find("NETSCAPE2.0");
    if (at == std::string::npos || at + 15 > bytes.size()) return std::nullopt;
    return static_cast<unsigned char>(bytes[at + 13]) | (static_cast<unsigned char>(bytes[at + 14]) << 8);
}

TEST(GifExportEndToEnd, AStretchOfTheClipBecomesALoopingGif) {
    EditorDaemon e;
    write_ffmpeg_clip(e.clips() / "Ace.mp4", FfmpegClip{.seconds = 5.0, .width = 1920, .height = 1080});
    Daemon& d = e.start();
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const std::string ace = (e.clips() / "Ace.mp4").string();

    auto whole = d.request(1, "export_gif", {{"source_path", ace}, {"start_seconds", 1}, {"end_seconds", 4}}, 300s);
    const std::string gif = (e.clips() / "Ace (trim).gif").string();
    ASSERT_EQ(whole["data"], Json({{"path", gif}})) << whole;
    auto probe = ffprobe(gif);
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["streams"][0]["width"], 480);
    // A count of 0 means the GIF repeats forever; a GIF without the block would give nullopt and
    // fail here.
    EXPECT_EQ(gif_loop_count(read_file(gif)), 0);

    // The crop is given in fractions of the frame, so this keeps the left 960x1080 half. Scaled to
    // a width of 480 it is 540 high. The first GIF holds the name "(trim)", so this one gets
    // "(trim 2)".
    auto half = d.request(2, "export_gif",
                          {{"source_path", ace},
                           {"start_seconds", 1},
                           {"end_seconds", 2},
                           {"crop", {{"x", 0}, {"y", 0}, {"w", 0.5}, {"h", 1}}}},
                          300s);
    ASSERT_EQ(half["data"]["path"], (e.clips() / "Ace (trim 2).gif").string()) << half;
    probe = ffprobe(half["data"]["path"].get<std::string>());
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["streams"][0]["width"], 480);
    EXPECT_EQ((*probe)["streams"][0]["height"], 540);

    const int runs = e.encoder_runs();
    // Just over the cap, although the clip lasts only 5 seconds, so the limit is applied to the
    // requested range.
    EXPECT_EQ(error_of(d.request(3, "export_gif", {{"source_path", ace}, {"start_seconds", 0}, {"end_seconds", 30.001}})),
              "GIFs are capped at 30 seconds. Trim it shorter and try again.");
    // An explicit null is refused and not treated as a crop that was left out.
    EXPECT_EQ(error_of(d.request(4, "export_gif",
                                 {{"source_path", ace}, {"start_seconds", 0}, {"end_seconds", 2}, {"crop", nullptr}})),
              "crop must be an object");
    // Both the range and the crop are wrong here; the range message shows which of the two is
    // checked first.
    EXPECT_EQ(error_of(d.request(5, "export_gif", {{"source_path", ace}, {"start_seconds", 1}, {"crop", 7}})),
              "export needs start_seconds and end_seconds");
    EXPECT_EQ(e.encoder_runs(), runs);

    // A failed run leaves no half-written GIF behind.
    e.fail_outputs(true);
    EXPECT_EQ(error_of(d.request(6, "export_gif", {{"source_path", ace}, {"start_seconds", 0}, {"end_seconds", 1}}, 60s)),
              "GIF export failed: one two three");
    // "(trim)" and "(trim 2)" are taken, so this is the next free name and the place where a
    // partial file would show up.
    EXPECT_FALSE(fs::exists(e.clips() / "Ace (trim 3).gif"));

    // Comes last because nothing can be encoded in this fixture afterwards.
    fs::remove(e.encoder());
    EXPECT_EQ(error_of(d.request(7, "export_gif", {{"source_path", ace}, {"start_seconds", 0}, {"end_seconds", 1}})),
              "The bundled encoder is missing, so GIFs cannot be made.");
}

}  // namespace
}  // namespace vantle::testing
