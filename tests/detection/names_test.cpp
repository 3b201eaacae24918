// Display names of games.
#include "detection/names.h"

#include <gtest/gtest.h>

#include "detection/fixtures.h"
#include "detection/installed_apps.h"
#include "e2e/harness.h"
#include "game_fixes/catalog.h"
#include "scoped_env.h"

#include "library/game_names.h"

namespace vantle::detection {
namespace {

namespace fs = std::filesystem;

// Each row gives an executable name and the title made from it. The ending goes first, then every
// dash and underscore becomes one space, so "my--odd_game.exe" keeps two spaces, and the first
// letter of a word is capitalised. Capitals follow Unicode, and "ßig" grows to "SSig" because ß
// has a two-letter upper case. ".exe" alone leaves an empty title, while ".py" alone is kept.
TEST(GameNames, TitleFromExecutableName) {
    const std::pair<const char*, const char*> cases[] = {
        {"fsd-win64-shipping.exe", "Fsd"},
        {"hollow_knight", "Hollow Knight"},
        {"my--odd_game.exe", "My  Odd Game"},
        {"fakegame", "Fakegame"},
        {"cyberpunk2077_dx12.exe", "Cyberpunk2077"},
        {"rainbowsix_vulkan.exe", "Rainbowsix"},
        {"-win64-shipping.exe", " Win64 Shipping"},  // nothing precedes the suffix
        {"x-wingdk-shipping", "X"},
        {".exe", ""},
        {"straße_game", "Straße Game"},
        {"über_élan", "Über Élan"},
        {"ßig", "SSig"},
        // A script's suffix goes, when something precedes it.
        {"angrydd.py", "Angrydd"},
        {"frozen-bubble.pl", "Frozen Bubble"},
        {"start.sh", "Start"},
        {"game.rb", "Game"},
        {"main.lua", "Main"},
        {"tetris.tcl", "Tetris"},
        {"my.game.sh", "My.game"},
        {".py", ".py"},
        {"game.pyc", "Game.pyc"},
    };
    // The input is printed on failure, since the loop runs on after a mismatch and the rows would
    // otherwise look alike.
    for (const auto& [in, want] : cases) EXPECT_EQ(title_from_exe_name(in), want) << in;
}

// Two filters for raw names. The first cuts a renderer tag after "_" or "."; the second turns
// names that say nothing about the game into nullopt, so a caller can try its next source.
TEST(GameNames, RendererSuffixesAndPlaceholders) {
    EXPECT_EQ(strip_renderer_suffix("game_dx12"), "game");
    EXPECT_EQ(strip_renderer_suffix("game.dx11"), "game");
    // A name that is nothing but the suffix stays whole, so the result is not empty.
    EXPECT_EQ(strip_renderer_suffix("_dx12"), "_dx12");
    EXPECT_EQ(strip_renderer_suffix("game_vk_dx12"), "game_vk");  // one suffix at most
    EXPECT_EQ(strip_renderer_suffix("game"), "game");

    // Surrounding blanks are ignored for the comparison.
    EXPECT_EQ(reject_placeholder_name(std::string(" Unreal Engine ")), std::nullopt);
    // A version after the engine's name is still a placeholder. "Godot Engineer " below shows that
    // merely starting with the same letters is not enough, and that an accepted name comes back
    // with its blanks untrimmed.
    EXPECT_EQ(reject_placeholder_name(std::string("Godot Engine 4.2")), std::nullopt);
    EXPECT_EQ(reject_placeholder_name(std::string("   ")), std::nullopt);
    EXPECT_EQ(reject_placeholder_name(std::nullopt), std::nullopt);
    EXPECT_EQ(reject_placeholder_name(std::string("Godot Engineer ")), std::string("Godot Engineer "));
}

// The name comes from the folder above the project folder: in Deep Rock
// Galactic/FSD/Binaries/Win64 the project is FSD, and its parent is the answer. Both the shipping
// suffix in the executable name and the Binaries folder in the path are required.
TEST(GameNames, UnrealInstallFolder) {
    EXPECT_EQ(unreal_install_folder_name(
                  "fsd-win64-shipping.exe",
                  "/g/steamapps/common/Deep Rock Galactic/FSD/Binaries/Win64/FSD-Win64-Shipping.exe"),
              "Deep Rock Galactic");
    // The trailing " Game" is dropped from the folder name, and "binaries" matches in lower case
    // too.
    EXPECT_EQ(unreal_install_folder_name("x-win64-shipping.exe", "/g/Cool Game/X/binaries/Win64/x.exe"), "Cool");
    // Here the parent is "common", a folder that holds many games and so names none of them.
    EXPECT_EQ(unreal_install_folder_name("x-win64-shipping.exe", "/g/common/X/Binaries/Win64/x.exe"), std::nullopt);
    EXPECT_EQ(unreal_install_folder_name("x-win64-shipping.exe", "/g/Some/X/Bin/Win64/x.exe"), std::nullopt);
    EXPECT_EQ(unreal_install_folder_name("x.exe", "/g/Some/X/Binaries/Win64/x.exe"), std::nullopt);
    // The project folder sits directly under the root, so there is no parent folder to take a name
    // from.
    EXPECT_EQ(unreal_install_folder_name("x-win64-shipping.exe", "/X/Binaries/Win64/x.exe"), std::nullopt);
}

TEST(GameNames, KnownGameNameChain) {
    // The rename table is shared by the process, so this test must empty it again at its end. The
    // "my game" entry is there to prove that a user's own name skips the renames: without that
    // rule the first check would give "Renamed".
    game_fixes::store_game_fixes(game_fixes::GameFixes{.renames = {{"hades", "Hades (2018)"}, {"my game", "Renamed"}}});
    const CustomGameList custom{{"My Game", {"fakegame"}}};
    // The user's name wins and is not renamed.
    EXPECT_EQ(known_game_name("fakegame", fs::path("/l/steamapps/common/Hades/fakegame"), {}, custom), "My Game");
    // Names from the program pass through the catalog renames.
    EXPECT_EQ(known_game_name("hades", fs::path("/l/steamapps/common/Hades/hades"), {}, {}), "Hades (2018)");
    // These two are known from the executable name alone, with no path; the build number in the
    // middle does not matter.
    EXPECT_EQ(known_game_name("fivem_b2699_gtaprocess.exe", std::nullopt, {}, {}), "FiveM");
    EXPECT_EQ(known_game_name("redm_b1491_gtaprocess.exe", std::nullopt, {}, {}), "RedM");
    EXPECT_EQ(known_game_name("javaw.exe", fs::path("/x/Minecraft/javaw.exe"), {}, {}), "Minecraft");
    // A store folder that does not count as evidence still names the game.
    EXPECT_EQ(known_game_name("fortniteclient", fs::path("/v/Epic Games/Fortnite/fortniteclient"), {}, {}),
              "Fortnite");
    // No store folder appears in this path, so the name comes from the Unreal folder layout rather
    // than from the title "Fsd".
    EXPECT_EQ(known_game_name("fsd-win64-shipping.exe",
                              fs::path("/d/Deep Rock Galactic/FSD/Binaries/Win64/FSD-Win64-Shipping.exe"), {}, {}),
              "Deep Rock Galactic");
    // The last resort is the title made from the executable name. The folder "hk" is not used, and
    // the result is the same without a path.
    EXPECT_EQ(known_game_name("hollow_knight", fs::path("/home/me/hk/hollow_knight"), {}, {}), "Hollow Knight");
    EXPECT_EQ(known_game_name("hollow_knight", std::nullopt, {}, {}), "Hollow Knight");
    game_fixes::store_game_fixes({});
}

// On this platform the installed entry that runs a program names it: the Name of the
// desktop entry whose program (or whose wrapper's, or interpreter's script) it is.
TEST(GameNames, TheEntryThatRunsAProgramNamesIt) {
    // Two desktop entries are laid out in a temporary tree: one starts a shell wrapper that runs a
    // Python script, the other has a placeholder for its name.
    testing::TempTree t;
    const fs::path share = t.dir("share/angrydd");
    const fs::path script = t.file("share/angrydd/angrydd.py");
    const fs::path wrapper = t.file("games/angrydd");
    const fs::path placeholder = t.file("games/engine");
    testing::write_file(script, "#!/usr/bin/python3\n");
    // The script is named relative to the folder the wrapper changes into, so finding it means
    // following the cd as well as the exec line.
    testing::write_file(wrapper, "#!/bin/sh\ncd " + share.string() + "\nexec ./angrydd.py \"$@\"\n");
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x7f escape.
    testing::write_file(placeholder, "\x7f" "ELF");
    for (const auto& p : {script, wrapper, placeholder}) fs::permissions(p, fs::perms::owner_all);
    // The translated Name[de] must not replace the plain Name.
    testing::write_file(t.root() / "data/applications/angrydd.desktop",
                        "[Desktop Entry]\nType=Application\nName=Angry Drunken Dwarves\nName[de]=Zornige Zwerge\n"
                        "Categories=Game;\nExec=" + wrapper.string() + "\n");
    testing::write_file(t.root() / "data/applications/engine.desktop",
                        "[Desktop Entry]\nType=Application\nName=Godot Engine\nCategories=Game;\nExec=" +
                            placeholder.string() + "\n");
    testing::ScopedEnv data("XDG_DATA_HOME", (t.root() / "data").c_str());
    // Entries are cached, so the cache is emptied once the files and the data folder are in place,
    // and again at the end so that this tree's entries do not reach later tests.
    installed_apps_testing::clear_cache();
    EXPECT_EQ(bundle_display_name(fs::canonical(script)), "Angry Drunken Dwarves");
    EXPECT_EQ(bundle_display_name(fs::canonical(wrapper)), "Angry Drunken Dwarves");
    // This file is never created, so its path is not passed through fs::canonical, which fails on
    // a missing file. Lying in the same folder as the script is not enough to get the entry's
    // name.
    EXPECT_EQ(bundle_display_name(t.root() / "share/other.py"), std::nullopt);
    EXPECT_EQ(known_game_name("angrydd.py", fs::canonical(script), {}, {}), "Angry Drunken Dwarves");
    // A placeholder Name falls through to the program's own name.
    EXPECT_EQ(known_game_name("engine", fs::canonical(placeholder), {}, {}), "Engine");
    installed_apps_testing::clear_cache();
}

}  // namespace
}  // namespace vantle::detection
