// The clip library through the real daemon: the list, the per-clip commands, rename
// and reorganising, on fixture clips in the test recorder's clip folder.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.h"
#include "mp4/mp4_fixtures.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

fs::path clip_folder(const Daemon& d) { return d.root() / "videos" / "vantle"; }

// Reports a failed reply but carries on, so the caller's own checks run as well. A reply without
// data gives a null value.
Json ok_data(const Json& reply) {
    EXPECT_EQ(reply["ok"], true) << json::dump(reply);
    return reply.contains("data") ? reply["data"] : Json();
}

// The pointer refers into the list passed in, so that list must outlive it. Null means that no
// entry has this name; the comparison is exact, including the case of the extension.
const Json* by_filename(const Json& list, const std::string& name) {
    for (const auto& r : list)
        if (r["filename"] == name) return &r;
    return nullptr;
}

TEST(ClipsE2E, ListClips) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const fs::path c = clip_folder(d);
    // The listing gives whole seconds, cut and not rounded up: 2.4 becomes 2, and the 1.2 of the
    // tagged clip becomes 1.
    const FfmpegClip two{.seconds = 2.4};
    // Oldest first, with pauses so their creation times differ.
    const std::vector<fs::path> in_order = {
        c / "Apex Legends 2024.05.01 - 14.03.22 (2).mp4",
        c / "Valorant" / "Vantle 2024.05.01 - 14.03.23.mp4",
        c / "Clips" / "Rocket League" / "Vantle 2024.05.01 - 14.03.24.mp4",
        c / "tagged.mp4",
        c / "Starred.MP4",
    };
    for (const auto& p : in_order) {
        if (p.filename() == "tagged.mp4") {
            // Neither the name nor the folder of this clip names a game, so "Dota 2" can come only
            // from the description inside the file.
            write_ffmpeg_clip(p, FfmpegClip{.seconds = 1.2, .description = "vantle_game:Dota 2"});
        } else {
            write_ffmpeg_clip(p, two);
        }
        // Without the pause two clips could get the same time, and the expected order of the list
        // would depend on chance.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    // The companion files share the clip's stem. They have to be found although the clip itself
    // ends in ".MP4" in capitals.
    write_file(c / "Starred.star", "");
    write_file(c / "Starred.cam.json", R"({"v":1,"offset_ms":0,"width":64,"height":48})");
    // This file and the two after it must not appear in the list: a camera recording, a name
    // ending in "__tmp", and a clip three folders down. Two folders down, as in Clips/Rocket
    // League, is still listed.
    write_ffmpeg_clip(c / "Starred.cam.mp4", two);
    write_ffmpeg_clip(c / "x__tmp.mp4", two);
    write_ffmpeg_clip(c / "A" / "B" / "C" / "deep.mp4", two);

    const Json list = ok_data(d.request(1, "list_clips"));
    std::vector<std::string> names;
    for (const auto& r : list) names.push_back(r["filename"]);
    // Newest first, which is the reverse of the order in which the clips were written.
    EXPECT_EQ(names, (std::vector<std::string>{"Starred.MP4", "tagged.mp4", "Vantle 2024.05.01 - 14.03.24.mp4",
                                               "Vantle 2024.05.01 - 14.03.23.mp4",
                                               "Apex Legends 2024.05.01 - 14.03.22 (2).mp4"}));
    const Json& apex = *by_filename(list, "Apex Legends 2024.05.01 - 14.03.22 (2).mp4");
    // This clip lies directly in the clip folder, so the game is taken from the front of the file
    // name, without the date and the "(2)".
    EXPECT_EQ(apex["game"], "Apex Legends");
    EXPECT_EQ(apex["duration_seconds"], 2);
    EXPECT_EQ(apex["path"], in_order[0].native());
    EXPECT_EQ(apex["id"], in_order[0].native());
    // "Vantle" in front of the date does not count as a game, so the folder decides. For the next
    // clip that is the inner folder, "Rocket League", and not "Clips".
    EXPECT_EQ((*by_filename(list, "Vantle 2024.05.01 - 14.03.23.mp4"))["game"], "Valorant");
    EXPECT_EQ((*by_filename(list, "Vantle 2024.05.01 - 14.03.24.mp4"))["game"], "Rocket League");
    const Json& tagged = *by_filename(list, "tagged.mp4");
    EXPECT_EQ(tagged["game"], "Dota 2");
    EXPECT_EQ(tagged["duration_seconds"], 1);
    const Json& starred = *by_filename(list, "Starred.MP4");
    // With no game in the name, the folder or the description, the field is null and not an empty
    // string.
    EXPECT_TRUE(starred["game"].is_null());
    EXPECT_EQ(starred["starred"], true);
    EXPECT_EQ(starred["has_cam"], true);
    EXPECT_EQ(apex["starred"], false);
    EXPECT_EQ(apex["has_cam"], false);

    // list_moments: only clips with a moment record, by score.
    write_file(c / "tagged.moment.json", R"({"source":"chat","score":10,"at_ms":1,"session":"s"})");
    write_file(c / "Starred.moment.json", R"({"source":"mic","score":90,"at_ms":1,"session":"t"})");
    const Json moments = ok_data(d.request(2, "list_moments"));
    // Five clips are listed, but just the two with a moment file beside them are returned, the
    // higher score first.
    ASSERT_EQ(moments.size(), 2u);
    EXPECT_EQ(moments[0]["filename"], "Starred.MP4");
    EXPECT_EQ(moments[0]["moment"]["score"], 90);
    // The session argument narrows the result to the moments recorded under that session, here the
    // tagged clip.
    EXPECT_EQ(ok_data(d.request(3, "list_moments", {{"session", "s"}})).size(), 1u);
}

TEST(ClipsE2E, PerClipCommands) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const fs::path c = clip_folder(d);
    const fs::path clip = c / "Game 2024.05.01 - 14.03.22.mp4";
    // 60000/1001 is about 59.94 frames per second, and the probe reports it as 59: the fraction is
    // cut, not rounded.
    write_ffmpeg_clip(clip, FfmpegClip{.seconds = 2.0, .rate = "60000/1001", .audio_tracks = 3});
    // The marks include one below zero and one far too large. The probe drops both but keeps 12.5,
    // although the clip is just two seconds long.
    write_file(c / "Game 2024.05.01 - 14.03.22.marks.json", R"({"marks":[5,-1,90000,12.5],"v":1})");
    const fs::path star = c / "Game 2024.05.01 - 14.03.22.star";

    // The star is a file beside the clip: setting it creates the file and clearing it removes the
    // file again.
    EXPECT_TRUE(ok_data(d.request(1, "set_clip_starred", {{"path", clip.native()}, {"on", true}})).is_null());
    EXPECT_TRUE(fs::exists(star));
    ok_data(d.request(2, "set_clip_starred", {{"path", clip.native()}, {"on", false}}));
    EXPECT_FALSE(fs::exists(star));

    // One good path, a camera recording and a missing clip (and a number, skipped).
    write_ffmpeg_clip(c / "x.cam.mp4", FfmpegClip{});
    // One bad path does not stop the others. Of the four entries one is set and two fail, while
    // the number 7 is counted nowhere. The game name is trimmed before it is stored and returned.
    const Json game = ok_data(d.request(3, "set_clip_game",
                                        {{"paths", Json::array({clip.native(), 7, (c / "x.cam.mp4").native(),
                                                                (c / "gone.mp4").native()})},
                                         {"game", "  Apex Legends "}}));
    EXPECT_EQ(game, (Json{{"set", 1}, {"failed", 2}, {"game", "Apex Legends"}}));
    EXPECT_EQ(read_file(c / "Game 2024.05.01 - 14.03.22.vantle-game"), "Apex Legends");
    EXPECT_TRUE(d.wait_stderr("[vantle/clips] set game failed: That is a webcam recording, not a clip."));
    EXPECT_TRUE(d.wait_stderr("[vantle/clips] set game failed: The selected clip no longer exists."));

    write_file(c / "Game 2024.05.01 - 14.03.22.cam.json", R"({"v":1,"offset_ms":120,"width":640,"height":360})");
    write_ffmpeg_clip(c / "Game 2024.05.01 - 14.03.22.cam.mp4", FfmpegClip{.audio_tracks = 0});
    const Json placed = ok_data(d.request(
        4, "set_cam_placement", {{"path", clip.native()}, {"placement", {{"scale", 100}, {"anchor_x", -3}}}}));
    // Values outside the range are moved to its edge instead of refused: scale 100 becomes 60 and
    // anchor_x -3 becomes 0. The fields left out of the request come back filled in.
    EXPECT_EQ(placed, (Json{{"show", false}, {"anchor_x", 0.0}, {"anchor_y", 1.0}, {"scale", 60},
                            {"mirror", false}, {"shape", "rounded"}}));
    const Json cam = ok_data(d.request(5, "get_clip_cam", {{"path", clip.native()}}));
    // The reply to the change and a fresh read must agree, and storing the placement must leave
    // the recording's offset of 120 ms untouched.
    EXPECT_EQ(cam["placement"], placed);
    EXPECT_EQ(cam["offset_ms"], 120);

    const Json probe = ok_data(d.request(6, "probe_clip", {{"path", clip.native()}}));
    EXPECT_EQ(probe["resolution"], "320x240");
    EXPECT_EQ(probe["fps"], 59);
    EXPECT_EQ(probe["tracks"].size(), 3u);
    // Tracks are numbered from zero, so the third and last audio track has index 2.
    EXPECT_EQ(probe["tracks"][2], (Json{{"index", 2}, {"label", "Microphone"}}));
    EXPECT_EQ(probe["marks"], Json::array({5.0, 12.5}));
    const Json duration = ok_data(d.request(7, "get_clip_duration", {{"path", clip.native()}}));
    EXPECT_NEAR(duration.get<double>(), 2.0, 0.1);

    write_file(c / "Game 2024.05.01 - 14.03.22.inputs.json", R"({"keys":["W"]})");
    EXPECT_EQ(ok_data(d.request(10, "get_clip_inputs", {{"path", clip.native()}})), (Json{{"keys", {"W"}}}));

    const Json stats = ok_data(d.request(8, "get_storage_stats"));
    // By now the folder also holds two camera recordings, which do not count as clips.
    EXPECT_EQ(stats["clip_count"], 1);
    EXPECT_TRUE(stats["free_bytes"].is_number());
    // A path of blanks counts as no path: it is reported neither as missing nor as a cloud folder.
    const Json note = ok_data(d.request(9, "clip_folder_note", {{"path", "   "}}));
    EXPECT_EQ(note, (Json{{"cloud", nullptr}, {"missing", false}}));
}

TEST(ClipsE2E, RenameAndReorganize) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const fs::path c = clip_folder(d);
    const std::string stem = "Apex Legends 2024.05.01 - 14.03.22";
    write_ffmpeg_clip(c / (stem + ".mp4"), FfmpegClip{});
    // Each companion file contains just its own suffix as text, so the rename has to work without
    // their contents being readable as JSON or as an image.
    for (const char* s : {"star", "cam.json", "jpg", "marks.json"}) write_file(c / (stem + "." + s), s);

    const Json renamed = ok_data(d.request(1, "rename_clip", {{"path", (c / (stem + ".mp4")).native()},
                                                              {"newTitle", "  Best play  "}}));
    EXPECT_EQ(renamed, (c / "Best play.mp4").native());
    // The clip and its companions move together. Checking the old names too would catch a copy
    // that leaves the originals behind.
    for (const char* s : {"mp4", "star", "cam.json", "jpg", "marks.json"}) {
        EXPECT_TRUE(fs::exists(c / (std::string("Best play.") + s))) << s;
        EXPECT_FALSE(fs::exists(c / (stem + "." + s))) << s;
    }
    // "Best play" names no game, but its sidecars make it the daemon's own: it goes to
    // Clips. A second clip named by the daemon's pattern goes to its game's folder.
    write_ffmpeg_clip(c / (stem + ".mp4"), FfmpegClip{});
    write_file(c / (stem + ".jpg"), "thumb");
    write_ffmpeg_clip(c / "holiday.mp4", FfmpegClip{});    // not ours: left alone

    const Json first = ok_data(d.request(2, "reorganize_clips"));
    // The count is of clips: the companion files that move along with them are not added.
    EXPECT_EQ(first["moved"], 2);
    EXPECT_EQ(first["already"], 0);
    EXPECT_EQ(first["left_alone"], 1);
    EXPECT_EQ(first["collided"], Json::array());
    EXPECT_EQ(first["failed"], Json::array());
    EXPECT_TRUE(fs::exists(c / "Clips" / "Apex Legends" / (stem + ".mp4")));
    EXPECT_EQ(read_file(c / "Clips" / "Apex Legends" / (stem + ".jpg")), "thumb");
    EXPECT_TRUE(fs::exists(c / "Clips" / "Best play.mp4"));
    EXPECT_TRUE(fs::exists(c / "Clips" / "Best play.star"));
    // A second run finds both clips in place and moves nothing, so the command can be repeated
    // without harm to the order it made.
    const Json second = ok_data(d.request(3, "reorganize_clips"));
    EXPECT_EQ(second["moved"], 0);
    EXPECT_EQ(second["already"], 2);
    EXPECT_EQ(second["left_alone"], 1);
}

TEST(ClipsE2E, BadInput) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const fs::path c = clip_folder(d);
    // None of these files is a real MP4. The errors expected in the table come from the path
    // alone, so the contents never matter.
    write_file(d.root() / "outside.mp4", "x");
    write_file(c / "x.mp4.bak", "x");
    write_file(c / ".mp4", "x");
    write_file(c / "cam.cam.mp4", "x");
    fs::create_directories(c / "folder.mp4");
    write_file(c / "q\"uote.mp4", "x");
    // The link lies inside the clip folder but its target does not. The expected error shows that
    // the place of the target decides.
    fs::create_symlink(d.root() / "outside.mp4", c / "link.mp4");
    // An empty argument object gives the same error as a path to a missing file. A file named just
    // ".mp4" has no extension in the usual sense and is refused like any other type.
    const struct {
        Json args;
        std::string error;
    } cases[] = {
        {Json::object(), "The selected clip no longer exists."},
        {{{"path", (c / "missing.mp4").native()}}, "The selected clip no longer exists."},
        {{{"path", (c / "folder.mp4").native()}}, "The selected clip path is not a file."},
        {{{"path", (c / "x.mp4.bak").native()}}, "Only MP4 clips can be trimmed right now."},
        {{{"path", (c / ".mp4").native()}}, "Only MP4 clips can be trimmed right now."},
        {{{"path", (c / "cam.cam.mp4").native()}}, "That is a webcam recording, not a clip."},
        {{{"path", (d.root() / "outside.mp4").native()}}, "The selected clip is outside Vantle's output folder."},
        {{{"path", (c / "link.mp4").native()}}, "The selected clip is outside Vantle's output folder."},
        {{{"path", (c / "q\"uote.mp4").native()}}, "The selected clip path contains invalid characters."},
    };
    int id = 1;
    for (const auto& k : cases) EXPECT_EQ(error_of(d.request(id++, "probe_clip", k.args)), k.error) << json::dump(k.args);

    // The placement is read before the path.
    EXPECT_EQ(error_of(d.request(id++, "set_cam_placement", {{"path", "/nowhere.mp4"}, {"placement", "big"}})),
              "invalid camera placement: invalid type: string \"big\", expected struct CamPlacement");
    // A missing placement is treated as null and refused in the same way as a value of the wrong
    // type.
    EXPECT_EQ(error_of(d.request(id++, "set_cam_placement", {{"path", "/nowhere.mp4"}})),
              "invalid camera placement: invalid type: null, expected struct CamPlacement");

    write_ffmpeg_clip(c / "whole.mp4", FfmpegClip{});
    const std::string bytes = read_file(c / "whole.mp4");
    // Two thirds of a real clip pass the checks on the path but cannot be read as a whole MP4. The
    // two commands below report that in different words.
    write_file(c / "cut.mp4", bytes.substr(0, bytes.size() * 2 / 3));
    EXPECT_EQ(error_of(d.request(id++, "probe_clip", {{"path", (c / "cut.mp4").native()}})), "unreadable MP4");
    EXPECT_EQ(error_of(d.request(id++, "get_clip_duration", {{"path", (c / "cut.mp4").native()}})),
              "Could not read duration");
    // After trimming nothing is left of this title, so it is refused before it can become a file
    // called ".mp4".
    EXPECT_EQ(error_of(d.request(id++, "rename_clip", {{"path", (c / "whole.mp4").native()}, {"newTitle", " \t "}})),
              "That name can't be used for a file.");
    // The cut clip still lists, without a duration.
    const Json list = ok_data(d.request(id++, "list_clips"));
    const Json* cut = by_filename(list, "cut.mp4");
    // Stops the test here, because the next line would otherwise follow a null pointer.
    ASSERT_TRUE(cut);
    // Zero stands for a duration that could not be read; the field remains a number.
    EXPECT_EQ((*cut)["duration_seconds"], 0);
}

}  // namespace
}  // namespace vantle::testing
