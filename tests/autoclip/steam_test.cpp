// Steam achievements: the app id from the library, and the scans of the stats folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "autoclip/kv_builder.h"
#include "autoclip/recording_sink.h"
#include "autoclip/sources/steam.h"

namespace vantle::autoclip {
namespace {

namespace fs = std::filesystem;

// Builds small Steam folders on disk and checks two separate things: the way from an exe path
// through the library's manifests to an app id, and the scans that turn unlocks in the stats files
// into events. A SteamWatcher carries what was found from scan to scan. The first scan just notes
// what is there, and later ones send what is new, named from the schema file where it has a name.
// The time is passed in as a number, so the age rules do not depend on the clock.
fs::path steam_temp_root() {
    fs::path root = fs::temp_directory_path() / ("vantle-steam-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

void steam_write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

TEST(SteamAppId, FromTheManifestOfTheInstallFolder) {
    const fs::path lib = steam_temp_root();
    fs::create_directories(lib / "steamapps" / "common" / "MyGame");
    steam_write(lib / "steamapps" / "appmanifest_1.acf", "\"AppState\"\n{\n\t\"appid\"\t\"1\"\n\t\"installdir\"\t\"Other\"\n}\n");
    // The file name in capitals must be found too, and it is the installdir inside that leads to
    // 4000, as the other manifest names another folder.
    steam_write(lib / "steamapps" / "APPMANIFEST_4000.ACF", "\"AppState\"\n{\n\t\"appid\"\t\"4000\"\n\t\"installdir\"\t\"MyGame\"\n}\n");
    EXPECT_EQ(steam_app_id_for_exe((lib / "steamapps/common/MyGame/bin/game").string()), "4000");
    // The folder is compared with case, so "mygame" does not match "MyGame".
    EXPECT_EQ(steam_app_id_for_exe((lib / "steamapps/common/mygame/game").string()), std::nullopt);
    EXPECT_EQ(steam_app_id_for_exe((lib / "steamapps/common/").string()), std::nullopt);
    EXPECT_EQ(steam_app_id_for_exe("/opt/game"), std::nullopt);
    fs::remove_all(lib);
}

TEST(SteamScan, FirstScanSilentThenNewUnlocksOnceWithSchemaNames) {
    const fs::path dir = steam_temp_root();
    const std::int64_t now = 1'700'000'000;
    steam_write(dir / "UserGameStats_1_4000.bin", stats_file({{"1", "0", static_cast<std::int32_t>(now - 5000)}}));
    // Belongs to another app. If the scan for 4000 read it, its unlock 1/1 would count as known
    // and "First Steps" would be missing below.
    steam_write(dir / "UserGameStats_1_4001.bin", stats_file({{"1", "1", static_cast<std::int32_t>(now)}}));
    RecordingSink rec;
    SteamWatcher w;
    w.stats_dir = dir;
    w.app_id = "4000";
    w.sink = rec.sink();
    steam_achievement_scan(w, now);
    EXPECT_TRUE(rec.events().empty());
    EXPECT_TRUE(w.found->found);

    // An unlock now, one 10 minutes old, one 30 s ahead and one 2 minutes ahead.
    steam_write(dir / "UserGameStats_1_4000.bin",
                stats_file({{"1", "0", static_cast<std::int32_t>(now - 5000)},
                            {"1", "1", static_cast<std::int32_t>(now)},
                            {"2", "0", static_cast<std::int32_t>(now - 600)},
                            {"3", "0", static_cast<std::int32_t>(now + 30)},
                            {"4", "0", static_cast<std::int32_t>(now + 120)}}));
    // The nested keys lead to stat 1, bit 1, so of the unlocks here just 1/1 has a name; the
    // others get the label "Achievement". The seven opens need seven closes.
    KvBytes schema;
    schema.open("4000").open("stats").open("1").open("bits").open("1").open("display").open("name")
        .str("english", "First Steps").close().close().close().close().close().close().close();
    steam_write(dir / "UserGameStatsSchema_4000.bin", schema.b);
    steam_achievement_scan(w, now);
    auto evs = rec.events();
    // Of five unlocks, 1/0 is known from the first scan, 2/0 is 600 s old and 4/0 lies 120 s
    // ahead, so all three are left out. 1/1 and 3/0 remain; the latter is 30 s ahead and is sent
    // with the present time.
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].label, "First Steps");
    EXPECT_EQ(evs[0].at_ms, static_cast<std::uint64_t>(now) * 1000);
    EXPECT_EQ(evs[0].kind, SteamAchievement);
    EXPECT_EQ(evs[0].priority, 10u);
    EXPECT_EQ(evs[1].label, "Achievement");
    EXPECT_EQ(evs[1].at_ms, static_cast<std::uint64_t>(now) * 1000);  // capped at now

    // A second account's file holding the same achievement: no second event. A broken
    // file is skipped and tried again on the next scan.
    steam_write(dir / "UserGameStats_2_4000.bin", "\x09" "broken");
    steam_achievement_scan(w, now + 1);
    steam_write(dir / "UserGameStats_2_4000.bin", stats_file({{"1", "1", static_cast<std::int32_t>(now)},
                                                              {"5", "0", static_cast<std::int32_t>(now)}}));
    // 1/1 was already sent for the first account, so 5/0 is the one new event. It is sent although
    // this is the first good read of that file: the silent start belongs to the watcher's first
    // scan, not to each file.
    steam_achievement_scan(w, now + 2);
    evs = rec.events();
    ASSERT_EQ(evs.size(), 3u);
    EXPECT_EQ(evs[2].label, "Achievement");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vantle::autoclip
