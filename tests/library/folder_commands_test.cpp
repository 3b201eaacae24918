// Reorganising the clip folder, storage figures and the cloud-folder note.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/harness.h"
#include "library/folder_commands.h"
#include "mp4/mp4_fixtures.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Builds clip folders on disk and checks what moving loose clips into their place does, what the
// storage figures count, and which folders are reported as cloud folders. A move is judged by its
// counters and path pairs and by the files found afterwards, since a clip has to take its sidecars
// along. The cloud checks also depend on environment variables, so that test clears them first and
// sets one itself.
std::string clip_bytes() { return testing::build_mp4(testing::MovieSpec{}); }

TEST(Reorganize, MovesOwnLooseClipsWithTheirSidecars) {
    TempDir t;
    const fs::path c = t.path() / "clips";
    const std::string apex = "Apex Legends 2024.05.01 - 14.03.22";
    write_file(c / (apex + ".mp4"), clip_bytes());
    // Each sidecar holds its own suffix as content, so the check after the move shows that each
    // one arrived under its right name.
    for (const char* s : {"jpg", "star", "cam.mp4", "cam.json", "marks.json", "inputs.json"})
        write_file(c / (apex + "." + s), s);
    // Without a game the target is "Clips" itself, and the extension is expected in lower case
    // there.
    write_file(c / "Vantle 2024.05.01 - 14.03.23 (trim).MP4", clip_bytes());  // no game, upper-case extension
    // Neither a star nor a game sidecar makes a clip the program's own. Its name does not fit the
    // pattern and it has no auto.json, so it is left where it is.
    write_file(c / "holiday.mp4", clip_bytes());                                // copied in by hand
    write_file(c / "holiday.star", "");
    write_file(c / "holiday.vantle-game", "Apex");
    write_file(c / "sidecar.mp4", clip_bytes());                                // own by its auto.json
    write_file(c / "sidecar.auto.json", "{}");
    // Clips under Auto-clips stay there and appear in none of the counters.
    write_file(c / "Auto-clips" / "Dota 2 2024.05.01 - 14.03.24.mp4", clip_bytes());
    write_file(c / "Auto-clips" / "Sub" / "Dota 2 2024.05.01 - 14.03.25.mp4", clip_bytes());

    auto r = reorganize_clip_folder(c, ClipDateFormat::Ymd);
    // Three moved: the Apex clip, the trim without a game, and sidecar.mp4. The one left alone is
    // holiday.mp4.
    EXPECT_EQ(r.moved, 3u);
    EXPECT_EQ(r.left_alone, 1u);
    EXPECT_EQ(r.already, 0u);
    EXPECT_TRUE(r.collided.empty());
    EXPECT_TRUE(r.failed.empty());
    const fs::path target = c / "Clips" / "Apex Legends";
    EXPECT_TRUE(fs::exists(target / (apex + ".mp4")));
    for (const char* s : {"jpg", "star", "cam.mp4", "cam.json", "marks.json", "inputs.json"})
        EXPECT_EQ(read_file(target / (apex + "." + s)), s);
    EXPECT_TRUE(fs::exists(c / "Clips" / "Vantle 2024.05.01 - 14.03.23 (trim).mp4"));
    EXPECT_TRUE(fs::exists(c / "Clips" / "sidecar.mp4"));
    EXPECT_TRUE(fs::exists(c / "holiday.mp4"));
    EXPECT_TRUE(fs::exists(c / "Auto-clips" / "Dota 2 2024.05.01 - 14.03.24.mp4"));
    bool found = false;
    for (const auto& [from, to] : r.paths)
        if (from == (c / (apex + ".mp4")).native() && to == (target / (apex + ".mp4")).native()) found = true;
    EXPECT_TRUE(found);
    // One pair for each clip: the six sidecars that moved with the Apex clip add none.
    EXPECT_EQ(reorganize_result_json(r)["paths"].size(), 3u);

    auto again = reorganize_clip_folder(c, ClipDateFormat::Ymd);
    EXPECT_EQ(again.moved, 0u);
    // A second run changes nothing: the three moved clips count as already in place.
    EXPECT_EQ(again.already, 3u);
    EXPECT_EQ(again.left_alone, 1u);
}

TEST(Reorganize, CollisionsStayWhereTheyAre) {
    TempDir t;
    const fs::path c = t.path() / "clips";
    const std::string name = "Valorant 2024.05.01 - 14.03.22.mp4";
    // Both clips want the same target. One moves and the other collides; the test does not rely on
    // which, since the names are equal.
    write_file(c / "A" / name, clip_bytes());
    write_file(c / "B" / name, clip_bytes());
    // A clip of the same stem with another letter case of the extension already there.
    const std::string other = "Valorant 2024.05.01 - 14.03.23";
    // The two extensions differ in letter case, but both clips would use the same .jpg. Moving the
    // loose one would mix or overwrite sidecars, so it has to stay with its own.
    write_file(c / "Clips" / "Valorant" / (other + ".MP4"), clip_bytes());
    write_file(c / "Clips" / "Valorant" / (other + ".jpg"), "theirs");
    write_file(c / (other + ".mp4"), clip_bytes());
    write_file(c / (other + ".jpg"), "mine");

    auto r = reorganize_clip_folder(c, ClipDateFormat::Ymd);
    EXPECT_EQ(r.moved, 1u);
    EXPECT_EQ(r.already, 1u);  // the .MP4 that is already in place
    // The order of collisions follows the directory walk, which is not fixed.
    std::sort(r.collided.begin(), r.collided.end());
    EXPECT_EQ(r.collided, (std::vector<std::string>{name, other + ".mp4"}));
    EXPECT_EQ(read_file(c / "Clips" / "Valorant" / (other + ".jpg")), "theirs");
    EXPECT_TRUE(fs::exists(c / (other + ".mp4")));

    // A folder that cannot be listed gives empty results.
    auto none = reorganize_clip_folder(t.path() / "missing", ClipDateFormat::Ymd);
    EXPECT_EQ(none.moved + none.already + none.left_alone, 0u);
}

TEST(StorageStats, CountsClipsTwoLevelsDown) {
    TempDir t;
    const fs::path c = t.path() / "clips";
    write_file(c / "a.mp4", std::string(100, 'x'));
    write_file(c / "G" / "b.mp4", std::string(50, 'x'));
    write_file(c / "G" / "S" / "c.mp4", std::string(7, 'x'));
    // One level too deep to count. The camera and temporary files below are left out too, so the
    // sum is 100 + 50 + 7 = 157 bytes.
    write_file(c / "G" / "S" / "D" / "d.mp4", std::string(1000, 'x'));
    write_file(c / "a.cam.mp4", std::string(1000, 'x'));
    write_file(c / "e__tmp.mp4", std::string(1000, 'x'));
    const auto s = clip_storage_stats(c, ClipDateFormat::Ymd);
    EXPECT_EQ(s.clip_count, 3u);
    EXPECT_EQ(s.used_bytes, 157u);
    EXPECT_TRUE(s.free_bytes);
    const auto empty = clip_storage_stats(t.path() / "missing", ClipDateFormat::Ymd);
    EXPECT_EQ(empty.clip_count, 0u);
    EXPECT_EQ(empty.used_bytes, 0u);
}

TEST(FolderNote, CloudFoldersAndMissingOnes) {
    TempDir t;
    // A variable set on the machine could name a folder and change the answers; without them the
    // folder names alone decide.
    for (const char* v : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) ::unsetenv(v);
    // Whole folder names are compared, in any letter case: "iCloudDrive" counts and "iCloud Drive"
    // does not. For OneDrive, a name that goes on after " - " counts as well.
    const struct {
        fs::path folder;
        std::optional<std::string> cloud;
    } cases[] = {
        {t.path() / "plain", std::nullopt},
        {t.path() / "Dropbox" / "clips", "Dropbox"},
        {t.path() / "iCloud Drive" / "clips", std::nullopt},
        {t.path() / "iCloudDrive" / "clips", "iCloud Drive"},
        {t.path() / "OneDrive - Contoso" / "x", "OneDrive"},
        {t.path() / "Google Drive", "Google Drive"},
        {t.path() / "MY DRIVE", "Google Drive"},
    };
    for (const auto& k : cases) {
        const auto n = detect_cloud_folder(k.folder);
        EXPECT_EQ(n.cloud, k.cloud) << k.folder;
        EXPECT_FALSE(n.missing) << k.folder;
        // The test did not create these folders beforehand, so the call itself made them, which is
        // why none is reported missing.
        EXPECT_TRUE(fs::is_directory(k.folder)) << k.folder;
    }
    ::setenv("OneDriveCommercial", (t.path() / "Work Sync/").c_str(), 1);
    // The variable ends in a slash and is written in another letter case, and still matches. "Work
    // Syncer" below merely begins with the same text and is another folder.
    EXPECT_EQ(detect_cloud_folder(t.path() / "WORK SYNC" / "clips").cloud, "OneDrive");
    EXPECT_EQ(detect_cloud_folder(t.path() / "Work Syncer").cloud, std::nullopt);
    ::setenv("OneDriveCommercial", "///", 1);  // nothing left of it: names no folder
    EXPECT_EQ(detect_cloud_folder(t.path() / "x").cloud, std::nullopt);
    ::unsetenv("OneDriveCommercial");

    write_file(t.path() / "file", "");
    // A plain file stands where the folder should be, so no folder can be made there.
    EXPECT_TRUE(detect_cloud_folder(t.path() / "file").missing);
    EXPECT_EQ(folder_note_json(FolderNote{}), (json::Json{{"cloud", nullptr}, {"missing", false}}));
}

}  // namespace
}  // namespace vantle
