// The detector: pinned pid, ranking among candidates, the idle-winner hand-over, the
// window and GPU tests, and the foreground rule.
#include "detection/detector.h"

#include <gtest/gtest.h>

#include "detection/bundles.h"
#include "detection/fixtures.h"
#include "detection/installed_apps.h"
#include "detection/pinned.h"
#include "core/log.h"

namespace vantle::detection {
namespace {

namespace fs = std::filesystem;
using testing::DetectMachine;

int log_count(const std::string& needle) {
    int n = 0;
    for (const auto& l : log_ring_snapshot()) n += l.find(needle) != std::string::npos;
    return n;
}

class Detector : public ::testing::Test {
protected:
    void SetUp() override { pinned_game_pid.store(0); }
    void TearDown() override { pinned_game_pid.store(0); }

    std::optional<DetectedGame> detect(const capture::GpuLoads* gpu = nullptr, const CustomGameList* custom = nullptr) {
        return detect_game(*m.platform, m.procs->snapshot(), {}, custom ? *custom : games, {}, gpu);
    }

    testing::NormalMode normal;
    DetectMachine m;
    CustomGameList games{{"Fake Game", {"fakegame"}}, {"Other Game", {"othergame"}}};
};

TEST_F(Detector, NothingWithoutCandidates) {
    m.procs->add(20, 1, "sleep", fs::path("/usr/bin/sleep"));
    EXPECT_EQ(detect(), std::nullopt);
}

TEST_F(Detector, ReportsTheGameOfTheProcess) {
    m.procs->add(20, 1, "FakeGame", fs::path("/home/me/games/FakeGame"));
    auto g = detect();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->name, "Fake Game");
    EXPECT_EQ(g->executable, "fakegame");
    EXPECT_EQ(g->path, "/home/me/games/FakeGame");
    EXPECT_EQ(g->pid, 20u);

    m.procs->remove(20);
    m.procs->add(21, 1, "fakegame");  // no executable path
    g = detect();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->path, std::nullopt);
}

TEST_F(Detector, PinnedProcessWinsUntilItExits) {
    m.procs->add(20, 1, "fakegame", fs::path("/g/fakegame"));
    m.procs->add(30, 1, "notes", fs::path("/usr/bin/notes"));  // no evidence at all
    set_active_game(nullptr);
    EXPECT_TRUE(take_redetect_request());
    const json::Json pid30 = 30;
    EXPECT_EQ(set_active_game(&pid30), (json::Json{{"pinned", 30}}));
    EXPECT_TRUE(take_redetect_request());
    EXPECT_FALSE(take_redetect_request());

    auto g = detect();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pid, 30u);
    EXPECT_EQ(g->name, "Notes");

    m.procs->remove(30);
    const std::string line = "detector: pinned pid 30 exited — back to auto";
    const int before = log_count(line);
    g = detect();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pid, 20u);
    EXPECT_EQ(pinned_game_pid.load(), 0u);
    EXPECT_EQ(detect()->pid, 20u);
    EXPECT_EQ(log_count(line), before + 1);
}

TEST(SetActiveGame, PidArgumentForms) {
    struct Case {
        json::Json arg;
        bool missing;
        std::uint32_t stored;
        json::Json reply;
    };
    const Case cases[] = {
        {json::Json(1234), false, 1234, 1234},
        {json::Json(0x100000005ULL), false, 5, 5},  // the low 32 bits
        {json::Json(-3), false, 0, nullptr},
        {json::Json(2.5), false, 0, nullptr},
        {json::Json("1234"), false, 0, nullptr},
        {json::Json(), true, 0, nullptr},
    };
    for (const auto& c : cases) {
        pinned_game_pid.store(77);
        const auto reply = set_active_game(c.missing ? nullptr : &c.arg);
        EXPECT_EQ(reply, (json::Json{{"pinned", c.reply}})) << c.arg.dump();
        EXPECT_EQ(pinned_game_pid.load(), c.stored) << c.arg.dump();
        EXPECT_TRUE(take_redetect_request());
    }
    pinned_game_pid.store(0);
}

TEST_F(Detector, RankingAmongTiedCandidates) {
    // The larger pid comes first in the table, so the last tie is decided by pid.
    m.procs->add(41, 1, "othergame", fs::path("/b/othergame"));
    m.procs->add(40, 1, "fakegame", fs::path("/a/fakegame"));
    // More GPU wins.
    capture::GpuLoads gpu{{40, 20.0}, {41, 35.5}};
    EXPECT_EQ(detect(&gpu)->pid, 41u);
    // Equal GPU (in hundredths): the larger window wins.
    m.window(40, 1280, 720);
    m.window(41, 800, 600);
    gpu = {{40, 30.004}, {41, 30.001}};
    EXPECT_EQ(detect(&gpu)->pid, 40u);
    EXPECT_EQ(detect()->pid, 40u);
    // Equal windows: the smaller pid.
    m.world->resize_window(m.world->window_number("w41"), 1280, 720);
    EXPECT_EQ(detect()->pid, 40u);
}

TEST_F(Detector, CustomBeatsStrongerLookingWeakerEvidence) {
    m.procs->add(50, 1, "hades", fs::path("/l/steamapps/common/Hades/hades"));
    m.procs->add(51, 1, "fakegame", fs::path("/x/fakegame"));
    m.window(50, 1920, 1080);
    capture::GpuLoads gpu{{50, 12.0}, {51, 2.5}};
    EXPECT_EQ(detect(&gpu)->pid, 51u);
    EXPECT_EQ(detect()->pid, 51u);
}

TEST_F(Detector, IdleWinnerHandsOverToARenderer) {
    m.procs->add(60, 1, "fakegame", fs::path("/x/fakegame"));
    m.procs->add(61, 1, "hades", fs::path("/l/steamapps/common/Hades/hades"));
    m.procs->add(62, 1, "ue-win64-shipping.exe", fs::path("/u/ue-win64-shipping.exe"));
    struct Case {
        capture::GpuLoads gpu;
        std::uint32_t want;
    };
    const Case cases[] = {
        {{{60, 1.5}, {61, 40.0}}, 61},              // idle winner, a weaker candidate renders
        {{{60, 2.0}, {61, 15.0}, {62, 15.0}}, 61},  // ties between renderers: smaller pid
        {{{60, 0.0}, {61, 16.0}, {62, 30.0}}, 62},  // the busiest renderer
        {{{60, 3.0}, {61, 40.0}}, 60},              // not idle
        {{{60, 1.0}, {61, 14.99}}, 60},             // nobody renders
        {{{61, 40.0}}, 60},                         // the winner has no figure
    };
    for (const auto& c : cases) EXPECT_EQ(detect(&c.gpu)->pid, c.want);
}

// A wrapper that runs its game without exec stays, windowless, waiting for it (a
// Godot-style start.sh): it gives way to a child with evidence of its own, which takes
// the wrapper's evidence, and name, when that is the stronger; one that shows a window,
// or whose children have no evidence, stays the game.
TEST_F(Detector, AWindowlessWrapperGivesWayToTheGameItRuns) {
    testing::TempTree t;
    const fs::path game = t.file("godot/game.x86_64");
    t.file("godot/game.pck");
    const fs::path start = t.file("godot/start.sh");
    m.procs->add_script(20, 1, start, "dash", "/usr/bin/dash", "/bin/sh");
    m.procs->add(21, 20, "game.x86_64", game);                                         // EngineLayout
    m.procs->add(30, 1, "other-win64-shipping.exe", fs::path("/u/other-win64-shipping.exe"));  // UnrealName
    m.procs->add(40, 1, "launcher", fs::path("/opt/launcher/launcher"));
    m.procs->add(41, 40, "sleep", fs::path("/usr/bin/sleep"));
    InstalledExeSet installed{lowercase_lossy(start.native())};
    auto chosen = [&](const CustomGameList& custom = {}) {
        return detect_game(*m.platform, m.procs->snapshot(), installed, custom, {}, nullptr);
    };
    m.window(21, 320, 180);
    m.window(30, 1920, 1080);
    auto g = chosen();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pid, 21u);
    EXPECT_EQ(g->executable, "game.x86_64");
    EXPECT_EQ(g->path, game.string());
    EXPECT_EQ(g->name, "Start");
    g = chosen({{"My Godot Game", {"godot/start.sh"}}});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pid, 21u);
    EXPECT_EQ(g->name, "My Godot Game");
    g = chosen({{"Its Own Name", {"game.x86_64"}}});  // its own evidence is the stronger
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pid, 21u);
    EXPECT_EQ(g->name, "Its Own Name");
    // The child's own evidence is weaker than the Unreal name's.
    installed = {};
    EXPECT_EQ(chosen()->pid, 30u);
    // A launcher whose child has no evidence stays a candidate of its own.
    installed = {"launcher"};
    EXPECT_EQ(chosen()->pid, 40u);
    // A wrapper with a window of its own draws the game itself.
    installed = {lowercase_lossy(start.native())};
    m.window(20, 640, 480);
    EXPECT_EQ(chosen()->pid, 20u);
}

// A windowless process gives way only to a process below it that runs another program;
// never to a copy of its own program (the same executable going by the same name, or
// the same script): the helpers an NW.js or Electron game starts from its own
// executable, a script game's fork, before the game's window shows.
TEST_F(Detector, AWindowlessProcessGivesWayOnlyToAnotherProgram) {
    struct Proc {
        pid_t pid;
        pid_t parent;
        const char* exe;
        const char* name = nullptr;         // a Windows program Wine runs; else the exe's file name
        const char* interpreter = nullptr;  // the interpreter that runs it as its script
        const char* runs = nullptr;         // what an interpreter's command line with no script runs
        bool installed = true;              // among the installed games
        bool window = false;                // it shows one
    };
    struct Case {
        const char* what;
        std::vector<Proc> procs;
        std::uint32_t want;
    };
    const char* wine = "/opt/wine/bin/wine64-preloader";
    const char* java = "/usr/lib/jvm/java-17/bin/java";
    const char* python = "/usr/bin/python3.11";
    const Case cases[] = {
        {"a game and two helpers of its own executable",
         {{20, 1, "/g/nw/game"}, {21, 20, "/g/nw/game"}, {22, 20, "/g/nw/game"}},
         20},
        {"a script game and its fork",
         {{30, 1, "/g/py/main.py", nullptr, "python3.11"}, {31, 30, "/g/py/main.py", nullptr, "python3.11"}},
         30},
        {"a wrapper script and the game it runs", {{40, 1, "/g/w/start.sh", nullptr, "dash"}, {41, 40, "/g/w/game.bin"}}, 41},
        {"Wine running a launcher and the game it starts", {{60, 1, wine, "launcher.exe"}, {61, 60, wine, "game.exe"}}, 61},
        // An interpreter with no script runs one program of many: its jar, class or module.
        {"a Java launcher and the game it starts",
         {{70, 1, java, nullptr, nullptr, "-jar /g/mc/launcher.jar"}, {71, 70, java, nullptr, nullptr, "net.game.Main"}},
         71},
        {"a Python launcher module and the game's",
         {{80, 1, python, nullptr, nullptr, "-m launcher"}, {81, 80, python, nullptr, nullptr, "-m game"}},
         81},
        {"a Python game module and its fork", {{82, 1, python, nullptr, nullptr, "-m game"}, {83, 82, python, nullptr, nullptr, "-m game"}}, 82},
        {"a Python game module and a helper of code it started",
         {{84, 1, python, nullptr, nullptr, "-m game"}, {85, 84, python}},
         84},
        // A shell script is never the game when a program it runs shows a window, the
        // evidence its own.
        {"a store's start.sh and the game it runs",
         {{90, 1, "/g/gog/start.sh", nullptr, "bash"}, {91, 90, "/g/gog/game/Game.x86_64", nullptr, nullptr, nullptr, false, true}},
         91},
        {"a start.sh before its game shows a window",
         {{92, 1, "/g/gog/start.sh", nullptr, "bash"}, {93, 92, "/g/gog/game/Game.x86_64", nullptr, nullptr, nullptr, false}},
         92},
        {"a start.sh showing a dialog", {{97, 1, "/g/gog/start.sh", nullptr, "bash"}, {98, 97, "/usr/bin/yad", nullptr, nullptr, nullptr, false}}, 97},
        {"a start.sh that runs its game through another shell",
         {{94, 1, "/g/gog/start.sh", nullptr, "bash"}, {95, 94, "/g/gog/run.sh", nullptr, "bash", nullptr, false},
          {96, 95, "/g/gog/game/Game.x86_64", nullptr, nullptr, nullptr, false, true}},
         96},
    };
    for (const auto& c : cases) {
        DetectMachine mm;
        InstalledExeSet installed;
        for (const auto& p : c.procs) {
            const fs::path exe(p.exe);
            const std::string name = p.name ? p.name : exe.filename().string();
            if (p.interpreter)
                mm.procs->add_script(p.pid, p.parent, exe, p.interpreter, fs::path("/usr/bin") / p.interpreter,
                                     p.interpreter, std::string(p.interpreter) == "bash" || std::string(p.interpreter) == "dash");
            else
                mm.procs->add(p.pid, p.parent, name, exe);
            if (p.runs) mm.procs->set_runs(p.pid, p.runs);
            if (p.installed) installed.insert(lowercase_lossy(name));
            if (p.window) mm.window(p.pid, 640, 360);
            if (std::string_view(p.exe) == "/usr/bin/yad") mm.window(p.pid, 400, 150);
        }
        const auto g = detect_game(*mm.platform, mm.procs->snapshot(), installed, {}, {}, nullptr);
        ASSERT_TRUE(g) << c.what;
        EXPECT_EQ(g->pid, c.want) << c.what;
    }
}

// Programs an installed entry knows only by what their interpreter runs, or only by the
// game's folder they lie in, are the game only once they show its window: the same
// command line starts the game's windowless server; a launch script's folder holds its
// set-up dialog. A windowless script waits for such a program below it.
TEST_F(Detector, ProgramsKnownByWhatTheyRunOrByTheirFolderAreGamesOnlyWithTheirWindows) {
    const fs::path java("/usr/lib/jvm/java-17/bin/java"), python("/usr/bin/python3.11");
    testing::TempTree t;
    const fs::path gog = t.dir("gog"), engine_game = t.file("gog/game.x86_64");
    t.file("gog/game.pck");
    const InstalledExeSet installed = installed_exe_set(installed_apps_json({
        {"java", java.string(), false, "Java Game", false, "-jar /g/j/game.jar"},
        {"python3.11", python.string(), false, "Module Game", false, "-m mygame"},
        {"start.sh", (gog / "start.sh").string(), true, "Store Game"},
        {"", gog.string(), false, "Store Game", true},
    }));
    struct Proc {
        pid_t pid;
        pid_t parent;
        fs::path exe;
        const char* runs = nullptr;        // what an interpreter with no script runs
        int width = 0, height = 0;         // its window, when it shows one
    };
    struct Case {
        const char* what;
        std::vector<Proc> procs;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {"a jar's windowless server", {{20, 1, java, "-jar /g/j/game.jar"}}, std::nullopt},
        {"the jar's game beside its server",
         {{20, 1, java, "-jar /g/j/game.jar"}, {21, 1, java, "-jar /g/j/game.jar", 800, 600}},
         21},
        {"a module's windowless server", {{30, 1, python, "-m mygame"}}, std::nullopt},
        {"a module game with a small window", {{30, 1, python, "-m mygame", 200, 150}}, 30},
        {"another module", {{31, 1, python, "-m http.server", 800, 600}}, std::nullopt},
        {"a launch script's set-up dialog",
         {{40, 1, gog / "start.sh"}, {41, 40, gog / "config-dialog", nullptr, 240, 180}},
         std::nullopt},
        {"the game beside the script's dialog",
         {{40, 1, gog / "start.sh"}, {41, 40, gog / "config-dialog", nullptr, 240, 180},
          {42, 40, gog / "game.bin", nullptr, 640, 360}},
         42},
        {"a program of the game's folder with a small window", {{43, 1, gog / "tool", nullptr, 240, 180}}, std::nullopt},
        {"a small engine game in the folder, known by the engine's files beside it",
         {{40, 1, gog / "start.sh"}, {44, 40, engine_game, nullptr, 320, 180}},
         44},
    };
    for (const auto& c : cases) {
        DetectMachine mm;
        for (const auto& p : c.procs) {
            if (p.exe.extension() == ".sh")
                mm.procs->add_script(p.pid, p.parent, p.exe, "bash", "/usr/bin/bash", "/bin/sh", true);
            else
                mm.procs->add(p.pid, p.parent, p.exe.filename().string(), p.exe);
            if (p.runs) mm.procs->set_runs(p.pid, p.runs);
            if (p.width > 0) mm.window(static_cast<std::uint32_t>(p.pid), p.width, p.height);
        }
        const auto g = detect_game(*mm.platform, mm.procs->snapshot(), installed, {}, {}, nullptr);
        EXPECT_EQ(g ? std::optional<std::uint32_t>(g->pid) : std::nullopt, c.want) << c.what;
    }
}


TEST(DetectorTests, GpuUseOutranks) {
    const WindowAreas none;
    struct Case {
        capture::GpuLoads gpu;
        bool want;
    };
    const Case cases[] = {
        {{{1, 1.7}, {2, 16.0}}, true},   // current idles (at most 2)
        {{{1, 2.5}, {2, 16.0}}, false},  // ten times 2.5 is more than 16
        {{{1, 3.0}, {2, 30.0}}, true},   // ten times 3 is not more than 30
        {{{1, 0.0}, {2, 14.9}}, false},  // below 15 never outranks
        {{{2, 15.0}}, true},             // current has no figure
        {{{1, 0.0}}, false},             // candidate has no figure
    };
    for (const auto& c : cases) EXPECT_EQ(gpu_use_outranks(1, &c.gpu, true, nullptr, none, 2), c.want);

    // Without GPU figures: windows decide, and only when asked to rank on them.
    const WindowAreas areas{{2, 64'009}, {3, 62'500}, {4, 5'000'000}};
    EXPECT_FALSE(gpu_use_outranks(1, nullptr, false, nullptr, areas, 2));
    EXPECT_TRUE(gpu_use_outranks(1, nullptr, true, nullptr, areas, 2));
    EXPECT_FALSE(gpu_use_outranks(1, nullptr, true, nullptr, areas, 3));
    const RelatedPids related{{3, {4}}};
    EXPECT_TRUE(gpu_use_outranks(1, nullptr, true, &related, areas, 3));
}

TEST(DetectorTests, SizableWindows) {
    const WindowAreas areas{{1, 62'500}, {2, 64'009}, {3, 64'000}};
    EXPECT_FALSE(has_sizable_window(nullptr, areas, 1));
    EXPECT_TRUE(has_sizable_window(nullptr, areas, 2));
    EXPECT_TRUE(has_sizable_window(nullptr, areas, 3));
    EXPECT_FALSE(has_sizable_window(nullptr, areas, 9));
    const std::vector<std::uint32_t> kids{1, 9};
    EXPECT_FALSE(has_sizable_window(&kids, areas, 2));  // the list replaces the pid
    const std::vector<std::uint32_t> kids2{9, 2};
    EXPECT_TRUE(has_sizable_window(&kids2, areas, 1));
}

// A main display of 1280 points shown with 2560 pixels.
class RetinaDisplays final : public platform::DisplayServer {
public:
    explicit RetinaDisplays(std::shared_ptr<platform::DisplayServer> inner) : inner_(std::move(inner)) {}
    std::optional<std::vector<std::uint32_t>> active_display_list(std::uint32_t max) const override {
        return inner_->active_display_list(max);
    }
    std::uint32_t main_display_id() const override { return inner_->main_display_id(); }
    platform::Rect display_bounds(std::uint32_t) const override { return {0, 0, 1280, 800}; }
    std::optional<platform::PixelSize> display_mode_pixel_size(std::uint32_t d) const override {
        return inner_->display_mode_pixel_size(d);
    }
    platform::PixelSize display_pixels(std::uint32_t) const override { return {2560, 1600}; }
    bool display_is_builtin(std::uint32_t d) const override { return inner_->display_is_builtin(d); }
    std::optional<platform::Point> pointer_location() const override { return inner_->pointer_location(); }
    bool preflight_screen_capture_access() const override { return true; }
    bool request_screen_capture_access() const override { return true; }
    bool load_appkit() const override { return true; }
    std::optional<std::vector<platform::ScreenDescription>> screens() const override { return inner_->screens(); }

private:
    std::shared_ptr<platform::DisplayServer> inner_;
};

TEST(DetectorTests, WindowPixelAreas) {
    DetectMachine m;
    m.procs->add(70, 1, "a");
    m.procs->add(71, 1, "b");
    m.procs->add(72, 1, "c");
    m.window(70, 250, 250);
    m.window(70, 253, 253);
    m.window(71, 1280, 800);
    m.window(72, 63, 2000);  // too narrow to count
    platform::sim::WindowSpec hidden;
    hidden.owner_pid = 72;
    hidden.onscreen = false;  // off-screen windows count here
    hidden.bounds = {0, 0, 100, 100};
    m.world->add_window(hidden);
    platform::sim::WindowSpec overlay;
    overlay.owner_pid = 71;
    overlay.layer = 25;
    overlay.bounds = {0, 0, 3000, 3000};
    m.world->add_window(overlay);

    const std::set<std::uint32_t> pids{70, 71, 72};
    EXPECT_EQ(window_pixel_areas_by_pid(*m.platform, pids), (WindowAreas{{70, 64'009}, {71, 1'024'000}, {72, 10'000}}));
    EXPECT_EQ(window_pixel_areas_by_pid(*m.platform, {71}), (WindowAreas{{71, 1'024'000}}));

    auto retina = std::make_shared<platform::Platform>(*m.platform);
    retina->displays = std::make_shared<RetinaDisplays>(m.platform->displays);
    EXPECT_EQ(window_pixel_areas_by_pid(*retina, {71}), (WindowAreas{{71, 4'096'000}}));
}

TEST(DetectorTests, GroupChildPids) {
    ProcessSnapshot snap;
    auto add = [&](pid_t pid, pid_t parent) {
        platform::ProcessInfo p;
        p.pid = pid;
        p.parent = parent;
        snap.push_back(p);
    };
    add(1, 0);
    add(10, 1);
    add(11, 10);
    add(12, 11);
    add(13, 10);
    add(20, 1);
    EXPECT_EQ(group_child_pids(snap, 10), (std::set<std::uint32_t>{11, 12, 13}));
    EXPECT_EQ(group_child_pids(snap, 12), (std::set<std::uint32_t>{}));
    EXPECT_EQ(group_child_pids(snap, 1), (std::set<std::uint32_t>{10, 11, 12, 13, 20}));
}

class Foreground : public ::testing::Test {
protected:
    std::optional<ForegroundGame> verdict(const capture::GpuLoads* gpu = nullptr, const StringList& excluded = {}) {
        return foreground_verdict(*m.platform, games, excluded, gpu);
    }
    testing::NormalMode normal;
    DetectMachine m;
    CustomGameList games{{"Fake Game", {"fakegame"}}};
};

TEST_F(Foreground, FullscreenAndWindowedRules) {
    m.procs->add(80, 1, "fakegame", fs::path("/home/me/fakegame"));
    const auto w = m.window(80, 1920, 1080);
    auto v = verdict();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->rule, ForegroundRule::Fullscreen);
    EXPECT_EQ(v->game.name, "Fake Game");
    EXPECT_EQ(v->game.executable, "fakegame");
    EXPECT_EQ(v->game.pid, 80u);

    // 60 % of the display needs 8 % GPU.
    m.world->resize_window(w, 1440, 864);
    EXPECT_EQ(verdict(), std::nullopt);
    capture::GpuLoads low{{80, 7.9}};
    EXPECT_EQ(verdict(&low), std::nullopt);
    capture::GpuLoads enough{{80, 8.0}};
    v = verdict(&enough);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->rule, ForegroundRule::Windowed);

    // Under 35 % cover nothing counts.
    m.world->resize_window(w, 1000, 600);
    capture::GpuLoads busy{{80, 90.0}};
    EXPECT_EQ(verdict(&busy), std::nullopt);
}

TEST_F(Foreground, SystemFolderProgramsNeedTheWindowedRule) {
    m.procs->add(81, 1, "tool", fs::path("/usr/libexec/tool"));
    m.window(81, 1920, 1080);
    EXPECT_EQ(verdict(), std::nullopt);
    capture::GpuLoads gpu{{81, 9.0}};
    auto v = verdict(&gpu);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->rule, ForegroundRule::Windowed);
    EXPECT_EQ(v->game.name, "Tool");
}

// Packaged games and the programs a user installs are not system programs: full screen
// is enough for them.
TEST_F(Foreground, PackagedGamesTakeTheFullscreenRule) {
    const char* paths[] = {"/usr/games/supertuxkart", "/usr/local/games/openttd", "/usr/bin/0ad", "/opt/mygame/mygame"};
    pid_t pid = 200;
    for (const char* path : paths) {
        DetectMachine mm;
        const fs::path exe(path);
        mm.procs->add(pid, 1, exe.filename().string(), exe);
        mm.window(static_cast<std::uint32_t>(pid), 1920, 1080);
        const auto v = foreground_verdict(*mm.platform, {}, {}, nullptr);
        ASSERT_TRUE(v) << path;
        EXPECT_EQ(v->rule, ForegroundRule::Fullscreen) << path;
        EXPECT_EQ(v->game.path, path);
        ++pid;
    }
}

// Browsers by their Linux names, and Electron or CEF programs by their files, are
// refused even full screen and busy on the GPU.
TEST_F(Foreground, LinuxBrowsersAndElectronProgramsAreRefused) {
    bundles_testing::clear_cache();
    testing::TempTree t;
    t.file("opt/Chat/resources/app.asar");
    t.file("opt/Chat/chat");
    t.file("opt/Shop/libcef.so");
    t.file("opt/Shop/shop");
    t.file("opt/Game/game");
    struct Case {
        const char* name;
        fs::path exe;
        bool refused;
    };
    const Case cases[] = {
        {"chromium", "/usr/games/chromium", true},
        {"google-chrome", "/home/me/google-chrome", true},
        {"firefox-esr", "/opt/firefox-esr/firefox-esr", true},
        {"chat", t.root() / "opt/Chat/chat", true},
        {"shop", t.root() / "opt/Shop/shop", true},
        {"game", t.root() / "opt/Game/game", false},
    };
    pid_t pid = 300;
    for (const auto& c : cases) {
        DetectMachine mm;
        mm.procs->add(pid, 1, c.name, c.exe);
        mm.window(static_cast<std::uint32_t>(pid), 1920, 1080);
        const capture::GpuLoads busy{{static_cast<std::uint32_t>(pid), 60.0}};
        EXPECT_EQ(foreground_verdict(*mm.platform, {}, {}, &busy).has_value(), !c.refused) << c.exe;
        ++pid;
    }
}

// Screen lockers, greeters and screen-grab overlays cover the screen, some drawing on
// the GPU: refused by name on either rule, where a game like them is taken.
TEST_F(Foreground, LockersGreetersAndScreenGrabsAreRefused) {
    const std::pair<const char*, bool> cases[] = {
        {"/usr/bin/i3lock", true},
        {"/usr/bin/xsecurelock", true},
        {"/usr/bin/light-locker", true},
        {"/usr/sbin/lightdm-gtk-greeter", true},
        {"/usr/share/cinnamon-screensaver/cinnamon-screensaver-main.py", true},
        {"/usr/bin/flameshot", true},
        {"/usr/bin/maim", true},
        {"/usr/games/ltris", false},
    };
    pid_t pid = 400;
    for (const auto& [path, refused] : cases) {
        for (const double gpu_use : {0.0, 60.0}) {
            DetectMachine mm;
            const fs::path exe(path);
            mm.procs->add(pid, 1, exe.filename().string(), exe);
            mm.window(static_cast<std::uint32_t>(pid), 1920, 1080);
            const capture::GpuLoads gpu{{static_cast<std::uint32_t>(pid), gpu_use}};
            EXPECT_EQ(foreground_verdict(*mm.platform, {}, {}, &gpu).has_value(), !refused) << path << " " << gpu_use;
            ++pid;
        }
    }
}

TEST_F(Foreground, WindowsThatDoNotCountAndTheDaemonItself) {
    m.procs->add(82, 1, "fakegame", fs::path("/home/me/fakegame"));
    platform::sim::WindowSpec small;
    small.owner_pid = 1000;
    small.bounds = {0, 0, 63, 500};
    m.world->add_window(small);
    platform::sim::WindowSpec clear = small;
    clear.bounds = {0, 0, 500, 500};
    clear.alpha = 0.0;
    m.world->add_window(clear);
    platform::sim::WindowSpec menu = clear;
    menu.alpha = 1.0;
    menu.layer = 24;
    m.world->add_window(menu);
    m.window(82, 1920, 1080);
    EXPECT_EQ(verdict()->game.pid, 82u);

    // The daemon's own window in front: no foreground game, whatever lies behind.
    DetectMachine m2;
    m2.procs->add(82, 1, "fakegame", fs::path("/home/me/fakegame"));
    m2.window(1000, 800, 600);
    m2.window(82, 1920, 1080);
    EXPECT_EQ(foreground_verdict(*m2.platform, games, {}, nullptr), std::nullopt);
}

TEST_F(Foreground, Refusals) {
    m.procs->add(83, 1, "FakeGame", fs::path("/home/me/FakeGame"));
    m.window(83, 1920, 1080);
    EXPECT_EQ(verdict(nullptr, {"fakegame"}), std::nullopt);
    EXPECT_TRUE(verdict(nullptr, {"FakeGame"}));  // byte for byte with the lower-cased name

    // A bundle that embeds Electron is refused.
    char tmpl[] = "/tmp/vdetect-fg-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    fs::create_directories(root / "Chat.app/Contents/Frameworks/Electron Framework.framework");
    fs::create_directories(root / "Chat.app/Contents/MacOS");
    DetectMachine m2;
    m2.procs->add(84, 1, "chat", root / "Chat.app/Contents/MacOS/chat");
    m2.window(84, 1920, 1080);
    EXPECT_EQ(foreground_verdict(*m2.platform, games, {}, nullptr), std::nullopt);
    fs::remove_all(root);

    DetectMachine m3;
    m3.procs->add(85, 1, "explorer.exe", fs::path("/c/explorer.exe"));
    m3.window(85, 1920, 1080);
    EXPECT_EQ(foreground_verdict(*m3.platform, games, {}, nullptr), std::nullopt);

    // An excluded interpreter: its scripts' windows are refused too.
    DetectMachine m4;
    m4.procs->add_script(86, 1, "/home/me/tool/main.py", "python3.11", "/usr/bin/python3.11", "python3");
    m4.window(86, 1920, 1080);
    EXPECT_EQ(foreground_verdict(*m4.platform, games, {"python3"}, nullptr), std::nullopt);
    EXPECT_EQ(foreground_verdict(*m4.platform, games, {"main.py"}, nullptr), std::nullopt);
    EXPECT_TRUE(foreground_verdict(*m4.platform, games, {"python3.1"}, nullptr));
}

TEST_F(Foreground, NameFromTheWindowOwnerWhenTheProcessIsUnknown) {
    platform::sim::WindowSpec s;
    s.fixed_pid = 90;  // not in the process table
    s.owner_name = "Some Game";
    s.bounds = {0, 0, 1920, 1080};
    m.world->add_window(s);
    auto v = verdict();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->game.executable, "some game");
    EXPECT_EQ(v->game.path, std::nullopt);
    EXPECT_EQ(v->game.name, "Some Game");
}

TEST(ForegroundTestRecorder, NeverInTestRecorderMode) {
    testing::TestRecorderMode sandbox;
    DetectMachine m;
    m.procs->add(80, 1, "fakegame", fs::path("/home/me/fakegame"));
    m.window(80, 1920, 1080);
    EXPECT_EQ(foreground_verdict(*m.platform, {{"Fake Game", {"fakegame"}}}, {}, nullptr), std::nullopt);
}

}  // namespace
}  // namespace vantle::detection
