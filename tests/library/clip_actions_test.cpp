// The per-clip commands, on files in a temporary clip folder.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "library/clip_actions.h"
#include "library/clip_paths.h"
#include "mp4/mp4_fixtures.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every test starts with a fresh temporary folder whose clips subfolder holds one file, a.mp4. Its
// 2500 duration units at 1000 per second make it 2.5 seconds long.
class ClipActions : public ::testing::Test {
protected:
    void SetUp() override {
        // canonical needs a path that exists, so it resolves the temporary folder alone and the
        // clips part is appended afterwards.
        c = fs::canonical(t.path()) / "clips";
        s = settings_default();
        s.output_dir = c.native();
        write_file(c / "a.mp4", testing::build_mp4(testing::MovieSpec{.timescale = 1000, .duration = 2500}));
    }
    // Only builds the path, so a name with no file behind it serves the missing-clip cases.
    std::string clip(const std::string& name = "a.mp4") { return (c / name).native(); }
    TempDir t;
    fs::path c;
    Settings s;
};

TEST_F(ClipActions, Star) {
    ASSERT_TRUE(handle_set_clip_starred(s, clip(), true).ok());
    EXPECT_EQ(read_file(c / "a.star"), "");
    // Text in the marker makes a rewrite visible: starring a starred clip must succeed without
    // touching the file.
    write_file(c / "a.star", "left alone");
    ASSERT_TRUE(handle_set_clip_starred(s, clip(), true).ok());
    EXPECT_EQ(read_file(c / "a.star"), "left alone");
    ASSERT_TRUE(handle_set_clip_starred(s, clip(), false).ok());
    EXPECT_FALSE(fs::exists(c / "a.star"));
    EXPECT_TRUE(handle_set_clip_starred(s, clip(), false).ok());

    EXPECT_EQ(handle_set_clip_starred(s, clip("nope.mp4"), true).error(), "The selected clip no longer exists.");
    // A directory in the marker's place makes both the write and the removal fail, which shows how
    // the system's error text reaches the caller.
    fs::create_directory(c / "a.star");
    EXPECT_EQ(handle_set_clip_starred(s, clip(), true).error(), "Couldn't star the clip: Is a directory (os error 21)");
    EXPECT_EQ(handle_set_clip_starred(s, clip(), false).error(),
              "Couldn't remove the star: Is a directory (os error 21)");
    fs::remove(c / "a.star");
    // A link named like the marker is never written through.
    fs::create_symlink(t.path() / "elsewhere", c / "a.star");
    // The link's target does not exist, so following the link would create it. The second check
    // catches that even if the call reports an error.
    EXPECT_FALSE(handle_set_clip_starred(s, clip(), true).ok());
    EXPECT_FALSE(fs::exists(t.path() / "elsewhere"));
}

TEST_F(ClipActions, SetGameCountsFailures) {
    // The recording has to exist here, so that it is refused for being a webcam file and not for
    // being absent.
    write_file(c / "a.cam.mp4", "");
    std::vector<std::string> lines;
    auto warn = [&](std::string_view l) { lines.emplace_back(l); };
    // One good path and two bad ones: a failure is counted and passed to warn, and the batch
    // carries on, so gone.mp4 is still reported after the webcam file.
    auto counts = set_game_on_clips(s, {clip(), clip("a.cam.mp4"), clip("gone.mp4")}, std::string("Apex"), warn);
    EXPECT_EQ(counts.set, 1u);
    EXPECT_EQ(counts.failed, 2u);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[vantle/clips] set game failed: That is a webcam recording, not a clip.",
                         "[vantle/clips] set game failed: The selected clip no longer exists."}));
    EXPECT_EQ(read_file(c / "a.vantle-game"), "Apex");
    // An empty optional clears the game by removing the sidecar instead of leaving a blank one.
    counts = set_game_on_clips(s, {clip()}, std::nullopt, warn);
    EXPECT_EQ(counts.set, 1u);
    EXPECT_FALSE(fs::exists(c / "a.vantle-game"));
}

TEST_F(ClipActions, MomentReviewed) {
    EXPECT_EQ(handle_set_moment_reviewed(s, clip(), true).error(), "This clip is not a moment.");
    // x_extra stands for a field the reply does not know. It is dropped from the answer but must
    // survive the rewrite of the file.
    write_file(c / "a.moment.json", R"({"source":"chat","score":40,"at_ms":9,"x_extra":[1]})");
    auto r = handle_set_moment_reviewed(s, clip(), true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["reviewed"], true);
    EXPECT_FALSE(r->contains("x_extra"));
    // A moment without a session answers with the field's default, the empty text.
    EXPECT_EQ(*r, (json::Json{{"v", 1}, {"source", "chat"}, {"sources", json::Json::array()}, {"score", 40},
                              {"at_ms", 9}, {"session", ""}, {"reasons", json::Json::array()}, {"reviewed", true}}));
    // The stored object gains only the reviewed flag. Defaults that appear in the reply, such as v
    // and session, are not written back.
    EXPECT_EQ(read_file(c / "a.moment.json"),
              "{\n  \"at_ms\": 9,\n  \"reviewed\": true,\n  \"score\": 40,\n  \"source\": \"chat\",\n"
              "  \"x_extra\": [\n    1\n  ]\n}");

    write_file(c / "a.moment.json", "{nope");
    // Finding the text at position 0 is a prefix check, which leaves the parser's own detail after
    // the colon unpinned.
    EXPECT_EQ(handle_set_moment_reviewed(s, clip(), true).error().rfind("unreadable moment file: ", 0), 0u);
    // Valid JSON that is not an object gets the bare message, with no parser detail.
    write_file(c / "a.moment.json", "[1]");
    EXPECT_EQ(handle_set_moment_reviewed(s, clip(), true).error(), "unreadable moment file");
    // Not a moment after the change: the file is still written.
    write_file(c / "a.moment.json", R"({"source":"chat","at_ms":9})");
    EXPECT_EQ(handle_set_moment_reviewed(s, clip(), false).error(), "unreadable moment file: missing field `score`");
    EXPECT_NE(read_file(c / "a.moment.json").find("\"reviewed\": false"), std::string::npos);
}

TEST_F(ClipActions, CameraRecord) {
    // A clip without a camera record is a normal case: the call succeeds and yields JSON null.
    EXPECT_EQ(*handle_get_clip_cam(s, clip()), json::Json());
    write_file(c / "a.cam.json", R"({"v":1,"offset_ms":-40,"width":640,"height":360,"device":"Cam"})");
    // An empty file is enough, as this lookup depends on the recording being there and not on its
    // content.
    write_file(c / "a.cam.mp4", "");
    // The UI's own spelling of the path (through a link) comes back in mp4_path.
    fs::create_directory_symlink(c, t.path() / "alias");
    const std::string ui_path = (t.path() / "alias" / "a.mp4").native();
    auto cam = handle_get_clip_cam(s, ui_path);
    ASSERT_TRUE(cam.ok()) << cam.error();
    EXPECT_EQ(*cam, (json::Json{{"mp4_path", (t.path() / "alias" / "a.cam.mp4").native()},
                                {"offset_ms", -40}, {"width", 640}, {"height", 360}, {"device", "Cam"},
                                {"placement", nullptr}}));

    // Two values are out of range on purpose: scale 100 is stored as 60 and anchor_x -3 as 0, so
    // placements are clamped instead of refused.
    CamPlacement p;
    p.scale = 100;
    p.anchor_x = -3.0f;
    auto stored = handle_set_cam_placement(s, clip(), p);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, (json::Json{{"show", false}, {"anchor_x", 0.0}, {"anchor_y", 1.0}, {"scale", 60},
                                   {"mirror", false}, {"shape", "rounded"}}));
    EXPECT_EQ((*handle_get_clip_cam(s, clip()))["placement"], *stored);
    // Storing a placement adds to the camera record, so the fields already there, such as the
    // offset, must remain.
    EXPECT_NE(read_file(c / "a.cam.json").find("\"offset_ms\": -40"), std::string::npos);

    // With the recording gone the JSON record alone no longer counts as a camera: reading goes
    // back to null, while storing a placement is an error.
    fs::remove(c / "a.cam.mp4");
    EXPECT_EQ(*handle_get_clip_cam(s, clip()), json::Json());
    EXPECT_EQ(handle_set_cam_placement(s, clip(), p).error(), "This clip has no camera.");
}

TEST_F(ClipActions, InputOverlayRecord) {
    EXPECT_EQ(*handle_get_clip_inputs(s, clip()), json::Json());
    // The overlay's content is handed back as it was parsed, including its own version number.
    write_file(c / "a.inputs.json", R"({"keys":["W"],"v":2})");
    EXPECT_EQ(*handle_get_clip_inputs(s, clip()), (json::Json{{"keys", {"W"}}, {"v", 2}}));
    write_file(c / "a.inputs.json", "[1,");
    // The broken text is three characters long, hence column 3 in the message.
    EXPECT_EQ(handle_get_clip_inputs(s, clip()).error(),
              "unreadable overlay sidecar: EOF while parsing a value at line 1 column 3");
    // No a.cam.mp4 exists in this test, so the answer is the missing-clip message and not the
    // webcam one seen in SetGameCountsFailures.
    EXPECT_EQ(handle_get_clip_inputs(s, clip("a.cam.mp4")).error(), "The selected clip no longer exists.");
}

TEST_F(ClipActions, ProbeAndDuration) {
    // 60000/1001 is about 59.94 frames per second, and the probe reports 59, so the rate is cut
    // down and not rounded.
    testing::write_ffmpeg_clip(c / "v.mp4", testing::FfmpegClip{.seconds = 2.0, .rate = "60000/1001", .audio_tracks = 3});
    // The marks -1 and 90000 are dropped. 5 and 12.5 stay although the clip lasts about two
    // seconds, so the filter does not depend on its length.
    write_file(c / "v.marks.json", R"({"marks":[5,-1,90000,12.5],"v":1})");
    auto p = probe_clip_file(c / "v.mp4");
    ASSERT_TRUE(p.ok()) << p.error();
    const json::Json j = clip_probe_json(*p);
    EXPECT_EQ(j["resolution"], "320x240");
    EXPECT_EQ(j["fps"], 59);
    EXPECT_NEAR(j["duration"].get<double>(), 2.0, 0.1);
    EXPECT_EQ(j["tracks"], (json::Json::array({{{"index", 0}, {"label", "Game"}},
                                               {{"index", 1}, {"label", "Desktop"}},
                                               {{"index", 2}, {"label", "Microphone"}}})));
    EXPECT_EQ(json::dump(j["marks"]), "[5.0,12.5]");

    // Without a video stream the resolution and frame rate are null, but the probe still succeeds
    // and lists the audio track.
    testing::write_ffmpeg_clip(c / "sound.mp4", testing::FfmpegClip{.video = false});
    const json::Json sj = clip_probe_json(*probe_clip_file(c / "sound.mp4"));
    EXPECT_TRUE(sj["resolution"].is_null());
    EXPECT_TRUE(sj["fps"].is_null());
    EXPECT_EQ(sj["tracks"].size(), 1u);

    // A file that ends ten bytes early must give an error, not a partial result.
    const std::string bytes = read_file(c / "v.mp4");
    write_file(c / "cut.mp4", bytes.substr(0, bytes.size() - 10));
    EXPECT_EQ(probe_clip_file(c / "cut.mp4").error(), "unreadable MP4");

    EXPECT_EQ(*handle_get_clip_duration(s, clip()), 2.5);
    // A timescale of zero gives no way to turn units into seconds. The duration command reports an
    // error for it, while the probe succeeds with 0.0.
    write_file(c / "zero.mp4", testing::build_mp4(testing::MovieSpec{.timescale = 0}));
    EXPECT_EQ(handle_get_clip_duration(s, clip("zero.mp4")).error(), "Could not read duration");
    const json::Json zj = clip_probe_json(*probe_clip_file(c / "zero.mp4"));
    EXPECT_EQ(zj["duration"], 0.0);
}

}  // namespace
}  // namespace vantle
