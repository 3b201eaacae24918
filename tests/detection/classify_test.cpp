// Classification: custom-game entries, the order of the rules, exclusions and the
// test-recorder rule.
#include "detection/classify.h"

#include <gtest/gtest.h>

#include "detection/fixtures.h"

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

TEST(Classify, EvidenceNames) {
    EXPECT_EQ(evidence_name(DetectionEvidence::EngineLayout), "EngineLayout");
    EXPECT_EQ(evidence_name(DetectionEvidence::Custom), "Custom");
    EXPECT_LT(DetectionEvidence::Curated, DetectionEvidence::Custom);
    EXPECT_LT(DetectionEvidence::EngineLayout, DetectionEvidence::UnrealName);
}

}  // namespace
}  // namespace vantle::detection
