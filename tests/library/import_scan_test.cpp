// Finding other recorders' clips: the name rules, the walk of each source and the
// imported keys, and the scan's answers.
#include <gtest/gtest.h>

#include "core/folders.h"
#include "e2e/harness.h"
#include "library/import_scan.h"

namespace vantle {
namespace {

using testing::TempDir;
using testing::write_file;

// The rules are strict about separators. A ShadowPlay date needs dots, and a GSR name needs an
// underscore between date and time. A Discord name needs text before the underscore and a long
// number after it: 13 digits pass here and 9 do not.
TEST(ImportNames, EachRecordersRule) {
    struct Case {
        ImportNameRule rule;
        const char* stem;
        bool ok;
    };
    const Case cases[] = {
        {is_shadowplay_name, "Game 2024.05.01 - 14.03.22.17", true},
        {is_shadowplay_name, "Game 2024-05-01 - 14.03.22.17", false},
        {is_obs_name, "Replay 2024-05-01 14-03-22", true},
        {is_obs_name, "2024-05-01 Game", true},
        {is_obs_name, "Game 2024-05-01", false},
        {is_obs_name, "Replay", false},
        {is_discord_name, "Clip_1714572202123", true},
        {is_discord_name, "_1714572202123", false},
        {is_discord_name, "Clip_171457220", false},
        {is_gsr_name, "Replay_2024-05-01_14-03-22", true},
        {is_gsr_name, "Video_2024-05-01_14-03-22", true},
        {is_gsr_name, "Replay_2024-05-01-14-03-22", false},
        {is_steam_session_name, "session", true},
        {is_steam_session_name, "Session", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.rule(c.stem), c.ok) << c.stem;
    // The date glued to the digit in `x12024-05-01` starts at index 2 but is passed over, so the
    // answer is 13, where the second date begins after the space. Dashes and dots are both
    // accepted.
    EXPECT_EQ(find_name_date("x12024-05-01 2024.05.01"), 13u);
}

class ImportScan : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", t.path().c_str(), 1);
        ::setenv("HOME", (t.path() / "home").c_str(), 1);
        ::unsetenv("XDG_VIDEOS_DIR");
        config_dir_testing::reset_for_tests();
    }
    fs::path movies() const { return t.path() / "home" / "Videos"; }
    // Lies outside `movies()`, so the walk of the videos folder does not run into it.
    fs::path clips() const { return t.path() / "videos" / "vantle"; }

    TempDir t;
};

TEST_F(ImportScan, KnownFilesCountAsAlreadyImported) {
    const fs::path medal = movies() / "Medal";
    // The upper-case extension is deliberate: `.MKV` has to be found just like `.mkv`. Ten bytes a
    // file make the byte total easy to check.
    for (const char* n : {"a.mp4", "b.mp4", "c.mp4", "d.MKV", "e.MKV"}) write_file(medal / n, std::string(10, 'x'));
    write_file(medal / "f.cam.mp4", "cam");
    write_file(medal / "g.webm", "no");
    std::vector<ImportFile> found;
    walk_import_folder(medal, medal, 0, 3, accept_any_name, clips(), ImportSource::Medal, found);
    // Seven files were written; the `.cam.mp4` and the `.webm` are left out.
    ASSERT_EQ(found.size(), 5u);
    ImportedKeys keys{imports_file_path(), {}};
    for (const auto& f : found)
        if (f.path.filename() == "a.mp4" || f.path.filename() == "d.MKV") keys.keys.insert(import_key(f));
    // Saved before the scan, because the scan is handed no keys and reads them from disk.
    save_imported_keys(keys);
    EXPECT_EQ(keys.path, t.path() / "config" / "vantle" / "imports.json");

    auto result = import_scan_result(std::nullopt, clips());
    ASSERT_TRUE(result.ok()) << result.error();
    const json::Json& sources = (*result)["sources"];
    ASSERT_EQ(sources.size(), 1u) << json::dump(*result);
    // Files and bytes count what is still to be imported: of five files two are known, which
    // leaves 3 files with 30 bytes and 2 as already imported.
    EXPECT_EQ(sources[0], (json::Json{{"app", "medal"}, {"label", "Medal"}, {"dir", medal.native()},
                                      {"files", 3}, {"bytes", 30}, {"already", 2}}));
    // A damaged file counts as empty.
    write_file(*keys.path, "[\"x\"] junk");
    EXPECT_EQ((*import_scan_result(std::nullopt, clips()))["sources"][0]["already"], 0);
}

TEST_F(ImportScan, EachRuleOfTheVideosFolderTakesOnlyItsNames) {
    // Each file's content has the length that identifies it in the totals: 3 for obs, 7 for
    // discord and 6 for nvidia.
    write_file(movies() / "Replay 2024-05-01 14-03-22.mp4", "obs");
    write_file(movies() / "Clip_1714572202123.mp4", "discord");
    write_file(movies() / "Fortnite" / "Fortnite 2024.05.01 - 14.03.22.12.mp4", "nvidia");
    // A ShadowPlay name in a folder with a generic name is not taken; counting it would raise
    // nvidia from 6 to 13.
    write_file(movies() / " Replays " / "Fortnite 2024.05.01 - 14.03.22.13.mp4", "generic");
    write_file(movies() / "vantle" / "Own 2024.05.01 - 14.03.22.mp4", "own");
    auto result = import_scan_result(std::nullopt, movies() / "vantle");
    ASSERT_TRUE(result.ok()) << result.error();
    std::map<std::string, std::uint64_t> bytes;
    // Adds up, since an app may appear in more than one source entry.
    for (const auto& s : (*result)["sources"]) bytes[s["app"]] += s["bytes"].get<std::uint64_t>();
    EXPECT_EQ(bytes, (std::map<std::string, std::uint64_t>{{"discord", 7}, {"nvidia", 6}, {"obs", 3}}));
}

TEST_F(ImportScan, FolderRefusals) {
    fs::create_directories(movies() / "empty");
    write_file(clips() / "a.mp4", "x");
    write_file(t.path() / "rel" / "a.mp4", "x");
    struct Case {
        std::string dir;
        const char* error;
    };
    const Case cases[] = {
        {clips().native(), "That is Vantle's own clip folder."},
        {(clips() / "sub").native(), "That is Vantle's own clip folder."},
        {(movies() / "empty").native(), "No MP4 or MKV clips in that folder."},
        {(movies() / "missing").native(), "No MP4 or MKV clips in that folder."},
        {"rel", "No MP4 or MKV clips in that folder."},
    };
    for (const auto& c : cases) {
        auto r = import_scan_result(c.dir, clips());
        ASSERT_FALSE(r.ok()) << c.dir;
        EXPECT_EQ(r.error(), c.error) << c.dir;
    }
    // The same folder that was refused as the relative `rel` is accepted once its full path is
    // given.
    auto ok = import_scan_result((t.path() / "rel").native(), clips());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ((*ok)["app"], "folder");
    EXPECT_EQ((*ok)["files"], 1);
}

}  // namespace
}  // namespace vantle
