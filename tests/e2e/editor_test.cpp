// The clip editor's commands end to end: preview tracks, thumbnails, the waveform's
// peaks and recaps, each run through the encoder program beside the daemon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "e2e/editor_fixture.h"
#include "mp4/mp4_fixtures.h"
#include "pipeline/media_fixture.h"
#include "util/text.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// 2 s of 1920x1080 picture with three AAC tracks (named by count: Game, Desktop,
// Microphone), and a clip without sound.
void write_editor_clips(const fs::path& clips) {
    // The tests below lean on these numbers: 1920x1080 gives a 320x180 thumbnail and a 1920x1080
    // recap, and 2 s here plus 1 s of Mute.mp4 gives the 3 s recap.
    write_ffmpeg_clip(clips / "Ace.mp4", FfmpegClip{.seconds = 2.0, .width = 1920, .height = 1080, .audio_tracks = 3});
    write_ffmpeg_clip(clips / "Mute.mp4", FfmpegClip{.seconds = 1.0, .audio_tracks = 0});
}

// The size of the first video stream. A file ffprobe cannot read, or one without a picture, gives
// {0, 0}, so a comparison with a real size fails with a message instead of a crash.
std::pair<int, int> picture_size(const fs::path& file) {
    auto probe = ffprobe(file);
    if (!probe) return {0, 0};
    for (const auto& s : (*probe)["streams"])
        if (s["codec_type"] == "video") return {s["width"].get<int>(), s["height"].get<int>()};
    return {0, 0};
}

// Each comparison adds 0 or 1. An unreadable file also counts as 0, so callers compare with 1,
// which such a file cannot meet.
int sound_streams(const fs::path& file) {
    auto probe = ffprobe(file);
    int n = 0;
    if (probe)
        for (const auto& s : (*probe)["streams"]) n += s["codec_type"] == "audio";
    return n;
}

TEST(EditorEndToEnd, PreviewTracksAreExtractedOnceIntoThePrivateCache) {
    EditorDaemon e;
    write_editor_clips(e.clips());
    write_ffmpeg_clip(e.clips() / "Named.mp4",
                      FfmpegClip{.audio_tracks = 3, .audio_names = {"Main", "Game", "Microphone"}});
    Daemon& d = e.start();
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const std::string ace = (e.clips() / "Ace.mp4").string();

    // start() has already waited for the encoder probe, so from here a rise in the count belongs
    // to the requests. The checks compare with this number because the probe's own runs may be in
    // it.
    const int before = e.encoder_runs();
    auto first = d.request(1, "prepare_preview_tracks", {{"path", ace}}, 120s);
    ASSERT_TRUE(first["ok"].get<bool>()) << first;
    const Json& tracks = first["data"];
    ASSERT_EQ(tracks.size(), 3u);
    // The folder name is 16 hex digits; the captured digit is the track's number, compared with
    // its place in the reply below.
    const std::regex cached((e.root() / "cache" / "work" / "preview-cache").string() + "/[0-9a-f]{16}/([0-9])\\.m4a");
    const std::vector<std::string> labels = {"Game", "Desktop", "Microphone"};
    for (std::size_t n = 0; n < 3; ++n) {
        EXPECT_EQ(tracks[n]["label"], labels[n]);
        std::smatch m;
        const std::string path = tracks[n]["path"];
        ASSERT_TRUE(std::regex_match(path, m, cached)) << path;
        EXPECT_EQ(m[1], std::to_string(n));
        EXPECT_EQ(sound_streams(path), 1) << path;
    }
    // One run writes all three tracks: a run for each track would give before + 3.
    EXPECT_EQ(e.encoder_runs(), before + 1);
    // Only finished files are left in the cache folder.
    for (const auto& f : fs::directory_iterator(fs::path(tracks[0]["path"].get<std::string>()).parent_path()))
        EXPECT_THAT(f.path().filename().string(), ::testing::Not(HasSubstr("part"))) << f.path();

    // The same request again must give the same labels and paths with the count still at before +
    // 1, which shows that the cached files were used.
    auto again = d.request(2, "prepare_preview_tracks", {{"path", ace}}, 120s);
    EXPECT_EQ(again["data"], tracks);
    EXPECT_EQ(e.encoder_runs(), before + 1);

    auto named = d.request(3, "prepare_preview_tracks", {{"path", (e.clips() / "Named.mp4").string()}}, 120s);
    // Three tracks go in and two come out: the one named "Main" is left out, and the others keep
    // their stored names as labels.
    ASSERT_EQ(named["data"].size(), 2u) << named;
    EXPECT_EQ(named["data"][0]["label"], "Game");
    EXPECT_EQ(named["data"][1]["label"], "Microphone");

    EXPECT_EQ(d.request(4, "prepare_preview_tracks", {{"path", (e.clips() / "Mute.mp4").string()}})["data"],
              Json::array());
    // Counted anew, as the requests for Named.mp4 and Mute.mp4 may have added runs. The refusal
    // that follows must add none.
    const int runs = e.encoder_runs();
    EXPECT_EQ(error_of(d.request(5, "prepare_preview_tracks", {{"path", "/etc/passwd.mp4"}})),
              "The selected clip no longer exists.");
    EXPECT_EQ(e.encoder_runs(), runs);
}

TEST(EditorEndToEnd, ThumbnailsAreMadeOnceForEachPathText) {
    EditorDaemon e;
    write_editor_clips(e.clips());
    TempDir outside;
    // A real, readable clip, so the refusal at the end of the test comes from where it lies and
    // not from a missing or broken file.
    write_ffmpeg_clip(outside.path() / "Far.mp4", FfmpegClip{});
    Daemon& d = e.start();
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const std::string ace = (e.clips() / "Ace.mp4").string();

    const int before = e.encoder_runs();
    auto first = d.request(1, "get_clip_thumbnail", {{"path", ace}}, 60s);
    ASSERT_TRUE(first["data"].is_string()) << first;
    auto jpeg = text::base64_decode(first["data"].get<std::string>());
    ASSERT_TRUE(jpeg);
    ASSERT_GE(jpeg->size(), 2u);
    // FF D8 are the two bytes that start every JPEG file.
    EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
    const fs::path saved = e.root() / "thumb.jpg";
    // ffprobe works on a file here, so the decoded bytes are saved first. The clip's 1920x1080
    // divided by 6 is 320x180, which keeps its shape.
    write_file(saved, *jpeg);
    EXPECT_EQ(picture_size(saved), std::make_pair(320, 180));
    EXPECT_EQ(e.encoder_runs(), before + 1);

    EXPECT_EQ(d.request(2, "get_clip_thumbnail", {{"path", ace}})["data"], first["data"]);
    EXPECT_EQ(e.encoder_runs(), before + 1);
    // The same clip named another way is made again.
    const std::string other = (e.clips() / "." / "Ace.mp4").string();
    // Joining with "." keeps the dot in the text, so this path differs from the first although it
    // leads to the same file. The picture is equal but costs one more run: before + 2.
    EXPECT_EQ(d.request(3, "get_clip_thumbnail", {{"path", other}}, 60s)["data"], first["data"]);
    EXPECT_EQ(e.encoder_runs(), before + 2);

    EXPECT_EQ(error_of(d.request(4, "get_clip_thumbnail", {{"path", (outside.path() / "Far.mp4").string()}})),
              "The selected clip is outside Vantle's output folder.");
    EXPECT_EQ(e.encoder_runs(), before + 2);
}

TEST(EditorEndToEnd, PeaksOfTheFirstSoundTrack) {
    EditorDaemon e;
    write_editor_clips(e.clips());
    Daemon& d = e.start();
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const std::string ace = (e.clips() / "Ace.mp4").string();

    // The number of buckets is held between 16 and 2000: 5 is raised to 16 here, and 100000 is
    // lowered to 2000 below.
    auto few = d.request(1, "audio_peaks", {{"path", ace}, {"buckets", 5}}, 60s);
    ASSERT_TRUE(few["data"].is_array()) << few;
    EXPECT_EQ(few["data"].size(), 16u);
    // Peaks that are all zero would pass the range checks in the loop, so the largest one is kept
    // and must be above zero.
    double loudest = 0;
    for (const auto& v : few["data"]) {
        EXPECT_GE(v.get<double>(), 0.0);
        EXPECT_LE(v.get<double>(), 1.0);
        loudest = std::max(loudest, v.get<double>());
    }
    EXPECT_GT(loudest, 0.0);
    EXPECT_EQ(d.request(2, "audio_peaks", {{"path", ace}, {"buckets", 100000}}, 60s)["data"].size(), 2000u);

    // Neither of the next two requests may start the encoder: a clip without sound gives an empty
    // list, not an error, and a missing clip is refused.
    const int runs = e.encoder_runs();
    EXPECT_EQ(d.request(3, "audio_peaks", {{"path", (e.clips() / "Mute.mp4").string()}})["data"], Json::array());
    EXPECT_EQ(error_of(d.request(4, "audio_peaks", {{"path", "/tmp/elsewhere.mp4"}})),
              "The selected clip no longer exists.");
    EXPECT_EQ(e.encoder_runs(), runs);

    // Set last, because it makes later runs that decode sound fail. Ace.mp4 was read twice above,
    // yet this request must still reach the encoder and pass on its error text.
    e.fail_sound(true);
    EXPECT_EQ(error_of(d.request(5, "audio_peaks", {{"path", ace}}, 60s)),
              "ffmpeg failed reading the audio: Invalid data found when processing input");
}

TEST(EditorEndToEnd, ARecapJoinsMomentsWithSoundOrSilence) {
    EditorDaemon e;
    write_editor_clips(e.clips());
    Daemon& d = e.start();
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const std::string ace = (e.clips() / "Ace.mp4").string();
    const std::string mute = (e.clips() / "Mute.mp4").string();

    // The number 7 and the second Ace.mp4 are dropped, not refused. Two clips stay, 2 s and 1 s
    // long, hence the count of 2 and the 3.0 s checked below.
    auto reply = d.request(1, "make_recap", {{"paths", {ace, 7, mute, ace}}}, 180s);
    ASSERT_TRUE(reply["ok"].get<bool>()) << reply;
    const std::string path = reply["data"]["path"];
    auto exported = d.wait_event("trim-exported");
    ASSERT_TRUE(exported);
    EXPECT_EQ((*exported)["payload"], path);
    EXPECT_EQ(reply["data"]["clips"], 2);
    EXPECT_NEAR(reply["data"]["seconds"].get<double>(), 3.0, 0.1);
    EXPECT_TRUE(std::regex_match(
        path, std::regex(e.clips().string() + R"(/Stream recap \d{4}\.\d{2}\.\d{2} - \d{2}\.\d{2}\.\d{2}( \(\d+\))?\.mp4)")))
        << path;
    EXPECT_EQ(picture_size(path), std::make_pair(1920, 1080));
    // Ace.mp4 has three sound tracks and Mute.mp4 none, yet the recap has exactly one.
    EXPECT_EQ(sound_streams(path), 1);
    EXPECT_TRUE(d.wait_stderr("recap: 2 clips, "));

    // Now the silent clip comes first, and the upright picture swaps the sides: 1080x1920.
    auto vertical = d.request(2, "make_recap", {{"paths", {mute, ace}}, {"vertical", true}}, 180s);
    ASSERT_TRUE(vertical["ok"].get<bool>()) << vertical;
    EXPECT_THAT(vertical["data"]["path"].get<std::string>(), HasSubstr("/Stream recap vertical "));
    EXPECT_EQ(picture_size(vertical["data"]["path"].get<std::string>()), std::make_pair(1080, 1920));
}

TEST(EditorEndToEnd, RecapsThatCannotBeMade) {
    EditorDaemon e;
    write_editor_clips(e.clips());
    // Header-only movies of ten minutes each: long enough to be refused before encoding.
    const std::string ten_minutes = build_mp4(MovieSpec{.duration = 600000, .tracks = {TrackSpec{}}});
    // Each file alone is within the 15 minutes, but the two together make 20, so it is the sum
    // that is refused.
    write_file(e.clips() / "Long1.mp4", ten_minutes);
    write_file(e.clips() / "Long2.mp4", ten_minutes);
    write_file(e.clips() / "Bad.mp4", "not a movie");
    Daemon& d = e.start();
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const std::string ace = (e.clips() / "Ace.mp4").string();
    const std::string mute = (e.clips() / "Mute.mp4").string();

    std::vector<std::string> thirteen;
    // One more than the limit of 12. None of these files is written, so the number of moments has
    // to be checked before the files are looked at.
    for (int i = 0; i < 13; ++i) thirteen.push_back(e.clips().string() + "/M" + std::to_string(i) + ".mp4");
    const int runs = e.encoder_runs();
    // The first case names one clip twice: two entries, but only one moment once the duplicate is
    // dropped.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{ace, ace}, "A recap needs at least two moments."},
        {Json(thirteen), "A recap joins at most 12 moments."},
        {Json{(e.clips() / "Long1.mp4").string(), (e.clips() / "Long2.mp4").string()},
         "Those moments add up to more than 15 minutes. Pick fewer."},
        {Json{ace, (e.clips() / "Bad.mp4").string()}, "One of the moments cannot be read."},
    };
    int id = 1;
    for (const auto& [paths, message] : cases)
        EXPECT_EQ(error_of(d.request(id++, "make_recap", {{"paths", paths}})), message) << paths;
    // All four refusals come before any encoding, so the count has not moved.
    EXPECT_EQ(e.encoder_runs(), runs);

    // Switched on only after the count is checked, since the next request does run the encoder.
    // Its empty output must be reported as a failure and must not stay in the clip folder.
    e.empty_outputs(true);
    EXPECT_EQ(error_of(d.request(id++, "make_recap", {{"paths", {ace, mute}}}, 180s)), "The recap could not be made.");
    for (const auto& f : fs::directory_iterator(e.clips()))
        EXPECT_FALSE(f.path().filename().string().starts_with("Stream recap")) << f.path();
    EXPECT_TRUE(d.wait_stderr("recap: ffmpeg failed: "));
}

}  // namespace
}  // namespace vantle::testing
