// The clip probes over real files made by ffmpeg.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "mp4/mp4_fixtures.h"
#include "mp4/probes.h"

namespace vantle::mp4 {
namespace {

using namespace vantle::testing;
namespace fs = std::filesystem;

TEST(Mp4Probes, ReadAClipMadeByFfmpeg) {
    TempDir dir;
    const fs::path three = dir.path() / "three.mp4";
    // No sound track names are given, so the labels expected below are the defaults for three
    // tracks. The 320x240 picture comes from the FfmpegClip defaults.
    write_ffmpeg_clip(three, FfmpegClip{.seconds = 2.0, .rate = "60000/1001", .audio_tracks = 3,
                                        .description = "vantle_game:Rocket League"});
    EXPECT_EQ(mp4_video_dimensions(three), std::make_pair(320u, 240u));
    EXPECT_EQ(count_audio_tracks(three), 3u);
    EXPECT_EQ(audio_track_labels(three, 3), (std::vector<std::string>{"Game", "Desktop", "Microphone"}));
    EXPECT_EQ(read_mp4_game_tag(three), "Rocket League");
    auto secs = read_mp4_duration_secs(three);
    ASSERT_TRUE(secs);
    // The length need not be exactly 2 s, since tracks end on whole frames: 120 pictures at
    // 60000/1001 last 2.002 s.
    EXPECT_NEAR(*secs, 2.0, 0.1);
    auto movie = read_mp4_file(three, Mp4Detail::Tracks);
    ASSERT_TRUE(movie.ok()) << movie.error();
    // The rate is cut to a whole number, so 59.94 gives 59 and not 60.
    EXPECT_EQ(track_fps(*first_video_track(*movie)), 59u);

    const fs::path named = dir.path() / "named.mp4";
    write_ffmpeg_clip(named, FfmpegClip{.audio_tracks = 2, .audio_names = {"Game", "Voice chat"}});
    // Both tracks carry names of their own, so these win over the numbered labels that two unnamed
    // tracks would get.
    EXPECT_EQ(audio_track_labels(named, count_audio_tracks(named)),
              (std::vector<std::string>{"Game", "Voice chat"}));
}

TEST(Mp4Probes, SoundTrackNamesAsStoredOrNothing) {
    TempDir dir;
    struct Case {
        int tracks;
        std::vector<std::string> stored;
        std::optional<std::vector<std::string>> names;
    };
    // Names come back trimmed, and one default name, in either letter case, discards the whole
    // list. A clip with one unnamed track and a clip without sound both give nullopt, not an empty
    // list.
    const Case cases[] = {
        {4, {"Main", " Game ", "Desktop", "Microphone"},
         std::vector<std::string>{"Main", "Game", "Desktop", "Microphone"}},
        // The encoder program's default name in any track means the names are not ours.
        {2, {"Game", "SoundHandler"}, std::nullopt},
        {2, {"Game", "soundhandler"}, std::nullopt},
        {1, {}, std::nullopt},
        {0, {}, std::nullopt},
    };
    int i = 0;
    for (const auto& c : cases) {
        const fs::path clip = dir.path() / fmt::format("clip{}.mp4", i++);
        write_ffmpeg_clip(clip, FfmpegClip{.audio_tracks = c.tracks, .audio_names = c.stored});
        EXPECT_EQ(mp4_audio_track_names(clip), c.names) << clip;
    }
}

TEST(Mp4Probes, AacFlagsFollowTheSoundTracksInTrackOrder) {
    TempDir dir;
    const fs::path mixed = dir.path() / "mixed.mp4";
    // Built by hand because the ffmpeg fixtures encode all sound as AAC, while this needs other
    // sample entries. The picture track gets no flag, so four tracks give three flags.
    write_file(mixed, build_mp4(MovieSpec{.tracks = {
                                              TrackSpec{.id = 1},
                                              TrackSpec{.id = 2, .handler = "soun", .name = "Game"},
                                              TrackSpec{.id = 3, .handler = "soun", .name = "Mic", .audio_format = "Opus"},
                                              TrackSpec{.id = 4, .handler = "soun", .name = "Desk", .audio_format = "lpcm"},
                                          }}));
    EXPECT_EQ(mp4_aac_track_flags(mixed), (std::vector<bool>{true, false, false}));
    const fs::path real = dir.path() / "real.mp4";
    write_ffmpeg_clip(real, FfmpegClip{.audio_tracks = 2});
    EXPECT_EQ(mp4_aac_track_flags(real), (std::vector<bool>{true, true}));
    // A file that cannot be read gives an empty list, the same answer as a file with no sound
    // tracks would suggest, so callers cannot read it as "not AAC".
    EXPECT_TRUE(mp4_aac_track_flags(dir.path() / "missing.mp4").empty());
}

TEST(Mp4Probes, UnreadableFilesGiveNothing) {
    TempDir dir;
    const fs::path clip = dir.path() / "clip.mp4";
    write_ffmpeg_clip(clip, FfmpegClip{});
    const std::string bytes = read_file(clip);
    // Cut in half: ffmpeg writes the movie box last, so it is gone or cut.
    const fs::path cut = dir.path() / "cut.mp4";
    write_file(cut, bytes.substr(0, bytes.size() / 2));
    const fs::path text = dir.path() / "notes.mp4";
    // Read as a box, the first four letters form a size of about 1.95 billion, far past the end of
    // this 19-byte file.
    write_file(text, "this is not a movie");
    // Four ways to fail: a movie cut short, bytes that are no boxes, a path that does not exist,
    // and a folder. The count answers 0 where the other probes answer with an empty optional, so 0
    // alone does not tell a silent clip from an unreadable one.
    for (const fs::path& p : {cut, text, dir.path() / "missing.mp4", dir.path()}) {
        EXPECT_FALSE(read_mp4_file(p, Mp4Detail::Tracks).ok()) << p;
        EXPECT_FALSE(mp4_video_dimensions(p)) << p;
        EXPECT_EQ(count_audio_tracks(p), 0u) << p;
        EXPECT_FALSE(read_mp4_duration_secs(p)) << p;
        EXPECT_FALSE(read_mp4_game_tag(p)) << p;
        EXPECT_FALSE(mp4_audio_track_names(p)) << p;
    }
}

}  // namespace
}  // namespace vantle::mp4
