// The screenshot gallery: pictures and thumbnails, the game a name gives, the list's
// folders and order, and delete (with undo) and rename with their refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "capture/sim_helpers.h"
#include "core/folders.h"
#include "e2e/harness.h"
#include "image/image.h"
#include "image/resample.h"
#include "library/clip_list.h"
#include "library/screenshot_fixture.h"
#include "library/screenshot_image.h"
#include "library/screenshots.h"
#include "library/trash.h"

namespace vantle {
namespace {

using testing::EventRecorder;
using testing::TempDir;
using testing::write_file;

TEST(ScreenshotImage, PngKeepsEveryPixelAndJpegHasTheFrameSize) {
    // 33 and 17 are not multiples of 8, the JPEG block size, so a padded size would show in the
    // last check. PNG loses nothing and must match byte for byte; JPEG is lossy, so only its size
    // is compared.
    const auto px = testing::gradient_bgra(33, 17);
    const BgraFrame frame{px.data(), px.size(), 33, 17};
    auto png = encode_screenshot(frame, ScreenshotFormat::Png);
    ASSERT_TRUE(png.ok()) << png.error();
    const auto back = testing::decode_png_bgra(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 33u);
    EXPECT_EQ(back->height, 17u);
    EXPECT_EQ(back->bgra, px);

    auto jpg = encode_screenshot(frame, ScreenshotFormat::Jpg);
    ASSERT_TRUE(jpg.ok()) << jpg.error();
    EXPECT_EQ(testing::jpeg_size(*jpg), std::make_pair(33u, 17u));
}

TEST(ScreenshotImage, AWrongByteCountIsRefused) {
    const auto px = testing::gradient_bgra(4, 4);
    // 4 x 4 pixels of 4 bytes need 64, and one byte is held back. The count has to be checked
    // before the pixels are read, or the encoder would run past the stated end.
    const BgraFrame frame{px.data(), px.size() - 1, 4, 4};
    auto png = encode_screenshot(frame, ScreenshotFormat::Png);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error(), "BGRA size mismatch: expected 64 bytes for 4x4, got 63");
    EXPECT_EQ(encode_screenshot_thumbnail(frame).error(), "BGRA size mismatch for thumbnail");
    // A width of 0 needs 0 bytes, so the byte count fits; the zero dimension has to be tested for
    // itself.
    const BgraFrame empty{nullptr, 0, 0, 5};
    EXPECT_EQ(encode_screenshot_thumbnail(empty).error(), "zero-dimension frame");
}

TEST(ScreenshotImage, ThumbnailsAreAtMost320Wide) {
    struct Case {
        std::uint32_t w, h, tw, th;
    };
    // 1080 * 320 / 1920 is 180. The 100-wide picture is not enlarged. For 3000x1 the height would
    // be about 0.1 and is raised to 1, since a picture needs at least one row; 641x3 gives just
    // under 1.5 and ends as 1.
    for (const Case c : {Case{1920, 1080, 320, 180}, Case{100, 50, 100, 50}, Case{3000, 1, 320, 1},
                         Case{641, 3, 320, 1}}) {
        SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
        EXPECT_EQ(thumbnail_size(c.w, c.h), std::make_pair(c.tw, c.th));
        const auto px = testing::gradient_bgra(c.w, c.h);
        auto jpg = encode_screenshot_thumbnail(BgraFrame{px.data(), px.size(), c.w, c.h});
        ASSERT_TRUE(jpg.ok()) << jpg.error();
        EXPECT_EQ(testing::jpeg_size(*jpg), std::make_pair(c.tw, c.th));
    }
}

TEST(ScreenshotImage, TheTriangleFilterAveragesNeighbours) {
    // Two columns of 0 and 200 become one of their mean; a flat picture stays flat.
    image::Image two = image::blank_image(2, 1, 3);
    two.pixels = {0, 0, 0, 200, 200, 200};
    EXPECT_EQ(image::resize_triangle(two, 1, 1).pixels, (std::vector<std::uint8_t>{100, 100, 100}));
    image::Image flat = image::blank_image(9, 5, 3);
    // 9 to 4 and 5 to 2 are uneven ratios, so the output pixels weigh their neighbours
    // differently; 77 comes out unchanged when each set of weights adds up to one.
    std::fill(flat.pixels.begin(), flat.pixels.end(), std::uint8_t{77});
    EXPECT_EQ(image::resize_triangle(flat, 4, 2).pixels, std::vector<std::uint8_t>(4 * 2 * 3, 77));
}

TEST(ScreenshotNames, TheGameComesFromTheStem) {
    const std::vector<std::string> custom{"My: Game"};
    struct Case {
        const char* stem;
        std::optional<std::string> game;
    };
    // The game is what stands before a complete timestamp; a counter such as (3) is dropped.
    // Vantle, in capitals or not, is no game, and seconds of one digit make the timestamp
    // incomplete. The last stem holds My_ Game, the file form of the custom name, and the lookup
    // gives back My: Game.
    const Case cases[] = {
        {"Counter-Strike 2 2024.05.01 - 14.03.22 (3)", "Counter-Strike 2"},
        {"Counter-Strike 2 2024.05.01 - 14.03.22", "Counter-Strike 2"},
        {"Screen 2024.05.01 - 14.03.22", "Screen"},
        {"Vantle 2024.05.01 - 14.03.22", std::nullopt},
        {"VANTLE 2024.05.01 - 14.03.22", std::nullopt},
        {"holiday", std::nullopt},
        {"2024.05.01 - 14.03.22", std::nullopt},
        {"Game 2024.05.01 - 14.03.2", std::nullopt},
        {"My_ Game 2024.05.01 - 14.03.22", "My: Game"},
    };
    for (const auto& c : cases) EXPECT_EQ(screenshot_game_of_stem(c.stem, custom), c.game) << c.stem;
}

const KnownNameFileMap& known_names_for_test() {
    // My_ Game is here as well as among the custom games, with another result, so the order of the
    // two lookups can be told. The map is static because the function hands out a reference to it.
    static const KnownNameFileMap map{{"Counter-Strike_ GO", "Counter-Strike: GO"}, {"My_ Game", "Known: Game"}};
    return map;
}

TEST(ScreenshotNames, KnownGamesAreFoundThroughTheInstalledMapAfterCustomGames) {
    // The lookup is installed for later calls in general, not passed to each one, so it is taken
    // out again below; otherwise it would still answer in other tests.
    set_known_name_file_map(&known_names_for_test);
    const std::vector<std::string> custom{"My: Game"};
    EXPECT_EQ(screenshot_game_of_stem("Counter-Strike_ GO 2024.05.01 - 14.03.22", custom), "Counter-Strike: GO");
    EXPECT_EQ(screenshot_game_of_stem("My_ Game 2024.05.01 - 14.03.22", custom), "My: Game");
    EXPECT_EQ(screenshot_game_of_stem("Half_ Life 2024.05.01 - 14.03.22", custom), "Half_ Life");
    set_known_name_file_map(nullptr);
    EXPECT_EQ(screenshot_game_of_stem("Counter-Strike_ GO 2024.05.01 - 14.03.22", custom), "Counter-Strike_ GO");
}

class ScreenshotLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", t.path().c_str(), 1);
        // Config and trash state outlive a fixture object, so both are reset for each test, after
        // the sandbox variable points at the new directory.
        config_dir_testing::reset_for_tests();
        trash_testing::reset();
        settings.output_dir = clips().native();
    }
    fs::path clips() const { return t.path() / "clips"; }
    std::vector<std::string> listed(const std::optional<fs::path>& shots = std::nullopt) const {
        std::vector<std::string> names;
        for (const auto& r : list_screenshot_records(clips(), shots, {})) names.push_back(r.filename);
        return names;
    }

    TempDir t;
    Settings settings;
};

// Strictly later: equal times and a failed statx both give false, so the loop that uses this goes
// on. Nanoseconds decide only when the seconds are equal: 10 s 5 ns is later than 9 s 900 ns.
bool created_later(const fs::path& a, const fs::path& b) {
    struct statx sa {}, sb {};
    if (::statx(AT_FDCWD, a.c_str(), 0, STATX_BTIME | STATX_MTIME, &sa) != 0 ||
        ::statx(AT_FDCWD, b.c_str(), 0, STATX_BTIME | STATX_MTIME, &sb) != 0)
        return false;
    const CreatedTime ca = created_time_of(sa), cb = created_time_of(sb);
    return ca.sec != cb.sec ? ca.sec > cb.sec : ca.nsec > cb.nsec;
}

TEST_F(ScreenshotLibrary, TheCacheThumbnailIsNamedByTheHashOfTheLowerCasedPath) {
    EXPECT_EQ(screenshot_thumb_cache_dir(), t.path() / "cache" / "vantle" / "screenshot-thumbs");
    // Python, PYTHONHASHSEED=0: hash(b"/a/shot.png\xff") & (2**64 - 1).
    EXPECT_EQ(screenshot_thumb_cache_name("/A/Shot.PNG"), screenshot_thumb_cache_name("/a/shot.png"));
    // The literal pins the hash across builds. A cached thumbnail is looked up by this name, so a
    // changed hash would leave the existing ones behind unused.
    EXPECT_EQ(screenshot_thumb_cache_name("/a/shot.png"), "d98f670fbfcdc3ff.jpg");
    EXPECT_EQ(screenshot_thumb_cache_path("/a/shot.png"),
              screenshot_thumb_cache_dir() / screenshot_thumb_cache_name("/a/shot.png"));
}

TEST_F(ScreenshotLibrary, ListsTheScreenshotFoldersOfTheClipFolderNewestFirst) {
    write_file(clips() / "screenshots" / "Old 2024.05.01 - 14.03.22.png", "p");
    // The list is ordered by creation time, which the kernel stamps at its clock's
    // granularity: make sure the second picture is stamped later than the first.
    const fs::path shot = clips() / "Fortnite" / "Screenshots" / "Shot.JPEG";
    do {
        ::usleep(1000);
        write_file(shot, "j");
    } while (!created_later(shot, clips() / "screenshots" / "Old 2024.05.01 - 14.03.22.png"));
    // None of the next five belongs in the list: a type that is not shown, two kinds of thumbnail,
    // a screenshots folder one level too deep, and a picture outside a screenshots folder.
    write_file(clips() / "screenshots" / "Shot.webp", "w");
    write_file(clips() / "screenshots" / "x.thumb.jpg", "t");
    write_file(clips() / "screenshots" / ".thumbs" / "Old 2024.05.01 - 14.03.22.jpg", "t");
    write_file(clips() / "a" / "b" / "screenshots" / "deep.png", "p");
    write_file(clips() / "loose.png", "p");
    const auto records = list_screenshot_records(clips(), std::nullopt, {});
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].filename, "Shot.JPEG");
    EXPECT_EQ(records[0].format, "jpg");
    EXPECT_EQ(records[0].game, std::nullopt);
    EXPECT_EQ(records[0].thumb_path, std::nullopt);
    EXPECT_EQ(records[1].filename, "Old 2024.05.01 - 14.03.22.png");
    EXPECT_EQ(records[1].game, "Old");
    EXPECT_EQ(records[1].thumb_path, (clips() / "screenshots" / ".thumbs" / "Old 2024.05.01 - 14.03.22.jpg").native());
    const auto j = screenshot_record_json(records[1]);
    EXPECT_EQ(j["id"], j["path"]);
    EXPECT_EQ(j["size_bytes"], 1);
    EXPECT_EQ(j["format"], "png");
    EXPECT_TRUE(j["created_at"].get<std::string>().find('T') != std::string::npos);
}

TEST_F(ScreenshotLibrary, ListsTheScreenshotFolderAndItsGameFoldersOnly) {
    const fs::path shots = t.path() / "shots";
    write_file(shots / "a.png", "p");
    write_file(shots / "Game" / "b.jpg", "j");
    write_file(shots / ".thumbs" / "a.jpg", "t");
    // The listing covers the given folder and those directly below it, so this one is too deep.
    // Once such a folder is given, the screenshots folder among the clips is not searched.
    write_file(shots / "Game" / "deeper" / "c.png", "p");
    write_file(clips() / "screenshots" / "elsewhere.png", "p");
    auto names = listed(shots);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.png", "b.jpg"}));
    EXPECT_TRUE(listed(t.path() / "missing").empty());
}

TEST_F(ScreenshotLibrary, DeleteGoesThroughTheTrashAndUndoPutsItBack) {
    const fs::path shot = clips() / "screenshots" / "Screen 2024.05.01 - 14.03.22.png";
    write_file(shot, "picture");
    // This thumbnail lives in the cache under a hash of the full path, the next one beside the
    // picture under its stem. Delete has to clear both, or they would stay with no picture.
    write_file(screenshot_thumb_cache_path(shot), "thumb");
    write_file(shot.parent_path() / "Screen 2024.05.01 - 14.03.22.thumb.jpg", "thumb");
    EventRecorder sink;
    ASSERT_TRUE(handle_delete_screenshot(settings, shot.native(), sink).ok());
    EXPECT_FALSE(fs::exists(shot));
    EXPECT_FALSE(fs::exists(screenshot_thumb_cache_path(shot)));
    EXPECT_FALSE(fs::exists(shot.parent_path() / "Screen 2024.05.01 - 14.03.22.thumb.jpg"));
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "screenshot-deleted");
    EXPECT_EQ(sink.events[0].second["path"], shot.native());
    // Undo gets this token and the kind, not the path; the event is where the test obtains the
    // token.
    const std::string token = sink.events[0].second["undo_token"];

    ASSERT_TRUE(handle_undo_delete(token, "screenshot", sink).ok());
    EXPECT_TRUE(fs::exists(shot));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1].first, "screenshot-restored");
}

TEST_F(ScreenshotLibrary, RefusalsChangeNothing) {
    const fs::path shot = clips() / "screenshots" / "a.png";
    write_file(shot, "p");
    const fs::path outside = t.path() / "elsewhere" / "b.png";
    write_file(outside, "p");
    // The target is a valid picture in the same folder, so it is the link itself that must be
    // refused; the path has to be examined before it is followed.
    const fs::path link = clips() / "screenshots" / "link.png";
    ASSERT_EQ(::symlink(shot.c_str(), link.c_str()), 0);
    write_file(clips() / "screenshots" / "c.gif", "g");
    // The directory has a picture's name and lies in the right folder, so it passes the checks on
    // place and extension and fails only for not being a file.
    fs::create_directories(clips() / "screenshots" / "d.png");
    struct Case {
        fs::path path;
        const char* error;
    };
    const Case cases[] = {
        {link, "Refusing to operate on a symlink. Delete the link target directly instead."},
        {outside, "The selected screenshot is outside Vantle's output folders."},
        {clips() / "screenshots" / "gone.png", "The selected screenshot no longer exists."},
        {clips() / "screenshots" / "c.gif", "Only PNG and JPEG screenshots can be acted on."},
        {clips() / "screenshots" / "d.png", "The selected screenshot path is not a file."},
    };
    EventRecorder sink;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.native());
        auto del = handle_delete_screenshot(settings, c.path.native(), sink);
        ASSERT_FALSE(del.ok());
        EXPECT_EQ(del.error(), c.error);
        auto ren = handle_rename_screenshot(settings, c.path.native(), "new");
        ASSERT_FALSE(ren.ok());
        EXPECT_EQ(ren.error(), c.error);
    }
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(fs::exists(shot));
    EXPECT_TRUE(fs::exists(outside));
    // The screenshot folder is a root of its own.
    settings.screenshot_dir = "  " + outside.parent_path().native() + " ";
    // The path refused above is accepted once its folder is configured, with the blanks around the
    // setting trimmed. This comes last because the new setting would void the case for outside.
    EXPECT_EQ(resolve_selected_screenshot(settings, outside.native()).value(), outside.native());
}

TEST_F(ScreenshotLibrary, RenameKeepsTheExtensionAndTakesTheThumbnailsAlong) {
    const fs::path folder = clips() / "screenshots";
    const fs::path shot = folder / "A 2024.05.01 - 14.03.22.PNG";
    write_file(shot, "p");
    // The cache name depends on the full path, so the rename has to work out a new one for the
    // target; the other two thumbnails follow the stem.
    write_file(screenshot_thumb_cache_path(shot), "t1");
    write_file(folder / ".thumbs" / "A 2024.05.01 - 14.03.22.jpg", "t2");
    write_file(folder / "A 2024.05.01 - 14.03.22.thumb.jpg", "t3");

    auto renamed = handle_rename_screenshot(settings, shot.native(), "  Best: shot ");
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    // The title is trimmed and its colon replaced. The extension keeps its capitals, whereas a
    // clip rename turns .MP4 into .mp4.
    const fs::path target = folder / "Best_ shot.PNG";
    EXPECT_EQ(*renamed, target.native());
    EXPECT_TRUE(fs::exists(target));
    EXPECT_FALSE(fs::exists(shot));
    EXPECT_EQ(testing::read_file(screenshot_thumb_cache_path(target)), "t1");
    EXPECT_EQ(testing::read_file(folder / ".thumbs" / "Best_ shot.jpg"), "t2");
    EXPECT_EQ(testing::read_file(folder / "Best_ shot.thumb.jpg"), "t3");

    EXPECT_EQ(handle_rename_screenshot(settings, target.native(), "Best_ shot").value(), target.native());
    write_file(folder / "Taken.PNG", "p");
    EXPECT_EQ(handle_rename_screenshot(settings, target.native(), "Taken").error(),
              "A screenshot named 'Taken.PNG' already exists.");
    // Blanks and dots alone leave nothing usable as a stem, so the title is refused and the
    // picture keeps its name.
    EXPECT_EQ(handle_rename_screenshot(settings, target.native(), " ... ").error(),
              "That name can't be used for a file.");
    EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace vantle
