// What detection knows before any heuristic: the built-in table, the denylists, the
// Steam app table's names weighed against store folders, app bundles' Info.plist and
// the installed game apps.
#include "detection/known_games.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "core/child_job.h"
#include "detection/bundles.h"
#include "detection/classify.h"
#include "detection/denylist.h"
#include "detection/detector.h"
#include "detection/fixtures.h"
#include "detection/installed_apps.h"
#include "detection/names.h"
#include "e2e/harness.h"
#include "json/writer.h"

namespace vantle::detection {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using testing::write_info_plist;

TEST(KnownGames, DenylistAndCuratedRules) {
    const CustomGameList custom{{"Steam Itself", {"steam.exe"}}};
    struct Case {
        const char* name;
        std::optional<fs::path> exe;
        std::optional<DetectionEvidence> plain;  // without custom games
        std::optional<DetectionEvidence> with_custom;
    };
    using E = DetectionEvidence;
    const Case cases[] = {
        // Denylisted, yet a custom entry naming it wins.
        {"steam.exe", std::nullopt, std::nullopt, E::Custom},
        {"finder", fs::path("/home/me/finder"), std::nullopt, std::nullopt},
        // Helpers are never candidates, whatever folder they lie in.
        {"crashpad_handler", fs::path("/l/steamapps/common/Hades/crashpad_handler"), std::nullopt, std::nullopt},
        {"unins001.exe", fs::path("/l/steamapps/common/Hades/unins001.exe"), std::nullopt, std::nullopt},
        {"hadeswebhelper.exe", fs::path("/l/steamapps/common/Hades/x.exe"), std::nullopt, std::nullopt},
        {"eaanticheat.gameservice.exe", fs::path("/l/steamapps/common/Hades/y.exe"), std::nullopt, std::nullopt},
        // The uninstaller rule wants digits only, and something between.
        {"unins.exe", fs::path("/l/steamapps/common/Hades/unins.exe"), E::StorePath, E::StorePath},
        {"uninsx01.exe", fs::path("/l/steamapps/common/Hades/uninsx01.exe"), E::StorePath, E::StorePath},
        // The built-in table comes before the store folder.
        {"dota2.exe", fs::path("/l/steamapps/common/dota 2 beta/game/bin/dota2.exe"), E::Curated, E::Curated},
        {"project8.exe", std::nullopt, E::Curated, E::Curated},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_process(c.name, c.exe, {}, {}, {}), c.plain) << c.name;
        EXPECT_EQ(classify_process(c.name, c.exe, {}, {}, custom), c.with_custom) << c.name;
    }
    EXPECT_TRUE(is_denylisted_exe("bootstrappackagedgame-win64-shipping.exe"));
    EXPECT_TRUE(is_denylisted_exe("loginwindow"));
    EXPECT_FALSE(is_denylisted_exe("Steam.exe"));  // names are compared in their comparable form
}

// The Linux names of the browsers, players, chat and capture programs the Windows and
// Mac rows stand for: a full-screen browser is never a game, whatever folder it is in.
TEST(KnownGames, LinuxNamesOfNonGames) {
    for (const char* name : {"chrome", "chromium", "google-chrome", "google-chrome-stable", "firefox", "firefox-esr",
                             "msedge", "brave", "vivaldi-bin", "opera", "discord", "spotify", "vlc", "mpv", "totem",
                             "obs", "steam", "kodi.bin", "flameshot"}) {
        EXPECT_TRUE(is_denylisted_exe(name)) << name;
        EXPECT_EQ(classify_process(name, fs::path("/l/steamapps/common/Hades") / name, {}, {}, {}), std::nullopt)
            << name;
    }
    for (const char* name : {"supertuxkart", "chromium-bsu", "0ad", "openttd", "hades"})
        EXPECT_FALSE(is_denylisted_exe(name)) << name;
}

TEST(KnownGames, BuiltinTable) {
    EXPECT_EQ(builtin_game_table().size(), 46u);
    std::size_t exes = 0;
    for (const auto& row : builtin_game_table())
        for (auto e : row.exes) exes += e.empty() ? 0 : 1;
    EXPECT_EQ(exes, 64u);
    EXPECT_EQ(builtin_game_name("project8.exe"), "Deadlock");
    EXPECT_EQ(builtin_game_name("deadlock.exe"), "Deadlock");
    EXPECT_EQ(builtin_game_name("minecraftlauncher.exe"), "Minecraft");
    EXPECT_EQ(builtin_game_name("GTA5.exe"), std::nullopt);
    EXPECT_TRUE(curated_exe_set_contains("pathofexile_x64steam.exe"));
    EXPECT_FALSE(curated_exe_set_contains("hl2.exe"));
}

TEST(KnownGames, DisplayNamesFromTheTables) {
    const fs::path hk_folder("/l/steamapps/common/Hollow Knight");
    struct Case {
        const char* name;
        std::optional<fs::path> exe;
        const char* want;
    };
    const Case cases[] = {
        {"gta5.exe", std::nullopt, "GTA V"},
        {"r5apex_dx12.exe", std::nullopt, "Apex Legends"},
        {"cyberpunk2077_dx12.exe", std::nullopt, "Cyberpunk 2077"},
        // Steam rows weighed against the store folder: agreeing names stay, others give
        // way to the folder.
        {"hollow_knight.exe", hk_folder / "hollow_knight.exe", "Hollow Knight"},
        {"spacewar.exe", hk_folder / "spacewar.exe", "Hollow Knight"},
        {"launcher64.exe", hk_folder / "launcher64.exe", "Hollow Knight"},
        // Outside a store folder a generic executable's row is not used; others are.
        {"launcher64.exe", fs::path("/opt/sb/launcher64.exe"), "Launcher64"},
        {"hl2.exe", std::nullopt, "Hl2"},
        {"game.exe", fs::path("/opt/cave/game.exe"), "Cave Story+"},
        {"quoted.exe", std::nullopt, "The \"Quoted\" Tales"},
        {"backslash.exe", std::nullopt, "Back\\Slash Arena"},
    };
    for (const auto& c : cases) EXPECT_EQ(known_game_name(c.name, c.exe, {}, {}), c.want) << c.name;
    // The user's name wins over the built-in table.
    EXPECT_EQ(known_game_name("dota2.exe", std::nullopt, {}, {{"My Game", {"dota2.exe"}}}), "My Game");
}

TEST(KnownGames, SteamRowsAgainstTheFolderWords) {
    const std::string table =
        "{\n  \"a.exe\": \"The Witcher 3: Wild Hunt\",\n  \"b.exe\": \"Portal\",\n  \"c.exe\": \"Bad \\q escape\",\n"
        "  \"d.exe\": \"Unclosed\n}\n";
    // Neither key holds the other, but every word of the name occurs in the folder's key.
    EXPECT_EQ(steam_db_game_name_in(table, "a.exe", fs::path("/l/steamapps/common/Wild Hunt Witcher/a.exe")),
              "The Witcher 3: Wild Hunt");
    EXPECT_EQ(steam_db_game_name_in(table, "a.exe", fs::path("/l/steamapps/common/Witcher GOTY/a.exe")),
              "Witcher GOTY");
    EXPECT_EQ(steam_db_game_name_in(table, "b.exe", fs::path("/l/steamapps/common/Portal Stories/b.exe")), "Portal");
    EXPECT_EQ(steam_db_game_name_in(table, "b.exe", fs::path("/l/steamapps/common/Hades/b.exe")), "Hades");
    EXPECT_EQ(steam_db_game_name_in(table, "c.exe", std::nullopt), std::nullopt);
    EXPECT_EQ(steam_db_game_name_in(table, "d.exe", std::nullopt), std::nullopt);
    EXPECT_EQ(steam_db_game_name_in(table, "e.exe", std::nullopt), std::nullopt);
    // The key is matched whole, from the line's start.
    EXPECT_EQ(steam_db_game_name_in(table, "exe", std::nullopt), std::nullopt);
}

TEST(KnownGames, NameKeysAndWords) {
    EXPECT_EQ(name_alnum_key("Baldur's Gate 3"), "baldursgate3");
    EXPECT_EQ(name_alnum_key("ÉCOLE — Ⅻ"), "écoleⅻ");
    EXPECT_EQ(name_words("The Elder Scrolls V: Skyrim Special Edition"),
              (std::vector<std::string>{"elder", "scrolls", "skyrim", "special"}));
    EXPECT_EQ(name_words("GTA V"), (std::vector<std::string>{"gta"}));
    EXPECT_TRUE(name_words("-- ! --").empty());
}

TEST(AppBundles, InfoPlistStringsXmlAndBinary) {
    TempTree t;
    write_info_plist(t.root() / "X.app", {{"CFBundleName", "  Hollow Knight "}, {"Empty", "  "}});
    write_info_plist(t.root() / "B.app", {{"CFBundleName", "Binary Knight"}}, true);
    EXPECT_EQ(info_plist_string(t.root() / "X.app", "CFBundleName"), "Hollow Knight");
    EXPECT_EQ(info_plist_string(t.root() / "B.app", "CFBundleName"), "Binary Knight");
    EXPECT_EQ(info_plist_string(t.root() / "X.app", "Empty"), std::nullopt);
    EXPECT_EQ(info_plist_string(t.root() / "X.app", "Missing"), std::nullopt);
    EXPECT_EQ(info_plist_string(t.root() / "None.app", "CFBundleName"), std::nullopt);

    // A value that is not a string, a malformed file and an empty one give none.
    t.file("N.app/Contents/Info.plist");
    std::FILE* f = std::fopen((t.root() / "N.app/Contents/Info.plist").c_str(), "w");
    std::fputs("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><integer>3</integer>"
               "</dict></plist>",
               f);
    std::fclose(f);
    f = std::fopen(t.file("M.app/Contents/Info.plist").c_str(), "w");
    std::fputs("<plist><dict><key>CFBundleName</key><string>cut", f);
    std::fclose(f);
    t.file("E.app/Contents/Info.plist");
    for (const char* bundle : {"N.app", "M.app", "E.app"})
        EXPECT_EQ(info_plist_string(t.root() / bundle, "CFBundleName"), std::nullopt) << bundle;

    // The display name prefers CFBundleDisplayName.
    write_info_plist(t.root() / "D.app", {{"CFBundleDisplayName", "Shown"}, {"CFBundleName", "Short"}});
    EXPECT_EQ(bundle_display_name(t.root() / "D.app/Contents/MacOS/d"), "Shown");
    EXPECT_EQ(bundle_display_name(t.root() / "X.app/Contents/MacOS/x"), "Hollow Knight");
}

class ForegroundBundles : public ::testing::Test {
protected:
    testing::NormalMode normal;
    TempTree t;
    void SetUp() override { bundles_testing::clear_cache(); }
    std::optional<ForegroundGame> front(const char* name, const fs::path& exe) {
        testing::DetectMachine m;
        m.procs->add(90, 1, name, exe);
        m.window(90, 1920, 1080);
        return foreground_verdict(*m.platform, {}, {}, nullptr);
    }
};

TEST_F(ForegroundBundles, RefusesWhatSaysItIsNoGame) {
    write_info_plist(t.root() / "Tool.app", {{"LSApplicationCategoryType", "public.app-category.utilities"}});
    write_info_plist(t.root() / "Play.app", {{"LSApplicationCategoryType", "public.app-category.games"},
                                             {"CFBundleDisplayName", "Play Time"}});
    EXPECT_EQ(front("tool", t.root() / "Tool.app/Contents/MacOS/tool"), std::nullopt);
    EXPECT_EQ(front("finder", t.root() / "Finder.app/Contents/MacOS/finder"), std::nullopt);
    const auto play = front("play", t.root() / "Play.app/Contents/MacOS/play");
    ASSERT_TRUE(play);
    EXPECT_EQ(play->game.name, "Play Time");
}

TEST_F(ForegroundBundles, AReusedPidNeverBringsBackJavaArguments) {
    process_facts_testing::clear_caches();
    const fs::path java("/home/me/jre/bin/java.exe");
    testing::DetectMachine first;
    first.procs->add(95, 1, "java.exe", java, {"java.exe", "net.minecraft.client.main.Main"});
    first.window(95, 1920, 1080);
    EXPECT_EQ(foreground_verdict(*first.platform, {}, {}, nullptr)->game.name, "Minecraft");

    testing::DetectMachine second;
    second.procs->add(95, 1, "java.exe", java, {"java.exe", "-jar", "tool.jar"});
    second.procs->set_start_time(95, 7777);
    second.window(95, 1920, 1080);
    EXPECT_EQ(foreground_verdict(*second.platform, {}, {}, nullptr)->game.name, "Java");
}

TEST(InstalledApps, GamesCategoryAppsOneLevelDown) {
    installed_apps_testing::clear_cache();
    bundles_testing::clear_cache();
    TempTree t;
    const fs::path apps = t.root() / "home/Applications";
    write_info_plist(apps / "Hollow Knight.app",
                     {{"LSApplicationCategoryType", "public.app-category.games"}, {"CFBundleExecutable", "Hollow Knight"}});
    write_info_plist(apps / "Binary.APP",
                     {{"LSApplicationCategoryType", "public.app-category.action-games"}, {"CFBundleExecutable", "Bin"}},
                     true);
    write_info_plist(apps / "Player.app", {{"LSApplicationCategoryType", "public.app-category.entertainment"},
                                           {"CFBundleExecutable", "Player"}});
    write_info_plist(apps / "Plain.app", {{"CFBundleExecutable", "Plain"}});
    write_info_plist(apps / "NoExe.app", {{"LSApplicationCategoryType", "public.app-category.games"}});
    write_info_plist(apps / "Games/Some.app", {{"LSApplicationCategoryType", "public.app-category.games"},
                                               {"CFBundleExecutable", "Some"}});
    write_info_plist(apps / "Games/More/Deep.app", {{"LSApplicationCategoryType", "public.app-category.games"},
                                                    {"CFBundleExecutable", "Deep"}});
    // Never looked inside an app.
    write_info_plist(apps / "Hollow Knight.app/Contents/Inner.app",
                     {{"LSApplicationCategoryType", "public.app-category.games"}, {"CFBundleExecutable", "Inner"}});

    const auto clock = std::make_shared<platform::ManualClock>();
    const auto before = installed_apps_testing::scan_count();
    auto list = installed_apps_cached({apps, t.root() / "missing"}, clock);
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.executable < b.executable; });
    const std::vector<InstalledGameApp> want{
        {"bin", (apps / "Binary.APP/Contents/MacOS/Bin").string()},
        {"hollow knight", (apps / "Hollow Knight.app/Contents/MacOS/Hollow Knight").string()},
        {"some", (apps / "Games/Some.app/Contents/MacOS/Some").string()},
    };
    EXPECT_EQ(list, want);

    // Within a minute the list is the cached one; after it the folders are read again,
    // and the next callers get what that scan found.
    fs::remove_all(apps / "Games");
    clock->advance(std::chrono::seconds(59));
    EXPECT_EQ(installed_apps_cached({apps}, clock).size(), 3u);
    EXPECT_EQ(installed_apps_testing::scan_count(), before + 1);
    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(installed_apps_cached({apps}, clock).size(), 3u);
    installed_apps_testing::wait_idle();
    EXPECT_EQ(installed_apps_testing::scan_count(), before + 2);
    EXPECT_EQ(installed_apps_cached({apps}, clock).size(), 2u);

    EXPECT_EQ(installed_exe_set(installed_apps_json(installed_apps_cached({apps}, clock))),
              (InstalledExeSet{"bin", "hollow knight"}));
}

// The scans run on a thread of their own. Callers wait for the first one only a few
// seconds from its start (a first scan held up on a hung mount leaves them the empty
// list); after it, they take the last list while a rescan runs, and one scan serves
// all the callers that came while it ran.
TEST(InstalledApps, CallersTakeTheLastListWhileAScanRuns) {
    installed_apps_testing::clear_cache();
    bundles_testing::clear_cache();
    TempTree t;
    const fs::path apps = t.root() / "Applications";
    auto game = [&](const std::string& name) {
        write_info_plist(apps / (name + ".app"),
                         {{"LSApplicationCategoryType", "public.app-category.games"}, {"CFBundleExecutable", name}});
    };
    game("One");
    const auto clock = std::make_shared<platform::ManualClock>();
    const auto before = installed_apps_testing::scan_count();
    // The first caller waits for the first scan only so long; a held scan outlasts it.
    installed_apps_testing::set_first_scan_wait(std::chrono::milliseconds(100));
    struct RestoreWait {
        ~RestoreWait() { installed_apps_testing::set_first_scan_wait(std::chrono::milliseconds(-1)); }
    } restore_wait;
    installed_apps_testing::hold_scans(true);
    EXPECT_EQ(installed_apps_cached({apps}, clock), std::vector<InstalledGameApp>{});
    EXPECT_EQ(installed_apps_cached({apps}, clock), std::vector<InstalledGameApp>{});
    installed_apps_testing::hold_scans(false);
    installed_apps_testing::wait_idle();
    EXPECT_EQ(installed_apps_cached({apps}, clock).size(), 1u);
    EXPECT_EQ(installed_apps_testing::scan_count(), before + 1);

    game("Two");
    clock->advance(std::chrono::seconds(60));
    installed_apps_testing::hold_scans(true);
    EXPECT_EQ(installed_apps_cached({apps}, clock).size(), 1u);
    EXPECT_EQ(installed_apps_cached({apps}, clock).size(), 1u);
    installed_apps_testing::hold_scans(false);
    installed_apps_testing::wait_idle();
    EXPECT_EQ(installed_apps_cached({apps}, clock).size(), 2u);
    EXPECT_EQ(installed_apps_testing::scan_count(), before + 2);
    installed_apps_testing::clear_cache();
}

// A file system that answers no call, as a hung network or FUSE mount: a real FUSE mount
// (bindfs) of a folder of the test's, its program stopped while the mount is held. Its
// program ends with the test process, and the mount with the object.
class HeldMount {
public:
    HeldMount(const TempTree& t, const std::string& name)
        : source_(t.dir(name + "-source")), point_(t.dir(name + "-mount")) {
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) return;
        ::close(fuse);
        auto child = ChildCommand("/usr/bin/bindfs").arg("-f").arg(source_.string()).arg(point_.string()).guarded().spawn();
        if (!child.ok()) return;
        child_.emplace(std::move(*child));
        // Mounted once the mount table lists the folder.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!mounted_ && std::chrono::steady_clock::now() < until) {
            std::ifstream table("/proc/self/mountinfo");
            for (std::string line; std::getline(table, line);)
                if (line.find(" " + point_.string() + " ") != std::string::npos) mounted_ = true;
            if (!mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~HeldMount() {
        if (!child_) return;
        answer();
        ::umount2(point_.c_str(), MNT_DETACH);
        ::kill(child_->pid(), SIGKILL);
        (void)child_->wait();
    }
    HeldMount(const HeldMount&) = delete;
    HeldMount& operator=(const HeldMount&) = delete;

    // The folder mounted (the files go into `source`) and whether it is.
    const fs::path& source() const { return source_; }
    const fs::path& point() const { return point_; }
    bool mounted() const { return mounted_; }
    // From now on, every call on the mount waits; until `answer`.
    void hold() { ::kill(child_->pid(), SIGSTOP); }
    void answer() { ::kill(child_->pid(), SIGCONT); }

private:
    fs::path source_, point_;
    std::optional<Child> child_;
    bool mounted_ = false;
};

// A scan held by a file system that answers no call (a hung mount) is given up on once it
// has run 20 s: the next scan goes on without the mount it was held on, and finds the
// games elsewhere; once the held scan comes back, the mount is read again. The scan says
// where it is right before each call that may reach another mount (a script's test of a
// folder, a link), so the hang is put on the mount that holds it, never on the entry
// folders' own (a home folder on a mount of its own, here a second FUSE mount that
// answers); a call held on that mount leaves only its own path. A call held in the only
// entry folder of its mount leaves that mount (a search path folder on it too), and a
// name looked up on the search path leaves its folder. What the held scan read before it
// was held is listed at once.
TEST(InstalledApps, AScanHeldByAFileSystemIsGivenUpOnAndTheNextGoesOnWithoutIt) {
    // What a case puts on the mounts, where its first scan is held, and what the scans
    // list once it is given up on and once the mount answers again.
    struct Scene {
        InstalledAppSources sources;
        fs::path held_at;  // the scan's position is this path or below it
        std::vector<InstalledGameApp> given_up, answered;
        // When given: listed once the scan is given up on, before the next one ends.
        std::vector<InstalledGameApp> held_read{};
    };
    struct Mounts {
        const TempTree& t;
        const HeldMount& held;  // the hung one
        const HeldMount& home;  // one that answers, holding the entry folder
    };
    auto program = [](const fs::path& path) {
        testing::write_file(path, std::string("\x7f" "ELF"));
        fs::permissions(path, fs::perms::owner_all);
    };
    // An entry in `<source>/applications` (read through `<point>`) that runs `exec`.
    auto entry = [](const HeldMount& m, const std::string& name, const fs::path& exec) {
        testing::write_file(m.source() / "applications" / (name + ".desktop"),
                            "[Desktop Entry]\nType=Application\nName=" + name + "\nCategories=Game;\nExec=" +
                                exec.string() + "\n");
    };
    using Apps = std::vector<InstalledGameApp>;
    struct Case {
        const char* what;
        std::function<Scene(const Mounts&)> scene;
    };
    // An entry in `<root>/local/applications` that runs `exec`.
    auto local_entry = [](const Mounts& m, const std::string& name, const std::string& exec) {
        testing::write_file(m.t.root() / "local/applications" / (name + ".desktop"),
                            "[Desktop Entry]\nType=Application\nName=" + name + "\nCategories=Game;\nExec=" + exec +
                                "\n");
    };
    const Case cases[] = {
        {"the entries' folder and a search path folder on the hung mount",
         [&](const Mounts& m) {
             // The user's own entry names its program by a bare name, found on the
             // search path after the folder on the hung mount.
             const fs::path local = m.t.root() / "local";
             program(local / "bin/localgame");
             local_entry(m, "localgame", "localgame %U");
             program(m.held.source() / "bin/fargame");
             entry(m.held, "fargame", "fargame");
             const InstalledGameApp localgame{"localgame", (local / "bin/localgame").string(), false, "localgame"},
                 fargame{"fargame", (m.held.point() / "bin/fargame").string(), false, "fargame"};
             return Scene{{{}, {local / "applications", m.held.point() / "applications"},
                           (m.held.point() / "bin").string() + ":" + (local / "bin").string()},
                          m.held.point(),
                          {localgame},
                          {fargame, localgame}};
         }},
        {"a search path folder on the hung mount, after an entry was read",
         [&](const Mounts& m) {
             const fs::path local = m.t.root() / "local";
             program(local / "games/agame");
             local_entry(m, "agame", (local / "games/agame").string());
             local_entry(m, "bgame", "bgame");
             program(m.held.source() / "bin/bgame");
             const InstalledGameApp agame{"agame", (local / "games/agame").string(), false, "agame"},
                 bgame{"bgame", (m.held.point() / "bin/bgame").string(), false, "bgame"};
             Scene scene{{{}, {local / "applications"}, (m.held.point() / "bin").string()},
                         m.held.point() / "bin",
                         {agame},
                         {agame, bgame}};
             scene.held_read = {agame};
             return scene;
         }},
        {"an entry folder on the hung mount",
         [&](const Mounts& m) {
             const fs::path local = m.t.root() / "local";
             program(local / "games/localgame");
             testing::write_file(local / "applications/localgame.desktop",
                                 "[Desktop Entry]\nType=Application\nName=localgame\nCategories=Game;\nExec=" +
                                     (local / "games/localgame").string() + "\n");
             program(m.held.source() / "games/fargame");
             entry(m.held, "fargame", m.held.point() / "games/fargame");
             const InstalledGameApp localgame{"localgame", (local / "games/localgame").string(), false, "localgame"},
                 fargame{"fargame", (m.held.point() / "games/fargame").string(), false, "fargame"};
             return Scene{{{}, {m.held.point() / "applications", local / "applications"}, ""},
                          m.held.point(),
                          {localgame},
                          {fargame, localgame}};
         }},
        {"a script's test of a folder on the hung mount",
         [&](const Mounts& m) {
             // A launcher that picks its engine's folder by what is there.
             const fs::path novel = m.home.point() / "games/Novel";
             program(m.home.source() / "games/Novel/lib/novel");
             testing::write_file(m.home.source() / "games/Novel/novel.sh",
                                 "#!/bin/sh\nLIB=" + (novel / "lib").string() + "\nif [ -d \"" +
                                     (m.held.point() / "engine").string() + "\" ]; then\n  LIB=" +
                                     (m.held.point() / "engine").string() + "\nfi\nexec \"$LIB/novel\"\n");
             fs::permissions(m.home.source() / "games/Novel/novel.sh", fs::perms::owner_all);
             entry(m.home, "novel", novel / "novel.sh");
             program(m.home.source() / "games/localgame");
             entry(m.home, "localgame", m.home.point() / "games/localgame");
             const InstalledGameApp localgame{"localgame", (m.home.point() / "games/localgame").string(), false,
                                              "localgame"},
                 script{"novel.sh", (novel / "novel.sh").string(), true, "novel"};
             // While the mount is left alone the folder it tests cannot be told: the
             // launcher stands for its own folder.
             return Scene{{{}, {m.home.point() / "applications"}, ""},
                          m.held.point(),
                          {{"", novel.string(), false, "novel", true}, localgame, script},
                          {localgame, {"novel", (novel / "lib/novel").string(), false, "novel"}, script}};
         }},
        {"a program linked onto the hung mount",
         [&](const Mounts& m) {
             program(m.held.source() / "games/fargame");
             fs::create_directories(m.home.source() / "games");
             fs::create_symlink(m.held.point() / "games/fargame", m.home.source() / "games/linked");
             entry(m.home, "linked", m.home.point() / "games/linked");
             program(m.home.source() / "games/localgame");
             entry(m.home, "localgame", m.home.point() / "games/localgame");
             const InstalledGameApp localgame{"localgame", (m.home.point() / "games/localgame").string(), false,
                                              "localgame"};
             return Scene{{{}, {m.home.point() / "applications"}, ""},
                          m.home.point() / "games/linked",
                          {localgame},
                          {{"fargame", (m.held.point() / "games/fargame").string(), false, "linked"}, localgame}};
         }},
    };
    installed_apps_testing::set_first_scan_wait(std::chrono::milliseconds(100));
    struct RestoreWait {
        ~RestoreWait() { installed_apps_testing::set_first_scan_wait(std::chrono::milliseconds(-1)); }
    } restore_wait;
    // Waits (a minute at most) for `done`.
    auto wait_for = [](const auto& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        installed_apps_testing::clear_cache();
        TempTree t;
        HeldMount held(t, "held"), home(t, "home");
        if (!held.mounted() || !home.mounted()) GTEST_SKIP() << "no FUSE mount can be made here (bindfs, /dev/fuse)";
        const Scene scene = c.scene(Mounts{t, held, home});
        const auto clock = std::make_shared<platform::ManualClock>();
        auto listed = [&] {
            auto apps = installed_apps_cached(scene.sources, clock);
            std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
                return std::tie(a.executable, a.path) < std::tie(b.executable, b.path);
            });
            return apps;
        };

        held.hold();
        EXPECT_EQ(listed(), Apps{});
        std::optional<fs::path> at;
        EXPECT_TRUE(wait_for([&] {
            at = installed_apps_testing::scan_position();
            return at && at->native().starts_with(scene.held_at.native());
        })) << "the scan is held at " << (at ? at->string() : "its start") << ", not at " << scene.held_at;
        clock->advance(std::chrono::seconds(19));
        EXPECT_EQ(listed(), Apps{});
        EXPECT_EQ(installed_apps_testing::held_scans(), 0u);
        if (!scene.held_read.empty()) installed_apps_testing::hold_scans(true);
        clock->advance(std::chrono::seconds(1));
        if (!scene.held_read.empty()) {
            EXPECT_EQ(listed(), scene.held_read) << json::dump(installed_apps_json(listed()));
            installed_apps_testing::hold_scans(false);
        }
        // Given up on; the next scan reads the rest.
        EXPECT_TRUE(wait_for([&] { return listed() == scene.given_up; })) << json::dump(installed_apps_json(listed()));
        // (The list may be the held scan's before the next one ends.)
        installed_apps_testing::wait_idle();
        EXPECT_EQ(listed(), scene.given_up) << json::dump(installed_apps_json(listed()));
        EXPECT_EQ(installed_apps_testing::held_scans(), 1u);

        // The mount answers again: the scan held there comes back, and the next scan reads it.
        held.answer();
        EXPECT_TRUE(wait_for([] { return installed_apps_testing::held_scans() == 0; }));
        clock->advance(std::chrono::seconds(60));
        EXPECT_TRUE(wait_for([&] { return listed() == scene.answered; })) << json::dump(installed_apps_json(listed()));
        installed_apps_testing::clear_cache();
    }
}

// The index's records give the names; entries of any other form add nothing.
TEST(InstalledApps, TheIndexsNamesAreReadFromItsRecords) {
    EXPECT_EQ(installed_exe_set(json::Json::parse(R"([{"executable": "celeste", "path": "/opt/celeste/celeste"},
        "hollow knight", ["dota2", "/x/dota2"], 3, {"x": 1}, {"executable": 5}])")),
              (InstalledExeSet{"celeste"}));
    EXPECT_TRUE(installed_exe_set(json::Json::object()).empty());
    // A script goes by its path (lower-cased as names are), never by its file name.
    const std::vector<InstalledGameApp> apps{{"main.py", "/home/me/Games/MyGame/main.py", true, "My Game"},
                                             {"pingus", "/usr/games/pingus", false, "Pingus"}};
    const auto index = installed_apps_json(apps);
    EXPECT_EQ(index, json::Json::parse(R"([
        {"display_name": "My Game", "executable": "main.py", "path": "/home/me/Games/MyGame/main.py", "script": true},
        {"display_name": "Pingus", "executable": "pingus", "path": "/usr/games/pingus"}])"));
    EXPECT_EQ(installed_exe_set(index), (InstalledExeSet{"/home/me/games/mygame/main.py", "pingus"}));
    EXPECT_EQ(installed_exe_set(json::Json::parse(R"([{"executable": "main.py", "script": true}])")),
              (InstalledExeSet{}));

    // A game's own folder holds every program inside it (its folder's name is no program's).
    const std::vector<InstalledGameApp> folder{{"", "/home/me/Games/Novel", false, "A Novel", true}};
    const auto folder_index = installed_apps_json(folder);
    EXPECT_EQ(folder_index, json::Json::parse(R"([
        {"display_name": "A Novel", "executable": "", "folder": true, "path": "/home/me/Games/Novel"}])"));
    const auto held = installed_exe_set(folder_index);
    EXPECT_EQ(held, (InstalledExeSet{"/home/me/games/novel/"}));
    EXPECT_TRUE(installed_set_holds(held, "novel", fs::path("/home/me/Games/Novel/lib/py3-linux-x86_64/Novel")));
    EXPECT_TRUE(installed_set_holds(held, "novel.sh", fs::path("/home/me/Games/Novel/Novel.sh")));
    EXPECT_FALSE(installed_set_holds(held, "novel", fs::path("/home/me/Games/Novel2/Novel")));
    EXPECT_FALSE(installed_set_holds(held, "novel", fs::path("/home/me/Games/Novel")));
    EXPECT_FALSE(installed_set_holds(held, "novel", std::nullopt));
    EXPECT_EQ(installed_exe_set(json::Json::parse(R"([{"folder": true, "path": "relative/x"}, {"folder": true}])")),
              (InstalledExeSet{}));
}

// On Linux the installed games are the programs of the desktop entries in the "Game"
// category (here in the user's own entry folder, XDG_DATA_HOME).
TEST(InstalledApps, DesktopEntriesInTheGameCategory) {
    installed_apps_testing::clear_cache();
    TempTree t;
    const fs::path game = t.file("games/MyGame"), editor = t.file("games/editor");
    for (const auto& p : {game, editor}) {
        testing::write_file(p, std::string("\x7f" "ELF"));
        fs::permissions(p, fs::perms::owner_all);
    }
    testing::write_file(t.root() / "data/applications/mygame.desktop",
               "[Desktop Entry]\nType=Application\nName=My Game\nCategories=Game;ActionGame;\nExec=" + game.string() +
                   " %U\n");
    testing::write_file(t.root() / "data/applications/editor.desktop",
               "[Desktop Entry]\nType=Application\nCategories=Development;\nExec=" + editor.string() + "\n");
    const char* old = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (t.root() / "data").c_str(), 1);
    const auto apps = installed_apps_cached();
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    installed_apps_testing::clear_cache();

    const InstalledGameApp mine{"mygame", game.string(), false, "My Game"};
    EXPECT_NE(std::find(apps.begin(), apps.end(), mine), apps.end()) << json::dump(installed_apps_json(apps));
    for (const auto& app : apps) EXPECT_NE(app.path, editor.string());
    const auto installed = installed_exe_set(installed_apps_json(apps));
    EXPECT_EQ(classify_process("mygame", game, {}, installed, {}), DetectionEvidence::RegistrySeed);
}

}  // namespace
}  // namespace vantle::detection
