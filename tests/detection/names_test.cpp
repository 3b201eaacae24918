// Display names of games.
#include "detection/names.h"

#include <gtest/gtest.h>

#include "game_fixes/catalog.h"

#include "library/game_names.h"

namespace vantle::detection {
namespace {

namespace fs = std::filesystem;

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
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(title_from_exe_name(in), want) << in;
}

TEST(GameNames, RendererSuffixesAndPlaceholders) {
    EXPECT_EQ(strip_renderer_suffix("game_dx12"), "game");
    EXPECT_EQ(strip_renderer_suffix("game.dx11"), "game");
    EXPECT_EQ(strip_renderer_suffix("_dx12"), "_dx12");
    EXPECT_EQ(strip_renderer_suffix("game_vk_dx12"), "game_vk");  // one suffix at most
    EXPECT_EQ(strip_renderer_suffix("game"), "game");

    EXPECT_EQ(reject_placeholder_name(std::string(" Unreal Engine ")), std::nullopt);
    EXPECT_EQ(reject_placeholder_name(std::string("Godot Engine 4.2")), std::nullopt);
    EXPECT_EQ(reject_placeholder_name(std::string("   ")), std::nullopt);
    EXPECT_EQ(reject_placeholder_name(std::nullopt), std::nullopt);
    EXPECT_EQ(reject_placeholder_name(std::string("Godot Engineer ")), std::string("Godot Engineer "));
}

TEST(GameNames, UnrealInstallFolder) {
    EXPECT_EQ(unreal_install_folder_name(
                  "fsd-win64-shipping.exe",
                  "/g/steamapps/common/Deep Rock Galactic/FSD/Binaries/Win64/FSD-Win64-Shipping.exe"),
              "Deep Rock Galactic");
    EXPECT_EQ(unreal_install_folder_name("x-win64-shipping.exe", "/g/Cool Game/X/binaries/Win64/x.exe"), "Cool");
    EXPECT_EQ(unreal_install_folder_name("x-win64-shipping.exe", "/g/common/X/Binaries/Win64/x.exe"), std::nullopt);
    EXPECT_EQ(unreal_install_folder_name("x-win64-shipping.exe", "/g/Some/X/Bin/Win64/x.exe"), std::nullopt);
    EXPECT_EQ(unreal_install_folder_name("x.exe", "/g/Some/X/Binaries/Win64/x.exe"), std::nullopt);
    EXPECT_EQ(unreal_install_folder_name("x-win64-shipping.exe", "/X/Binaries/Win64/x.exe"), std::nullopt);
}

TEST(GameNames, KnownGameNameChain) {
    game_fixes::store_game_fixes(game_fixes::GameFixes{.renames = {{"hades", "Hades (2018)"}, {"my game", "Renamed"}}});
    const CustomGameList custom{{"My Game", {"fakegame"}}};
    // The user's name wins and is not renamed.
    EXPECT_EQ(known_game_name("fakegame", fs::path("/l/steamapps/common/Hades/fakegame"), {}, custom), "My Game");
    // Names from the program pass through the catalog renames.
    EXPECT_EQ(known_game_name("hades", fs::path("/l/steamapps/common/Hades/hades"), {}, {}), "Hades (2018)");
    EXPECT_EQ(known_game_name("fivem_b2699_gtaprocess.exe", std::nullopt, {}, {}), "FiveM");
    EXPECT_EQ(known_game_name("redm_b1491_gtaprocess.exe", std::nullopt, {}, {}), "RedM");
    EXPECT_EQ(known_game_name("javaw.exe", fs::path("/x/Minecraft/javaw.exe"), {}, {}), "Minecraft");
    // A store folder that does not count as evidence still names the game.
    EXPECT_EQ(known_game_name("fortniteclient", fs::path("/v/Epic Games/Fortnite/fortniteclient"), {}, {}),
              "Fortnite");
    EXPECT_EQ(known_game_name("fsd-win64-shipping.exe",
                              fs::path("/d/Deep Rock Galactic/FSD/Binaries/Win64/FSD-Win64-Shipping.exe"), {}, {}),
              "Deep Rock Galactic");
    EXPECT_EQ(known_game_name("hollow_knight", fs::path("/home/me/hk/hollow_knight"), {}, {}), "Hollow Knight");
    EXPECT_EQ(known_game_name("hollow_knight", std::nullopt, {}, {}), "Hollow Knight");
    game_fixes::store_game_fixes({});
}

}  // namespace
}  // namespace vantle::detection
