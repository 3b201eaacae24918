// The editor's previews: peak buckets, preview track lists, cache keys and the
// extraction run's arguments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "e2e/harness.h"
#include "editing/previews.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace editing;

// Packs samples as 16-bit little-endian bytes, low byte first: 16384 is 0x4000 and becomes 00 40.
std::string pcm(const std::vector<std::int16_t>& samples) {
    std::string out;
    for (std::int16_t s : samples) {
        // The unsigned copy keeps the sign out of the shift, so -32768 becomes 0x8000 and its
        // bytes 00 80.
        const auto u = static_cast<std::uint16_t>(s);
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

TEST(PreviewPeaks, BucketsSpanTheSamplesInOnePass) {
    // 10 samples into 4 points: 0..2, 2..5, 5..7, 7..10.
    const std::string ten = pcm({100, 16384, -3, 200, 8192, 0, -32768, 1, 2, 32767});
    // Each peak is the largest absolute sample divided by 32768. The first bucket gives 16384 /
    // 32768 = 0.5, and the third takes -32768 as 1.0. The last one, 32767, is 0.99997 and comes
    // out as 1.0 because peaks are rounded to three decimals.
    EXPECT_EQ(pcm_s16_peaks(ten, 4), (std::vector<float>{0.5f, 0.25f, 1.0f, 1.0f}));
    struct Case {
        std::string bytes;
        std::size_t count;
        std::vector<float> peaks;
    };
    const Case cases[] = {
        {pcm({-32768}), 600, {1.0f}},
        {pcm({16384}), 600, {0.5f}},
        {pcm({0, 0, 0}), 2, {0.0f, 0.0f}},
        // One point per sample when more are asked for than there are samples.
        {pcm({32, 64, 96}), 100, {0.001f, 0.002f, 0.003f}},
        // A trailing odd byte is ignored; no whole sample gives nothing.
        {pcm({16384}) + "\x7f", 4, {0.5f}},
        {"\x7f", 4, {}},
        {"", 4, {}},
    };
    // The floats are compared exactly, which works because of the rounding: 32 / 32768 is 0.00098
    // and is given as 0.001. The byte count in the message tells which case failed.
    for (const auto& c : cases) EXPECT_EQ(pcm_s16_peaks(c.bytes, c.count), c.peaks) << c.bytes.size();
}

TEST(PreviewPeaks, BucketCountIsHeldTo16Through2000) {
    // Requests below 16 are raised and those above 2000 lowered, with both limits themselves
    // allowed: 5 gives 16 and 100000 gives 2000.
    for (auto [asked, used] : std::vector<std::pair<std::uint64_t, std::size_t>>{
             {0, 16}, {5, 16}, {16, 16}, {600, 600}, {2000, 2000}, {100000, 2000}})
        EXPECT_EQ(clamp_peak_buckets(asked), used) << asked;
}

TEST(PreviewTracks, MainTracksAreLeftOutAndPositionsNameTheFiles) {
    EXPECT_EQ(preview_track_list({"Game", "Desktop", "Microphone"}),
              (std::vector<PreviewSource>{{0, "Game"}, {1, "Desktop"}, {2, "Microphone"}}));
    // The number is the track's place in the full list, not among those kept. With Main at 0, Game
    // keeps 1, which is what later picks the right audio stream.
    EXPECT_EQ(preview_track_list({"Main", "Game", "Microphone"}),
              (std::vector<PreviewSource>{{1, "Game"}, {2, "Microphone"}}));
    EXPECT_TRUE(preview_track_list({"Main"}).empty());
}

TEST(PreviewTracks, CacheKeyHashesPathSizeAndTime) {
    EXPECT_EQ(preview_cache_key("/clips/Ace.mp4", 1234, 1700000000), "563e23026c1c1fe3");
    // A time before the epoch counts as 0.
    EXPECT_EQ(preview_cache_key("/clips/Ace.mp4", 1234, -5), "37534ff3fa6346a6");
    // One byte more in size, or one other letter in the path, must give another key, so a changed
    // clip does not find the previews of its earlier state.
    EXPECT_NE(preview_cache_key("/clips/Ace.mp4", 1235, 1700000000), "563e23026c1c1fe3");
    EXPECT_NE(preview_cache_key("/clips/Bce.mp4", 1234, 1700000000), "563e23026c1c1fe3");
}

TEST(PreviewTracks, OnlyMissingTracksAreExtractedIntoThisRunsPartFiles) {
    TempDir dir;
    // Files 0 and 2 are there with one byte each, which is enough to count as present, so of the
    // three tracks only 1 is missing.
    write_file(dir.path() / "0.m4a", "a");
    write_file(dir.path() / "2.m4a", "c");
    const std::vector<std::size_t> missing = missing_preview_tracks(dir.path(), 3);
    ASSERT_EQ(missing, (std::vector<std::size_t>{1}));
    const std::vector<PreviewSource> list = {{0, "Game"}, {1, "Desktop"}, {2, "Microphone"}};
    // The last argument marks the run. Two runs on the same track write different part files, and
    // the name still ends in .m4a, from which ffmpeg picks the container.
    const fs::path part = preview_part_path(dir.path(), 1, "77-3");
    EXPECT_EQ(part.filename(), "1.77-3.part.m4a");
    EXPECT_NE(part, preview_part_path(dir.path(), 1, "77-4"));
    const std::vector<std::string> head = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", "/c/A.mp4"};
    // Adds a case's own arguments to a copy of the shared head, so the expected lists differ only
    // where the cases do.
    auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> all = head;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // An AAC track is copied; any other is encoded to AAC.
    EXPECT_EQ(preview_extract_args("/c/A.mp4", dir.path(), list, missing, {true, true, true}, "77-3"),
              with({"-map", "0:a:1", "-c:a", "copy", part.string()}));
    // With the flag of track 1 cleared, the same track is resampled to 48000 Hz and encoded
    // instead of copied.
    EXPECT_EQ(preview_extract_args("/c/A.mp4", dir.path(), list, missing, {true, false, true}, "77-3"),
              with({"-map", "0:a:1", "-af", "aresample=48000", "-c:a", "aac", "-b:a", "192k", part.string()}));
    // No flags (an unreadable header): every track is encoded.
    const std::vector<PreviewSource> skipped = {{1, "Game"}, {2, "Microphone"}};
    // Here list positions and stream numbers differ. Position 0 holds stream 1, so -map says 0:a:1
    // while the part file is named 0; position 1 likewise pairs stream 2 with file 1. One ffmpeg
    // run writes both outputs.
    EXPECT_EQ(preview_extract_args("/c/A.mp4", dir.path(), skipped, {0, 1}, {}, "r"),
              with({"-map", "0:a:1", "-af", "aresample=48000", "-c:a", "aac", "-b:a", "192k",
                    preview_part_path(dir.path(), 0, "r").string(), "-map", "0:a:2", "-af", "aresample=48000",
                    "-c:a", "aac", "-b:a", "192k", preview_part_path(dir.path(), 1, "r").string()}));
}

}  // namespace
}  // namespace vantle::testing
