// The running title, the game-state configuration file, and the setup that puts it in
// and takes it back out.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "autoclip/integrations.h"
#include "autoclip/sources/gsi_config.h"
#include "core/log.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle::autoclip {
namespace {

namespace fs = std::filesystem;

fs::path integ_temp_root() {
    // The process id and the test's name keep tests that run side by side out of each other's
    // folders.
    fs::path root = fs::temp_directory_path() / ("vantle-integ-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since several tests rely
    // on files being absent at the start.
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// A file that cannot be read gives "<missing>", so a comparison fails with a readable text.
std::string integ_read(const fs::path& p) { return read_small_file(p, 1 << 20).value_or("<missing>"); }

TEST(RunningTitle, ByExecutableNameDisplayNameAndSteamPath) {
    struct Case {
        std::string name, exe;
        std::optional<std::string> path;
        std::optional<std::uint8_t> want;
    };
    // Executable names match in any letter case, with or without ".exe" and with a folder in
    // front. "Minecraft" counts as Mc when it runs under java; under the other executable only a
    // path through steamapps/common gives a title, the general Steam one. That path too matches in
    // any letter case.
    const std::vector<Case> cases = {
        {"Counter-Strike 2", "cs2", std::nullopt, Cs2},
        {"Rocket League", "RocketLeague.exe", std::nullopt, Rl},
        {"Rocket League", "C:\\Games\\rocketleague", std::nullopt, Rl},
        {"War Thunder", "aces", std::nullopt, Wt},
        {"Dota 2", "dota2", std::nullopt, Dota2},
        {"League", "League of Legends.exe", std::nullopt, Lol},
        {"Minecraft", "java", std::nullopt, Mc},
        {"Minecraft", "Minecraft.Windows.exe", std::nullopt, std::nullopt},
        {"Minecraft", "Minecraft.Windows.exe", "D:/SteamLibrary/steamapps/common/MC/Minecraft.Windows.exe", Steam},
        {"Some Game", "game", "/home/u/.local/share/Steam/SteamApps/Common/Some/game", Steam},
        {"Some Game", "game", "/opt/game", std::nullopt},
    };
    for (const auto& c : cases) {
        DetectedGame g{c.name, c.exe, c.path, 42};
        EXPECT_EQ(running_title(g), c.want) << c.exe;
    }
}

TEST(GsiConfig, TheRenderedFiles) {
    const std::string cs2 = render_gsi_config(Cs2, 47651, "tok");
    const std::string dota = render_gsi_config(Dota2, 47651, "tok");
    // Both files start alike, up to the token at index 9, and differ in the data they ask for,
    // hence 22 lines against 19.
    for (const auto& [text, lines] : {std::pair{cs2, 22u}, std::pair{dota, 19u}}) {
        auto parts = text::split(text, '\n');
        // Splitting after the last line feed leaves one empty part, so 22 lines give 23 parts. The
        // loop below stops short of that part, which has no carriage return.
        ASSERT_EQ(parts.size(), lines + 1) << text;  // the last line ends too
        EXPECT_EQ(parts.back(), "");
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_TRUE(parts[i].ends_with('\r')) << i;
        EXPECT_EQ(parts[0], "\"Vantle auto-clips\"\r");
        EXPECT_EQ(parts[2], "\t\"uri\"\t\"http://127.0.0.1:47651/\"\r");
        EXPECT_EQ(parts[9], "\t\t\"token\"\t\"tok\"\r");
    }
    EXPECT_NE(cs2.find("\t\t\"player_match_stats\"\t\"1\"\r\n\t}\r\n}\r\n"), std::string::npos);
    EXPECT_NE(dota.find("\t\t\"items\"\t\"1\"\r\n"), std::string::npos);
}

// install answers true when it wrote the file and false when the text was already right; uninstall
// answers true when it removed one.
TEST(GsiConfig, InstallWritesOnceAndUninstallLeavesForeignFiles) {
    const fs::path root = integ_temp_root();
    auto cs2 = make_cs2_integration();
    const fs::path dir = root / "new" / "cfg";
    const fs::path file = dir / kGsiConfigName;
    InstallContext ctx{"0123456789abcdef", 47651};
    // value_or is given the opposite of what is expected, here and below, so that an error fails
    // the check as well as a wrong answer.
    EXPECT_EQ(cs2->install(dir, ctx).value_or(false), true);
    EXPECT_EQ(cs2->install(dir, ctx).value_or(true), false);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file holds the token, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A new port changes the rendered text, so the file no longer matches and is written again.
    ctx.gsi_port = 47652;
    EXPECT_EQ(cs2->install(dir, ctx).value_or(false), true);
    // Line feeds alone are not our text: rewritten.
    std::string lf = render_gsi_config(Cs2, 47652, ctx.gsi_token);
    std::erase(lf, '\r');
    ASSERT_TRUE(write_file_atomic(file, lf).ok());
    EXPECT_EQ(cs2->install(dir, ctx).value_or(false), true);

    EXPECT_EQ(cs2->uninstall(dir).value_or(false), true);
    EXPECT_FALSE(fs::exists(file));
    // With nothing left to remove the answer is false, not an error, so uninstalling twice does no
    // harm.
    EXPECT_EQ(cs2->uninstall(dir).value_or(true), false);
    ASSERT_TRUE(write_file_atomic(file, "\"Someone else\"\r\n{\r\n}\r\n").ok());
    // This file bears our name but not our first line, so it counts as somebody else's and has to
    // stay byte for byte.
    EXPECT_EQ(cs2->uninstall(dir).value_or(true), false);
    EXPECT_EQ(integ_read(file), "\"Someone else\"\r\n{\r\n}\r\n");

    // A folder that cannot be made (a file stands in its way).
    ASSERT_TRUE(write_file_atomic(root / "blocked", "x").ok());
    auto r = cs2->install(root / "blocked" / "cfg", ctx);
    ASSERT_FALSE(r.ok());
    // The message names the folder and not the file, because making the folder is what fails. 20
    // is ENOTDIR on Linux.
    EXPECT_EQ(r.error(), "Could not write to " + (root / "blocked" / "cfg").string() + ": Not a directory (os error 20)");
    fs::remove_all(root);
}

// A token that could break the file (a quote, a line break) is never written into it.
TEST(GsiConfig, ATokenOfOtherCharactersIsNotWritten) {
    const fs::path root = integ_temp_root();
    auto cs2 = make_cs2_integration();
    // The first token would close its quotes and add a second "uri" line, the second would break
    // the line, and the third is too short.
    for (const char* token : {"0123456789abcdef\"\r\n\t\"uri\"\t\"http://x/\"", "0123456789abcdef\nx", "short"}) {
        SCOPED_TRACE(token);
        auto r = cs2->install(root / "cfg", InstallContext{token, 47651});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kUnusableGsiToken);
        // The refusal comes before the file is made, so not even an empty one is left.
        EXPECT_FALSE(fs::exists(root / "cfg" / kGsiConfigName));
    }
    fs::remove_all(root);
}

TEST(GsiConfig, FoldersFromTheEnvironmentTheLibrariesAndTheExecutable) {
    const fs::path root = integ_temp_root();
    ::unsetenv("VANTLE_AUTOCLIP_CS2_CFG_DIR");
    ::unsetenv("VANTLE_AUTOCLIP_DOTA_CFG_DIR");
    ::setenv("ProgramFiles(x86)", (root / "lib1").c_str(), 1);
    ::setenv("ProgramFiles", (root / "lib2").c_str(), 1);
    // The same two objects are asked again as folders and variables change, and their answers
    // follow, so default_dirs has to look afresh on each call.
    auto cs2 = make_cs2_integration();
    auto dota = make_dota2_integration();
    EXPECT_TRUE(cs2->default_dirs().empty());
    // Counter-Strike 2 in both libraries (one with a manifest naming its folder); Dota 2
    // installed but without its cfg folder.
    const fs::path lib1 = root / "lib1" / "Steam", lib2 = root / "lib2" / "Steam";
    // The manifest marks the game as installed in that library. Here "installdir" names the folder
    // "CS"; the "{}" manifests name none, so the game's usual folder name is used.
    ASSERT_TRUE(write_file_atomic(lib1 / "steamapps" / "appmanifest_730.acf", "\"installdir\" \"CS\"\n").ok());
    ASSERT_TRUE(write_file_atomic(lib2 / "steamapps" / "appmanifest_730.acf", "{}\n").ok());
    ASSERT_TRUE(write_file_atomic(lib2 / "steamapps" / "appmanifest_570.acf", "{}\n").ok());
    fs::create_directories(lib1 / "steamapps" / "common" / "CS" / "game" / "csgo");
    fs::create_directories(lib2 / "steamapps" / "common" / "Counter-Strike Global Offensive" / "game" / "csgo");
    fs::create_directories(lib2 / "steamapps" / "common" / "dota 2 beta" / "game" / "dota");
    // The cfg folders do not exist yet: for Counter-Strike 2 the csgo folder is enough. The
    // library from "ProgramFiles(x86)" comes first.
    EXPECT_EQ(cs2->default_dirs(),
              (std::vector<fs::path>{lib1 / "steamapps/common/CS/game/csgo/cfg",
                                     lib2 / "steamapps/common/Counter-Strike Global Offensive/game/csgo/cfg"}));
    // Dota 2 is stricter: its manifest and dota folder are there, but it is left out until cfg
    // exists too.
    EXPECT_TRUE(dota->default_dirs().empty());
    fs::create_directories(lib2 / "steamapps" / "common" / "dota 2 beta" / "game" / "dota" / "cfg");
    EXPECT_EQ(dota->default_dirs(),
              (std::vector<fs::path>{lib2 / "steamapps/common/dota 2 beta/game/dota/cfg/gamestate_integration"}));

    fs::create_directories(root / "odd" / "game" / "csgo");
    // The way leads from the executable up to "game" and then down to csgo/cfg, and it counts only
    // if csgo exists there. "/cs2" has too few folders above it to climb.
    EXPECT_EQ(cs2->dir_for_exe(root / "odd" / "game" / "bin" / "linuxsteamrt64" / "cs2"), root / "odd/game/csgo/cfg");
    EXPECT_EQ(cs2->dir_for_exe(root / "elsewhere" / "bin" / "x" / "cs2"), std::nullopt);
    EXPECT_EQ(cs2->dir_for_exe("/cs2"), std::nullopt);

    ::setenv("VANTLE_AUTOCLIP_CS2_CFG_DIR", (root / "nowhere").c_str(), 1);
    // The variable replaces the library search altogether, and its folder is taken even though it
    // does not exist.
    EXPECT_EQ(cs2->default_dirs(), std::vector<fs::path>{root / "nowhere"});
    ::unsetenv("VANTLE_AUTOCLIP_CS2_CFG_DIR");
    ::unsetenv("ProgramFiles(x86)");
    ::unsetenv("ProgramFiles");
    fs::remove_all(root);
}

TEST(IntegrationSetup, InstallsRecordsAndTakesBackOut) {
    // The setup's records are shared by the whole process, so they are emptied here and again at
    // the end to keep other tests apart from this one.
    integration_reset_for_tests();
    const fs::path root = integ_temp_root();
    ::unsetenv("ProgramFiles(x86)");
    ::unsetenv("ProgramFiles");
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("VANTLE_AUTOCLIP_CS2_CFG_DIR");
    auto cs2 = make_cs2_integration();
    const InstallContext ctx{"0123456789abcdef", 47651};

    // Never on: switching off touches nothing.
    integration_setup(*cs2, false, ctx, std::nullopt, false);
    // Nothing is recorded at this point, so there is no folder to take a file out of.
    EXPECT_EQ(integration_status_of(Cs2).setup, "off");

    // HOME points to an empty folder and the library variables are unset, so the search finds
    // nothing, whatever is installed on the machine.
    integration_setup(*cs2, true, ctx, std::nullopt, false);
    IntegrationStatus s = integration_status_of(Cs2);
    EXPECT_EQ(s.setup, "not_found");
    EXPECT_EQ(s.message, "CS2 was not found in your Steam libraries. Vantle will set it up the next time CS2 runs, "
                         "and then CS2 needs one restart.");

    // The game runs from an unusual folder: set up there, one restart needed.
    const fs::path dir = root / "odd" / "csgo" / "cfg";
    // The folder does not exist yet and is made by the install. The last argument is true here,
    // and the restart note follows from it.
    integration_setup(*cs2, true, ctx, dir, true);
    s = integration_status_of(Cs2);
    EXPECT_EQ(s.setup, "installed");
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_TRUE(s.needs_restart);
    EXPECT_EQ(s.folders, std::vector<fs::path>{dir});
    // Folders are compared without regard to letter case, so "ODD" finds "odd".
    EXPECT_TRUE(integration_has_folder(Cs2, root / "ODD" / "csgo" / "cfg"));
    integration_clear_restart(Cs2);
    // No folder found this time, but one is recorded: the state stays.
    integration_setup(*cs2, true, ctx, std::nullopt, false);
    // The same call gave "not_found" further up; the recorded folder is what makes the difference.
    EXPECT_EQ(integration_status_of(Cs2).setup, "installed");

    // A failing folder next to none recorded: "failed" with the sentence.
    integration_reset_for_tests();
    ASSERT_TRUE(write_file_atomic(root / "blocked", "x").ok());
    integration_setup(*cs2, true, ctx, root / "blocked" / "cfg", false);
    s = integration_status_of(Cs2);
    EXPECT_EQ(s.setup, "failed");
    // The message is optional, so it must be known to be there before the next line reads it.
    ASSERT_TRUE(s.message);
    EXPECT_TRUE(s.message->starts_with("Could not write to ")) << *s.message;

    // A later success replaces "failed", with no reset in between.
    integration_setup(*cs2, true, ctx, dir, false);
    EXPECT_EQ(integration_status_of(Cs2).setup, "installed");
    // No folder is passed, so the one to clean comes from the record. Afterwards both the file and
    // the record are gone.
    integration_setup(*cs2, false, ctx, std::nullopt, false);
    s = integration_status_of(Cs2);
    EXPECT_EQ(s.setup, "off");
    EXPECT_TRUE(s.folders.empty());
    EXPECT_FALSE(fs::exists(dir / kGsiConfigName));
    integration_reset_for_tests();
    fs::remove_all(root);
}

}  // namespace
}  // namespace vantle::autoclip
