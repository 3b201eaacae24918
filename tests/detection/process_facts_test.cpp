// Process facts: comparable names, folders, Java launchers, Unreal names, engine
// layouts and app bundles.
#include "detection/process_facts.h"

#include <gtest/gtest.h>

#include "detection/bundles.h"
#include "detection/fixtures.h"
#include "core/log.h"
#include "util/atomic_file.h"

namespace vantle::detection {
namespace {

namespace fs = std::filesystem;

using testing::TempTree;

// Accented letters keep their case: "ÉLAN Game" becomes "Élan game". A byte that is not valid
// UTF-8 turns into the replacement character, the three bytes EF BF BD, so the result can be
// compared and printed as text.
TEST(ComparableName, LowerCasesAsciiOnlyAndReplacesBadBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"Celeste.EXE", "celeste.exe"},
        {"FakeGame", "fakegame"},
        {"ÉLAN Game", "Élan game"},  // only A to Z change
        {"Hollow Knight", "hollow knight"},
        {std::string("a\xff" "B"), "a\xEF\xBF\xBD" "b"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lowercase_lossy(in), want) << in;
}

// The table pairs paths with whether they belong to the system. Matching goes by whole leading
// folders: /usrlocal is not /usr, and /usr/lib without anything below it does not count.
TEST(ProcessFacts, SystemFoldersAndWindowsFolder) {
    const std::pair<const char*, bool> cases[] = {
        {"/private/var/folders/xy/T/tool", true},
        {"/System/Applications/Chess.app/Contents/MacOS/Chess", true},
        // Linux: the system's programs and helpers ...
        {"/usr/lib/xorg/Xorg", true},
        {"/usr/lib/x86_64-linux-gnu/opera/opera", true},
        {"/usr/lib64/firefox/firefox", true},
        {"/usr/libexec/gnome-terminal-server", true},
        {"/usr/sbin/cupsd", true},
        {"/bin/sh", true},
        {"/sbin/init", true},
        {"/lib/systemd/systemd", true},
        // ... but not the programs a user starts, packaged games among them.
        {"/usr/games/supertuxkart", false},
        {"/usr/local/games/openttd", false},
        {"/usr/local/bin/game", false},
        {"/usr/bin/sleep", false},
        {"/opt/Heroic/heroic", false},
        {"/usr/lib", false},  // the folder itself names no program in it
        {"/usrlocal/game", false},
        {"/system/x", false},  // case counts
        {"/home/me/games/celeste", false},
    };
    for (const auto& [path, system] : cases) EXPECT_EQ(is_system_path(path), system) << path;

    // Trailing separators of both kinds are cut and one backslash is put back, so the result can
    // be used as a prefix without matching a sibling folder such as C:\WindowsOld.
    EXPECT_EQ(windows_dir_prefix_from("C:\\Windows\\/"), "c:\\windows\\");
    EXPECT_EQ(windows_dir_prefix_from(nullptr), std::nullopt);
    // Invalid UTF-8 gives no prefix at all here, unlike lowercase_lossy, which replaces the bad
    // byte.
    EXPECT_EQ(windows_dir_prefix_from("C:\\Win\xff"), std::nullopt);
}

// The test is on the end of the name, from the leading dash to ".exe". Nothing needs to precede
// the suffix, but callers must pass the name already in lower case.
TEST(ProcessFacts, UnrealShippingNames) {
    EXPECT_TRUE(is_unreal_shipping_name("shootergame-win64-shipping.exe"));
    EXPECT_TRUE(is_unreal_shipping_name("-win64-shipping.exe"));
    EXPECT_TRUE(is_unreal_shipping_name("x-win32-shipping.exe"));
    EXPECT_TRUE(is_unreal_shipping_name("-wingdk-shipping.exe"));
    EXPECT_FALSE(is_unreal_shipping_name("win64-shipping.exe"));
    EXPECT_FALSE(is_unreal_shipping_name("game-win64-shipping"));
    EXPECT_FALSE(is_unreal_shipping_name("Game-Win64-Shipping.exe"));  // comparable names are lower case
}

// The folder right after a store's own folders names the game. The flag in StoreFolder tells
// whether that store's folder also counts as evidence of a game; with false, as for Epic Games and
// Riot Games, it still supplies a name.
TEST(ProcessFacts, StoreGameFolders) {
    struct Case {
        const char* path;
        std::optional<StoreFolder> want;
    };
    // Store folders match in any case but must be adjacent, so steamapps/other/common fails. After
    // a blank name the search goes on along the path, which is how "Real" is found behind the
    // first steamapps/common.
    const Case cases[] = {
        {"/Users/me/Library/Application Support/Steam/steamapps/common/Hades/Hades.app/Contents/MacOS/Hades",
         StoreFolder{"Hades", true}},
        {"/mnt/lib/SteamApps/Common/Hades/hades", StoreFolder{"Hades", true}},
        {"/Volumes/Games/Epic Games/Fortnite/FortniteClient", StoreFolder{"Fortnite", false}},
        {"/games/GOG Galaxy/Games/Witcher 3/bin/witcher3", StoreFolder{"Witcher 3", true}},
        {"/x/Ubisoft/Ubisoft Game Launcher/games/Anno/anno", StoreFolder{"Anno", true}},
        {"/x/Riot Games/VALORANT/live/valorant", StoreFolder{"VALORANT", false}},
        {"/x/steamapps/common", std::nullopt},        // nothing after the store folders
        {"/x/steamapps/common/ /y", std::nullopt},    // a blank folder name is passed over
        {"/x/steamapps/common/ /steamapps/common/Real/game", StoreFolder{"Real", true}},
        {"/x/steamapps/other/common/Game/game", std::nullopt},
        {"/home/me/games/celeste/Celeste", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(store_game_folder(c.path), c.want) << c.path;
    // A folder name longer than 120 bytes is passed over.
    EXPECT_EQ(store_game_folder("/a/gog games/" + std::string(121, 'n') + "/g"), std::nullopt);
    // Exactly 120 bytes is still accepted. The parentheses around StoreFolder are needed because
    // the macro would split its arguments at the comma inside the braces.
    EXPECT_EQ(store_game_folder("/a/gog games/" + std::string(120, 'n') + "/g"),
              (StoreFolder{std::string(120, 'n'), true}));
}

// Either a Minecraft folder in the path or a telling argument is enough. The plain JDK path is the
// control: it gives no hint, so the checks that use it depend on the arguments.
TEST(ProcessFacts, MinecraftJavaFromPathOrArguments) {
    const std::optional<fs::path> plain = fs::path("/opt/jdk/bin/javaw.exe");
    const std::optional<fs::path> launcher = fs::path("/Users/me/Library/Application Support/Minecraft/runtime/javaw.exe");
    EXPECT_TRUE(is_minecraft_java("javaw.exe", launcher, {}));
    EXPECT_FALSE(is_minecraft_java("javaw.exe", plain, {}));
    EXPECT_TRUE(is_minecraft_java("java.exe", plain, {"-Xmx2G", "--accessToken", "x"}));
    EXPECT_TRUE(is_minecraft_java("java.exe", plain, {"net.fabricmc.loader.impl.launch.knot.KnotClient"}));
    // An argument has to match in full; a longer one that begins the same way does not count.
    EXPECT_FALSE(is_minecraft_java("java.exe", plain, {"--accessTokenX"}));
    EXPECT_FALSE(is_minecraft_java("java", launcher, {"--accesstoken"}));  // a name without .exe never is
}

TEST(ProcessFacts, JavaArgumentsAreAskedForOncePerProcessRun) {
    // The cache outlives a test, so it is emptied first; an answer left for the same pid would
    // upset the query counts below.
    process_facts_testing::clear_caches();
    testing::ProcessList table;
    table.add(50, 1, "javaw.exe", fs::path("/opt/jdk/bin/javaw.exe"), {"javaw.exe", "--assetIndex", "17"});
    table.add(51, 1, "java", fs::path("/usr/bin/java"), {"java", "-jar", "x.jar"});
    table.add(52, 1, "javaw.exe", fs::path("/games/Minecraft/runtime/javaw.exe"), {"javaw.exe"});

    // Neither call reads arguments: "java" is not one of the launcher names, and for pid 52 the
    // Minecraft folder has already settled the matter. The count stays at 0.
    EXPECT_TRUE(java_command_args(table, 51, 1, "java", fs::path("/usr/bin/java")).empty());
    EXPECT_TRUE(java_command_args(table, 52, 1, "javaw.exe", fs::path("/games/Minecraft/runtime/javaw.exe")).empty());
    EXPECT_EQ(table.argument_queries, 0);

    const std::vector<std::string> want{"javaw.exe", "--assetIndex", "17"};
    // The number after the pid tells one run of a process from another. Both calls use run 9, so
    // the second is answered from the cache and the count is 1.
    EXPECT_EQ(java_command_args(table, 50, 9, "javaw.exe", fs::path("/opt/jdk/bin/javaw.exe")), want);
    EXPECT_EQ(java_command_args(table, 50, 9, "javaw.exe", fs::path("/opt/jdk/bin/javaw.exe")), want);
    EXPECT_EQ(table.argument_queries, 1);
    // Another run of the same pid is asked again; a process that is gone gives none.
    EXPECT_EQ(java_command_args(table, 50, 10, "javaw.exe", std::nullopt), want);
    EXPECT_TRUE(java_command_args(table, 77, 1, "java.exe", std::nullopt).empty());
    // One query for pid 50 in run 9, one for run 10 and one for the missing pid 77 make three.
    // Asking about a process that is gone still costs a query.
    EXPECT_EQ(table.argument_queries, 3);
}

// Each folder holds just the files that mark one engine, with an executable beside them. Most
// files are empty, since the layout is judged by names and places.
TEST(ProcessFacts, EngineLayouts) {
    process_facts_testing::clear_caches();
    TempTree t;
    // Unity: <stem>_Data with globalgamemanagers, without any UnityPlayer.dll.
    t.file("unity/Game_Data/globalgamemanagers");
    const auto unity = t.file("unity/Game.x86_64");
    // Unity needs one of its two files beside the data folder.
    t.dir("bare/Game_Data");
    // The data folder matches the stem "Game" but is empty, and there is no UnityPlayer.dll
    // either, so this is not taken for Unity.
    const auto bare = t.file("bare/Game.exe");
    // GameMaker's data.win comes before Ren'Py's folders.
    t.file("gm/data.win");
    // Both sets of marks are present in this folder, so the answer depends on the order in which
    // engines are tried.
    t.dir("gm/renpy");
    t.dir("gm/game");
    const auto gm = t.file("gm/run.exe");
    t.file("godot/game.pck");
    // The pack file shares the executable's stem: game.pck beside game.x86_64.
    const auto godot = t.file("godot/game.x86_64");
    t.file("rpg/www/js/rpg_core.js");
    const auto rpg = t.file("rpg/Game.exe");
    t.file("src/bin/engine.dll");
    const auto source = t.file("src/hl2_linux");

    EXPECT_EQ(detect_engine_layout(unity), GameEngine::Unity);
    EXPECT_EQ(detect_engine_layout(bare), std::nullopt);
    EXPECT_EQ(detect_engine_layout(gm), GameEngine::GameMaker);
    EXPECT_EQ(detect_engine_layout(godot), GameEngine::Godot);
    EXPECT_EQ(detect_engine_layout(rpg), GameEngine::RpgMaker);
    EXPECT_EQ(detect_engine_layout(source), GameEngine::Source);
    EXPECT_EQ(detect_engine_layout(std::nullopt), std::nullopt);

    // The answer is cached: the log line is written once, and a changed folder keeps
    // its first answer.
    const std::string line = "detector: GameMaker layout at " + gm.string();
    // The log ring is shared by the process, but the line contains this temporary tree's path, so
    // lines from other folders do not add to the count.
    int seen = 0;
    for (const auto& l : log_ring_snapshot()) seen += l.find(line) != std::string::npos;
    EXPECT_EQ(seen, 1);
    // With data.win gone, a fresh look would find just the renpy and game folders. Getting
    // GameMaker again proves that the folder was not read a second time.
    fs::remove(t.root() / "gm/data.win");
    EXPECT_EQ(detect_engine_layout(gm), GameEngine::GameMaker);
    // The count starts over and covers the whole ring, so 1 means that the repeated call wrote no
    // new line.
    seen = 0;
    for (const auto& l : log_ring_snapshot()) seen += l.find(line) != std::string::npos;
    EXPECT_EQ(seen, 1);
}

// The innermost bundle around the executable wins, so a helper inside Tool.app belongs to
// Helper.app. The .app ending matches in any case, but the executable must lie under the bundle's
// Contents folder; Fake.APP/bin does not qualify.
TEST(Bundles, BundleOfAnExecutable) {
    TempTree t;
    const auto game = t.file("Applications/Game.app/Contents/MacOS/Game");
    const auto nested = t.file("Applications/Tool.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper");
    const auto no_contents = t.file("Apps/Fake.APP/bin/fake");
    const auto upper = t.file("Apps/Big.APP/Contents/MacOS/big");
    EXPECT_EQ(app_bundle_of(game), t.root() / "Applications/Game.app");
    EXPECT_EQ(app_bundle_of(nested), t.root() / "Applications/Tool.app/Contents/Frameworks/Helper.app");
    EXPECT_EQ(app_bundle_of(no_contents), std::nullopt);
    EXPECT_EQ(app_bundle_of(upper), t.root() / "Apps/Big.APP");
    EXPECT_EQ(app_bundle_of("/usr/bin/sleep"), std::nullopt);
}

// Case is ignored, and kinds of games such as role-playing-games count as games. A blank or absent
// category is Unstated rather than NotGame, so that silence is not taken as evidence against a
// game.
TEST(Bundles, CategoryVerdicts) {
    EXPECT_EQ(category_verdict(std::string("Public.App-Category.Games")), CategoryVerdict::Game);
    EXPECT_EQ(category_verdict(std::string("public.app-category.role-playing-games")), CategoryVerdict::Game);
    EXPECT_EQ(category_verdict(std::string("public.app-category.utilities")), CategoryVerdict::NotGame);
    EXPECT_EQ(category_verdict(std::string("  ")), CategoryVerdict::Unstated);
    EXPECT_EQ(category_verdict(std::nullopt), CategoryVerdict::Unstated);
}

TEST(Bundles, BrowserFrameworksMarkTheBundle) {
    // Traits are cached between calls, so the cache is emptied before the new tree is examined.
    bundles_testing::clear_cache();
    TempTree t;
    t.dir("A.app/Contents/Frameworks/Chromium Embedded Framework.framework");
    t.dir("B.app/Contents/Frameworks/Google Chrome Framework.framework");
    // A name that merely begins with Chromium is not a match.
    t.dir("C.app/Contents/Frameworks/Chromiumish.framework");
    t.dir("D.app/Contents/MacOS");
    EXPECT_TRUE(bundle_traits(t.root() / "A.app").electron_or_chromium);
    EXPECT_TRUE(bundle_traits(t.root() / "B.app").electron_or_chromium);
    EXPECT_FALSE(bundle_traits(t.root() / "C.app").electron_or_chromium);
    EXPECT_FALSE(bundle_traits(t.root() / "D.app").electron_or_chromium);
    // D.app has no property list, so no category is stated; the lookup still returns traits
    // instead of failing.
    EXPECT_EQ(bundle_traits(t.root() / "D.app").category, CategoryVerdict::Unstated);
}

// Electron and CEF programs on Linux are plain folders: the runtime's files lie beside
// the executable.
TEST(Bundles, BrowserRuntimeBesideAProgram) {
    // The cache is emptied here too, so that the answers come from the folders made below.
    bundles_testing::clear_cache();
    TempTree t;
    const std::pair<const char*, bool> cases[] = {
        {"opt/Chat/resources/app.asar", true},
        {"opt/Shell/resources/electron.asar", true},
        {"opt/Launcher/libcef.so", true},
        {"opt/Browser/chrome-sandbox", true},
        {"opt/Editor/v8_context_snapshot.bin", true},
        {"opt/Game/libcef.so.bak", false},
        {"opt/Other/sub/libcef.so", false},  // not beside the program
        {"usr/games/plain/data.pak", false},
    };
    for (const auto& [file, marked] : cases) {
        const fs::path f = t.file(file);
        fs::path dir = f.parent_path();
        // The program's folder is worked out from the marker file: resources/app.asar belongs to a
        // program one level up. Going up from "sub" as well leaves that libcef.so one folder too
        // deep, which is why it must not count.
        if (dir.filename() == "resources" || dir.filename() == "sub") dir = dir.parent_path();
        // No file called "program" is ever created; the answer depends on what lies in its folder,
        // not on the executable itself.
        EXPECT_EQ(electron_or_chromium_beside(dir / "program"), marked) << file;
    }
    // A folder (not a file) under the runtime's name does not count.
    t.dir("opt/Dirs/libcef.so");
    EXPECT_FALSE(electron_or_chromium_beside(t.root() / "opt/Dirs/program"));
}

}  // namespace
}  // namespace vantle::detection
