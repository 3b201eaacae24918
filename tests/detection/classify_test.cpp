// Classification: custom-game entries, the order of the rules, exclusions and the
// test-recorder rule.
#include "detection/classify.h"

#include <gtest/gtest.h>

#include "detection/fixtures.h"
#include "detection/names.h"

namespace vantle::detection {
namespace {

namespace fs = std::filesystem;

TEST(CustomEntry, MatchesNamesBundlesAndPathTails) {
    struct Case {
        const char* entry;
        const char* name;
        std::optional<std::string> exe;  // lower-cased
        bool want;
    };
    const std::optional<std::string> celeste = "/home/me/games/celeste/celeste";
    const std::optional<std::string> in_bundle = "/applications/celeste.app/contents/macos/celeste";
    const Case cases[] = {
        // Bare names: the whole comparable name, ASCII case ignored.
        {"Celeste", "celeste", celeste, true},
        {"CELESTE", "celeste", std::nullopt, true},
        {"celeste", "celeste.x86_64", celeste, false},
        {"celes", "celeste", celeste, false},
        {"", "", std::nullopt, true},
        {"", "celeste", celeste, false},
        // App bundles: the executable lies inside; trailing slashes do not matter.
        {"/Applications/Celeste.app/", "celeste", in_bundle, true},
        {"/Applications/Celeste.APP", "celeste", in_bundle, true},
        {"\\Applications\\Celeste.app", "celeste", in_bundle, true},
        {"/Applications/Celeste.app", "celeste", std::string("/applications/celeste.app"), false},
        {"/Applications/Celeste.app", "celeste", std::nullopt, false},
        {"/Applications/Other.app", "celeste", in_bundle, false},
        // Other paths: a plain suffix of the path, not aligned to folders.
        {"Games/celeste/Celeste", "celeste", celeste, true},
        {"games\\CELESTE\\celeste", "celeste", celeste, true},
        {"eleste/celeste", "celeste", celeste, true},
        {"celeste/", "celeste", celeste, false},
        {"Games/celeste/Celeste", "celeste", std::nullopt, false},
        {"other/celeste", "celeste", celeste, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(custom_entry_matches(c.entry, c.name, c.exe), c.want)
            << "entry '" << c.entry << "' name '" << c.name << "' exe " << c.exe.value_or("(none)");
}

TEST(Classify, RulesInOrder) {
    const CustomGameList custom{{"Celeste", {"celeste"}}, {"Store Game", {"steamapps/common/mine/mine"}}};
    const InstalledExeSet installed{"hollow knight"};
    auto classify = [&](const char* name, std::optional<fs::path> exe) {
        return classify_process(name, exe, {}, installed, custom);
    };
    EXPECT_EQ(classify("celeste", std::nullopt), DetectionEvidence::Custom);
    // A custom entry wins over the store folder.
    EXPECT_EQ(classify("mine", fs::path("/lib/steamapps/common/Mine/mine")), DetectionEvidence::Custom);
    EXPECT_EQ(classify("hades", fs::path("/lib/SteamApps/common/Hades/hades")), DetectionEvidence::StorePath);
    // A store whose layout does not count gives no store evidence.
    EXPECT_EQ(classify("fortnite", fs::path("/Volumes/Epic Games/Fortnite/fortnite")), std::nullopt);
    EXPECT_EQ(classify("hollow knight", fs::path("/Applications/HK.app/Contents/MacOS/Hollow Knight")),
              DetectionEvidence::RegistrySeed);
    // The store folder comes before the installed apps.
    EXPECT_EQ(classify("hollow knight", fs::path("/l/steamapps/common/HK/hollow knight")), DetectionEvidence::StorePath);
    EXPECT_EQ(classify("shootergame-win64-shipping.exe", std::nullopt), DetectionEvidence::UnrealName);
    EXPECT_EQ(classify("javaw.exe", fs::path("/x/minecraft/runtime/javaw.exe")), DetectionEvidence::Curated);
    EXPECT_EQ(classify("sleep", fs::path("/usr/bin/sleep")), std::nullopt);
}

TEST(Classify, RunningProcessesExcludedAndTestRecorderRule) {
    testing::ProcessList table;
    table.add(10, 1, "Celeste", fs::path("/home/me/celeste/Celeste"));
    table.add(11, 1, "hades", fs::path("/lib/steamapps/common/Hades/hades"));
    table.add(12, 1, "sleep", fs::path("/usr/bin/sleep"));
    table.add(13, 1, "Celeste", fs::path("/home/me/celeste2/Celeste"));
    const auto snapshot = table.snapshot();
    const CustomGameList custom{{"Celeste", {"celeste"}}};
    using E = DetectionEvidence;
    {
        testing::NormalMode normal;
        EXPECT_EQ(classify_running_processes(table, snapshot, {}, custom, {}),
                  (std::vector<Candidate>{{E::Custom, 10}, {E::StorePath, 11}, {E::Custom, 13}}));
        // An excluded name hides the process, custom game or not.
        EXPECT_EQ(classify_running_processes(table, snapshot, {}, custom, {"celeste"}),
                  (std::vector<Candidate>{{E::StorePath, 11}}));
        // Exclusions compare byte for byte with the lower-cased name.
        EXPECT_EQ(classify_running_processes(table, snapshot, {}, custom, {"Hades"}).size(), 3u);
    }
    {
        testing::TestRecorderMode sandbox;
        EXPECT_EQ(classify_running_processes(table, snapshot, {}, custom, {}),
                  (std::vector<Candidate>{{E::Custom, 10}, {E::Custom, 13}}));
        EXPECT_TRUE(classify_running_processes(table, snapshot, {}, {}, {}).empty());
    }
}

// An installed program that is a script is known by its path: its file name (main.py,
// start.sh) is anyone's. A compiled program still goes by its name.
TEST(Classify, AnIndexedScriptIsKnownByItsPath) {
    const auto installed = installed_exe_set(json::Json::parse(R"([
        {"executable": "main.py", "path": "/home/me/Games/MyGame/main.py", "script": true},
        {"executable": "start.sh", "path": "/opt/godot/start.sh", "script": true, "display_name": "Godot Game"},
        {"executable": "pingus", "path": "/usr/games/pingus"}])"));
    struct Case {
        const char* name;
        std::optional<fs::path> exe;
        std::optional<DetectionEvidence> want;
    };
    const Case cases[] = {
        {"main.py", fs::path("/home/me/Games/MyGame/main.py"), DetectionEvidence::RegistrySeed},
        {"main.py", fs::path("/home/me/tool/main.py"), std::nullopt},
        {"main.py", std::nullopt, std::nullopt},  // a script that cannot be found any more
        {"start.sh", fs::path("/opt/godot/start.sh"), DetectionEvidence::RegistrySeed},
        {"start.sh", fs::path("/opt/other/start.sh"), std::nullopt},
        {"pingus", fs::path("/usr/local/games/pingus"), DetectionEvidence::RegistrySeed},
        {"pingus", std::nullopt, DetectionEvidence::RegistrySeed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_process(c.name, c.exe, {}, installed, {}), c.want)
            << c.name << " at " << c.exe.value_or("(none)");
}

// Proton and the Steam runtime lie in the Steam library like games, but their scripts
// and programs only start games: none is a candidate, while a Windows game Proton runs
// (going by its own name) and the scripts of a game's own folder still are.
TEST(Classify, CompatibilityToolsAndTheSteamRuntimeAreNeverCandidates) {
    const std::string common = "/home/me/.local/share/Steam/steamapps/common/";
    struct Case {
        const char* name;
        std::string exe;
        std::optional<DetectionEvidence> want;
    };
    const Case cases[] = {
        {"proton", common + "Proton 8.0/proton", std::nullopt},
        {"proton", common + "Proton - Experimental/proton", std::nullopt},
        {"_v2-entry-point", common + "SteamLinuxRuntime_sniper/_v2-entry-point", std::nullopt},
        {"run", common + "SteamLinuxRuntime_soldier/run", std::nullopt},
        {"pressure-vessel-wrap", common + "SteamLinuxRuntime_sniper/pressure-vessel/bin/pressure-vessel-wrap",
         std::nullopt},
        {"run.sh", common + "SteamLinuxRuntime/run.sh", std::nullopt},
        {"proton", "/home/me/.steam/root/compatibilitytools.d/GE-Proton9-1/proton", std::nullopt},
        // A game Proton runs goes by its Windows program, its process being Proton's Wine.
        {"mygame.exe", common + "Proton 8.0/files/bin/wine64-preloader", DetectionEvidence::StorePath},
        {"start.sh", common + "Some Game/start.sh", DetectionEvidence::StorePath},
        {"protonwars", common + "ProtonWars/protonwars", DetectionEvidence::StorePath},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify_process(c.name, fs::path(c.exe), {}, {}, {}), c.want) << c.name << " at " << c.exe;
    // The user's own word still counts.
    EXPECT_EQ(classify_process("proton", fs::path(common + "Proton 8.0/proton"), {}, {}, {{"Proton", {"proton"}}}),
              DetectionEvidence::Custom);
}

// A process named by its script answers to its interpreter's names too: custom games and
// exclusions that name the interpreter ("python3", its executable's name or path) match
// it, as they did before it went by its script.
TEST(Classify, CustomGamesAndExclusionsMayNameTheInterpreter) {
    testing::ProcessList table;
    table.add_script(10, 1, "/home/me/games/mygame/main.py", "python3.11", "/usr/bin/python3.11", "python3");
    table.add_script(11, 1, "/usr/games/frozen-bubble", "perl", "/usr/bin/perl", "/usr/bin/perl");
    const auto snapshot = table.snapshot();
    using E = DetectionEvidence;
    using Candidates = std::vector<Candidate>;
    testing::NormalMode normal;
    struct Case {
        CustomGameList custom;
        StringList excluded;
        Candidates want;
    };
    const Case cases[] = {
        {{{"Py", {"python3"}}}, {}, {{E::Custom, 10}}},
        {{{"Py", {"PYTHON3.11"}}}, {}, {{E::Custom, 10}}},
        {{{"Py", {"/usr/bin/python3.11"}}}, {}, {{E::Custom, 10}}},
        {{{"Py", {"bin/python3.11"}}}, {}, {{E::Custom, 10}}},
        {{{"Py", {"mygame/main.py"}}}, {}, {{E::Custom, 10}}},
        {{{"Perl", {"/usr/bin/perl"}}, {"Py", {"main.py"}}}, {}, {{E::Custom, 10}, {E::Custom, 11}}},
        {{{"Py", {"python"}}}, {}, {}},
        {{{"Py", {"python3"}}}, {"python3"}, {}},
        {{{"Py", {"python3"}}}, {"python3.11"}, {}},
        {{{"Py", {"python3"}}}, {"/usr/bin/python3.11"}, {}},
        {{{"Py", {"python3"}}}, {"main.py"}, {}},
        {{{"Py", {"python3"}}}, {"Python3"}, {{E::Custom, 10}}},  // byte for byte
        {{{"Perl", {"perl"}}}, {"/usr/bin/perl"}, {}},
    };
    for (const auto& c : cases) {
        std::string about;
        for (const auto& g : c.custom) about += g.executables.front() + " ";
        for (const auto& x : c.excluded) about += "excluding " + x;
        EXPECT_EQ(classify_running_processes(table, snapshot, {}, c.custom, c.excluded), c.want) << about;
    }
    // The custom game names the game it matched this way.
    EXPECT_EQ(known_game_name("main.py", fs::path("/home/me/games/mygame/main.py"), {}, {{"Py", {"python3"}}},
                              snapshot.front().interpreter),
              "Py");
}

TEST(Classify, EvidenceNames) {
    EXPECT_EQ(evidence_name(DetectionEvidence::EngineLayout), "EngineLayout");
    EXPECT_EQ(evidence_name(DetectionEvidence::Custom), "Custom");
    EXPECT_LT(DetectionEvidence::Curated, DetectionEvidence::Custom);
    EXPECT_LT(DetectionEvidence::EngineLayout, DetectionEvidence::UnrealName);
}

}  // namespace
}  // namespace vantle::detection
