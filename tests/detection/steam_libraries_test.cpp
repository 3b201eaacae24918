// Steam's library folders and the KeyValues lines, on folders made by the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "detection/steam_libraries.h"
#include "util/atomic_file.h"
#include "scoped_env.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// Sets or removes an environment variable for the test's length.
using SteamEnv = testing::ScopedEnv;

// A failed ASSERT here leaves only this helper: the failure is recorded and the calling test
// carries on. Callers don't create the parent folders first, so they rely on write_file_atomic to
// make them.
void steam_write(const fs::path& p, const std::string& text) { ASSERT_TRUE(write_file_atomic(p, text).ok()); }

// The process id and test name keep parallel runs apart, and the removal clears what an earlier
// run may have left under the same name. Call it only inside a running test, since
// current_test_info() is null elsewhere.
fs::path steam_temp_root() {
    fs::path root = fs::temp_directory_path() / ("vantle-steam-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

TEST(SteamLibraries, RootsThenTheirLibrariesOnceEach) {
    const fs::path root = steam_temp_root();
    SteamEnv pf86("ProgramFiles(x86)", (root / "pf86").c_str());
    SteamEnv pf("ProgramFiles", nullptr);
    SteamEnv home("HOME", (root / "home").c_str());
    {
        // No Steam at all: the ProgramFiles candidate alone, unchecked.
        EXPECT_EQ(steam_library_folders(), (std::vector<fs::path>{root / "pf86" / "Steam"}));
    }
    // A home Steam folder without steamapps is not listed.
    fs::create_directories(root / "home" / ".local" / "share" / "Steam");
    EXPECT_EQ(steam_library_folders().size(), 1u);

    const fs::path home_steam = root / "home" / ".local" / "share" / "Steam";
    // Mixes CRLF and LF line ends. Entry 0 names the home Steam folder, already listed as a root.
    // In entry 1 the lone "path" has no value and is passed over, the doubled backslashes become
    // single ones, "Path" with a capital doesn't count, and d:/games/STEAM repeats D:\Games\Steam
    // in another spelling.
    steam_write(home_steam / "steamapps" / "libraryfolders.vdf",
                "\"libraryfolders\"\r\n{\r\n\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + home_steam.string() +
                    "\"\r\n\t}\r\n\t\"1\"\n\t{\n\t\t\"path\"\n\t\t\"path\"\t\t\"D:\\\\Games\\\\Steam\"\n"
                    "\t\t\"Path\"\t\t\"/ignored\"\n\t\t\"path\" \"d:/games/STEAM\"\n\t\t\"path\" \"/mnt/lib2\"\n\t}\n}\n");
    // Roots come first, then the libraries in file order. The test creates neither D:\Games\Steam
    // nor /mnt/lib2, so a library is listed without having to exist.
    EXPECT_EQ(steam_library_folders(),
              (std::vector<fs::path>{root / "pf86" / "Steam", home_steam, fs::path("D:\\Games\\Steam"), fs::path("/mnt/lib2")}));
    fs::remove_all(root);
}

TEST(SteamLibraries, LinuxRootsCountOnceByWhereTheyLead) {
    const fs::path root = steam_temp_root();
    SteamEnv pf86("ProgramFiles(x86)", nullptr);
    SteamEnv pf("ProgramFiles", nullptr);
    SteamEnv home("HOME", (root / "home").c_str());
    const fs::path own = root / "home" / ".local" / "share" / "Steam";
    const fs::path flatpak = root / "home" / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
    // Both folders need a steamapps folder, or they would not count as roots.
    fs::create_directories(own / "steamapps");
    fs::create_directories(flatpak / "steamapps");
    // Valve's and Debian's links to the same folder.
    fs::create_directories(root / "home" / ".steam");
    fs::create_directory_symlink(own, root / "home" / ".steam" / "steam");
    fs::create_directory_symlink(own, root / "home" / ".steam" / "debian-installation");
    // Four candidate paths lead to two real folders. The two links resolve to the first folder,
    // which is reported once and under its own path; the flatpak folder is separate and stays.
    EXPECT_EQ(steam_library_folders(), (std::vector<fs::path>{own, flatpak}));
    fs::remove_all(root);
}

TEST(SteamLibraries, QuotedValuesAndInstallFolders) {
    // The key is matched in any letter case, but as a whole: installdirx below is not taken for
    // installdir.
    EXPECT_EQ(vdf_quoted_value("\"AppState\"\n{\n\t\"InstallDir\"\t\t\"Counter-Strike Global Offensive\"\n}", "installdir"),
              "Counter-Strike Global Offensive");
    EXPECT_EQ(vdf_quoted_value("\t\"installdirx\" \"no\"\n", "installdir"), std::nullopt);
    // The first matching line decides, even without a value.
    EXPECT_EQ(vdf_quoted_value("\"installdir\"\n\"installdir\" \"later\"\n", "installdir"), std::nullopt);
    EXPECT_EQ(vdf_quoted_value("  \"appid\"  \"730\"  \r\n", "appid"), "730");
    // Both backslashes stay in the result, unlike the paths read from libraryfolders.vdf, which
    // come back unescaped.
    EXPECT_EQ(vdf_quoted_value("\"name\" \"a\\\\b\"", "name"), "a\\\\b");  // returned as written

    const fs::path root = steam_temp_root();
    // Without a manifest there is no answer at all. The fallback name is used only once a manifest
    // exists but lacks an installdir, as in the next step.
    EXPECT_EQ(steam_app_install_dir(root, 730, "Fallback"), std::nullopt);
    steam_write(root / "steamapps" / "appmanifest_730.acf", "\"AppState\"\n{\n\t\"appid\"\t\"730\"\n}\n");
    EXPECT_EQ(steam_app_install_dir(root, 730, "Fallback"), root / "steamapps" / "common" / "Fallback");
    steam_write(root / "steamapps" / "appmanifest_570.acf", "\"AppState\"\n{\n\t\"installdir\"\t\"dota 2 beta\"\n}\n");
    // The manifest's own folder name wins over the fallback "x". The folder was never created, so
    // the result says where the app belongs, not that it is there.
    EXPECT_EQ(steam_app_install_dir(root, 570, "x"), root / "steamapps" / "common" / "dota 2 beta");
    // Lower case and backslashes throughout let two spellings of one path compare equal. The key
    // is for comparing, not for opening files.
    EXPECT_EQ(path_match_key("C:/Program Files\\Steam"), "c:\\program files\\steam");
    fs::remove_all(root);
}

}  // namespace
}  // namespace vantle
