// Clip names, folders and file-name sanitising.
#include "pipeline/naming.h"

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "library/clip_paths.h"
#include "settings/record.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// std::tm counts years from 1900 and months from 0, so 2026-03-07 is stored as 126, 2, 7.
std::tm at(int year, int month, int day, int h, int m, int s) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

TEST(ClipNaming, TemplatesAndTheDefaultName) {
    const std::tm t = at(2026, 3, 7, 21, 4, 9);
    struct Case {
        const char* game;
        const char* templ;
        ClipDateFormat order;
        const char* stem;
    };
    // An empty, blank or dots-only template falls back to game, date and time. Slashes do not:
    // each becomes an underscore, so "///" still yields a name. The colon after {game} is replaced
    // the same way, and outer blanks are cut.
    const Case cases[] = {
        {"Apex Legends", "{game} {date}", ClipDateFormat::Dmy, "Apex Legends 07.03.2026"},
        {"Valorant", "", ClipDateFormat::Ymd, "Valorant 2026.03.07 - 21.04.09"},
        {"Valorant", "   ", ClipDateFormat::Ymd, "Valorant 2026.03.07 - 21.04.09"},
        {"G", "{time}", ClipDateFormat::Mdy, "21.04.09"},
        {"G", "...", ClipDateFormat::Mdy, "G 03.07.2026 - 21.04.09"},
        {"G", "///", ClipDateFormat::Ymd, "___"},
        {"G", " {game}: {date} at {time} ", ClipDateFormat::Ymd, "G_ 2026.03.07 at 21.04.09"},
        // A game text holding "{date}" is replaced too (the game goes in first).
        {"Clip {date}", "{game}", ClipDateFormat::Ymd, "Clip 2026.03.07"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(clip_name_from_template(c.game, c.templ, c.order, t), c.stem);
    }
    // One-digit parts are padded with a zero.
    EXPECT_EQ(clip_name_from_template("G", "{time}", ClipDateFormat::Mdy, at(2026, 1, 2, 9, 5, 1)), "09.05.01");
}

// The answer depends on what is on disk at the time of the call, so the test writes each file
// before asking again. The counter appears in the stem as well as in the path.
TEST(ClipNaming, UniquePathsNeverOverwrite) {
    testing::TempDir dir;
    auto first = unique_clip_path(dir.path(), "Clip");
    EXPECT_EQ(first.stem, "Clip");
    EXPECT_EQ(first.path, dir.path() / "Clip.mp4");
    testing::write_file(dir.path() / "Clip.mp4", "x");
    EXPECT_EQ(unique_clip_path(dir.path(), "Clip").path, dir.path() / "Clip (1).mp4");
    testing::write_file(dir.path() / "Clip (1).mp4", "x");
    auto third = unique_clip_path(dir.path(), "Clip");
    EXPECT_EQ(third.stem, "Clip (2)");
    EXPECT_EQ(third.path, dir.path() / "Clip (2).mp4");
    // A dangling link is an entry too.
    fs::create_symlink(dir.path() / "gone", dir.path() / "Link.mp4");
    // fs::exists follows links and is false for a dangling one, so a check built on it would hand
    // out Link.mp4 here.
    EXPECT_EQ(unique_clip_path(dir.path(), "Link").stem, "Link (1)");
}

TEST(ClipNaming, OutputFolders) {
    testing::TempDir dir;
    const fs::path c = dir.path();
    // With the per-game flag off the game name plays no part; with it on, the game folder goes
    // inside the named one. "Vantle" as the game becomes "Clips".
    EXPECT_EQ(clip_output_folder(c, false, "Dota 2", std::nullopt), c);
    EXPECT_EQ(clip_output_folder(c, false, "Dota 2", "Auto-clips"), c / "Auto-clips");
    EXPECT_EQ(clip_output_folder(c, true, "Vantle", std::nullopt), c / "Clips");
    EXPECT_EQ(clip_output_folder(c, true, "Dota 2", "Auto-clips"), c / "Auto-clips" / "Dota 2");
    EXPECT_TRUE(fs::is_directory(c / "Auto-clips" / "Dota 2"));
    // A folder that cannot be made (a file has its name) sends the clip to the clip folder.
    testing::write_file(c / "Blocked", "not a folder");
    EXPECT_EQ(clip_output_folder(c, true, "Game", std::string("Blocked")), c);
}

TEST(ClipNaming, SpareFolderIsNeverTheClipFolderOrInsideIt) {
    Settings s = settings_default();
    s.output_dir = "/data/Clips";
    struct Case {
        const char* spare;
        std::optional<std::string> want;
    };
    // "/data/clips" differs from the clip folder only in case and is still refused, and so is the
    // parent "/data". "/data/Clips2" passes, so the match is on whole path components and not on a
    // text prefix. Outer blanks are trimmed.
    const Case cases[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"/data/clips", std::nullopt},
        {"/data/Clips/spare", std::nullopt},
        {"/data", std::nullopt},
        {"/data/Clips2", std::string("/data/Clips2")},
        {"  /other  ", std::string("/other")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spare);
        s.low_disk_folder = c.spare;
        auto got = secondary_output_folder(s);
        // Converted to a string so that both sides compare as optionals of one type.
        EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
    }
    EXPECT_EQ(clip_folder_or_default(s), fs::path("/data/Clips"));
}

}  // namespace
}  // namespace vantle
