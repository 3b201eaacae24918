// The MP4 box reader over hand-built structures: what it reads, and that malformed
// input fails cleanly instead of crashing or reading outside a box.
#include <random>

#include <gtest/gtest.h>

#include "mp4/mp4_fixtures.h"
#include "mp4/movie.h"
#include "mp4/probes.h"

namespace vantle::mp4 {
namespace {

using namespace vantle::testing;

Result<Mp4Movie> read(const std::string& bytes, Mp4Detail d = Mp4Detail::Tracks) {
    MemorySource src(bytes);
    return read_mp4_movie(src, d);
}

TEST(Mp4Movie, ReadsHeaderTracksInIdOrderAndTheGameTag) {
    MovieSpec m;
    m.timescale = 90000;
    m.duration = 111'060;  // 1.234 s
    m.description = "vantle_game:  Apex Legends ";
    TrackSpec audio{.id = 3, .handler = "soun", .name = "Game", .media_timescale = 48000,
                    .media_duration = 48000, .samples = 47};
    TrackSpec video{.id = 2, .width = 1280, .height = 720, .media_timescale = 60000,
                    .media_duration = 120120, .samples = 120};  // 2.002 s, 59.94 fps
    m.tracks = {audio, video};
    auto movie = read(build_mp4(m));
    ASSERT_TRUE(movie.ok()) << movie.error();
    EXPECT_EQ(movie->duration_ms(), 1234u);
    ASSERT_EQ(movie->tracks.size(), 2u);
    EXPECT_EQ(movie->tracks[0].track_id, 2u);
    EXPECT_TRUE(movie->tracks[0].is_video());
    EXPECT_EQ(movie->tracks[0].width(), 1280u);
    EXPECT_EQ(movie->tracks[0].height(), 720u);
    EXPECT_EQ(movie->tracks[0].sample_count, 120u);
    EXPECT_EQ(track_fps(movie->tracks[0]), 59u);  // 120 * 1000 / 2002
    EXPECT_EQ(movie->tracks[1].handler_name, "Game");
    EXPECT_EQ(movie_game_tag(*movie), "Apex Legends");

    // The header read skips the tracks but keeps the metadata.
    auto header = read(build_mp4(m), Mp4Detail::Header);
    ASSERT_TRUE(header.ok());
    EXPECT_TRUE(header->tracks.empty());
    EXPECT_EQ(movie_game_tag(*header), "Apex Legends");
}

TEST(Mp4Movie, SixtyFourBitSizesAndBoxesToTheEnd) {
    // moov in the 64-bit size form, a version-1 movie header, and an mdat whose size
    // field is 0 ("to the end of the file").
    const std::string moov = box64("moov", mvhd(1000, 5'000'000'000ull, 1) + trak(TrackSpec{}));
    const std::string bytes = ftyp() + moov + be32(0) + "mdat" + std::string(100, 'x');
    auto movie = read(bytes);
    ASSERT_TRUE(movie.ok()) << movie.error();
    EXPECT_EQ(movie->duration_ms(), 5'000'000'000ull);
    EXPECT_EQ(movie->tracks.size(), 1u);

    // A duration whose milliseconds overflow 64 bits saturates instead of wrapping.
    auto huge = read(ftyp() + box("moov", mvhd(1, ~0ull, 1)));
    ASSERT_TRUE(huge.ok());
    EXPECT_EQ(huge->duration_ms(), ~0ull);
}

TEST(Mp4Movie, TimeScaleZeroGivesNoDurationAndNoFps) {
    MovieSpec m;
    m.timescale = 0;
    m.tracks = {TrackSpec{.media_timescale = 0}};
    auto movie = read(build_mp4(m));
    ASSERT_TRUE(movie.ok());
    EXPECT_FALSE(movie->duration_ms());
    EXPECT_FALSE(movie_duration_secs(*movie));
    EXPECT_FALSE(track_fps(movie->tracks[0]));

    // Under one millisecond is no duration either; one millisecond is.
    EXPECT_FALSE(movie_duration_secs(*read(build_mp4(MovieSpec{.timescale = 10000, .duration = 9}))));
    EXPECT_EQ(movie_duration_secs(*read(build_mp4(MovieSpec{.timescale = 1000, .duration = 1}))), 0.001);
}

TEST(Mp4Movie, MalformedStructuresAreRefused) {
    const std::string good_moov = box("moov", mvhd(1000, 1000));
    const std::string mvhd_cut = box("moov", box("mvhd", std::string(10, '\0')));
    std::string small = be32(4) + "free";
    std::string past_end = be32(100) + "free" + std::string(10, '\0');
    std::string bad64 = be32(1) + "free" + be64(8);  // 64-bit size smaller than its header
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"no moov", ftyp() + box("mdat", "x")},
        {"moov without mvhd", ftyp() + box("moov", box("free", ""))},
        {"cut movie header", ftyp() + mvhd_cut},
        {"box smaller than its header", ftyp() + small + good_moov},
        {"box past the end", ftyp() + good_moov + past_end},
        {"trailing bytes too short for a header", ftyp() + good_moov + "abc"},
        {"64-bit size below 16", ftyp() + bad64 + good_moov},
        {"64-bit size cut off", ftyp() + good_moov + be32(1) + "mdat" + "1234"},
        {"truncated mdat", (ftyp() + good_moov + box("mdat", std::string(64, 'z'))).substr(0, 100)},
        {"cut track header", ftyp() + box("moov", mvhd(1000, 1000) + box("trak", box("tkhd", "12")))},
        {"child past its parent", ftyp() + box("moov", mvhd(1000, 1000) + box("trak", be32(50) + "tkhd"))},
    };
    for (const auto& c : cases) EXPECT_FALSE(read(c.bytes).ok()) << c.what;
}

TEST(Mp4Movie, MetadataVariantsAndDamageThere) {
    // QuickTime-style meta (no version and flags) and a Pascal-string handler name.
    const std::string data = box("data", be32(1) + be32(0) + "vantle_game:Dota 2");
    const std::string qt_meta = box("meta", hdlr("mdir", "") + box("ilst", box("desc", data)));
    const std::string pascal_hdlr =
        full_box("hdlr", 0, be32(0) + "soun" + std::string(12, '\0') + std::string(1, '\x05') + "Voice");
    const std::string track = box("trak", tkhd(1, 10, 0, 0) + box("mdia", mdhd(1000, 10) + pascal_hdlr));
    auto movie = read(ftyp() + box("moov", mvhd(1000, 10) + track + box("udta", qt_meta)));
    ASSERT_TRUE(movie.ok()) << movie.error();
    EXPECT_EQ(movie_game_tag(*movie), "Dota 2");
    EXPECT_EQ(movie->tracks[0].handler_name, "Voice");

    // Damaged user data is ignored: the movie still reads, without a tag.
    const std::string broken_udta = box("udta", box("meta", std::string(3, '\xff')) + be32(99) + "xxxx");
    auto damaged = read(ftyp() + box("moov", mvhd(1000, 10) + broken_udta));
    ASSERT_TRUE(damaged.ok()) << damaged.error();
    EXPECT_FALSE(movie_game_tag(*damaged));

    // A description that is not the recorder's tag, or the bare prefix, gives no game.
    for (const char* d : {"something else", "vantle_game:", "vantle_game:   "})
        EXPECT_FALSE(movie_game_tag(*read(build_mp4(MovieSpec{.description = d})))) << d;
}

TEST(Mp4Movie, TrackNamesAndLabels) {
    auto with_names = [](std::vector<std::string> names) {
        MovieSpec m;
        std::uint32_t id = 1;
        m.tracks.push_back(TrackSpec{.id = id++});
        for (auto& n : names) m.tracks.push_back(TrackSpec{.id = id++, .handler = "soun", .name = n});
        return *read(build_mp4(m));
    };
    EXPECT_EQ(audio_track_names(with_names({"Game", " Mic "})), (std::vector<std::string>{"Game", "Mic"}));
    EXPECT_FALSE(audio_track_names(with_names({"Game", "SoundHandler"})));
    EXPECT_FALSE(audio_track_names(with_names({"Game", ""})));
    EXPECT_FALSE(audio_track_names(with_names({})));

    using L = std::vector<std::string>;
    EXPECT_EQ(audio_track_labels_for(std::nullopt, 0), L{});
    EXPECT_EQ(audio_track_labels_for(std::nullopt, 1), L{"Audio"});
    EXPECT_EQ(audio_track_labels_for(std::nullopt, 2), (L{"Track 1", "Track 2"}));
    EXPECT_EQ(audio_track_labels_for(std::nullopt, 3), (L{"Game", "Desktop", "Microphone"}));
    EXPECT_EQ(audio_track_labels_for(L{"A", "B", "C"}, 3), (L{"A", "B", "C"}));
    EXPECT_EQ(audio_track_labels_for(L{"A", "B"}, 3), (L{"Game", "Desktop", "Microphone"}));
}

// Random damage to valid files never crashes the reader or reads outside the input
// (the sanitizer build checks the latter); the same inputs feed the fuzz target.
TEST(Mp4Movie, SurvivesRandomDamage) {
    MovieSpec m;
    m.description = "vantle_game:Game";
    m.tracks = {TrackSpec{.id = 1}, TrackSpec{.id = 2, .handler = "soun", .name = "Game"}};
    const std::string seeds[] = {
        build_mp4(m),
        ftyp() + box64("moov", mvhd(90000, 1, 1) + trak(TrackSpec{})) + be32(0) + "mdat",
    };
    std::mt19937 rng(12345);
    for (const auto& seed : seeds) {
        for (int i = 0; i < 20000; ++i) {
            std::string bytes = seed;
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits; ++e) {
                const std::size_t at = rng() % bytes.size();
                switch (rng() % 4) {
                    case 0: bytes[at] = static_cast<char>(rng()); break;
                    case 1: bytes.resize(at); break;
                    case 2: {
                        // Sizes are where readers break: write an extreme one.
                        const std::uint32_t sizes[] = {0, 1, 7, 8, 16, 0x7fffffff, 0xffffffff};
                        const std::string s = be32(sizes[rng() % 7]);
                        bytes.replace(at, std::min<std::size_t>(4, bytes.size() - at), s);
                        break;
                    }
                    default: bytes.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
                }
                if (bytes.empty()) break;
            }
            auto r = read(bytes);
            if (r.ok()) {
                (void)movie_game_tag(*r);
                (void)audio_track_names(*r);
                for (const auto& t : r->tracks) (void)track_fps(t);
            }
        }
    }
}

}  // namespace
}  // namespace vantle::mp4
