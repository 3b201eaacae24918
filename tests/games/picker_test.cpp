// The game picker's lists over a simulated machine and a process table the test
// writes, the name shapes of clip files and the summary of clips without a game.
#include "games/picker.h"

#include <gtest/gtest.h>

#include "detection/bundles.h"
#include "detection/fixtures.h"
#include "detection/installed_apps.h"
#include "detection/pinned.h"
#include "mp4/mp4_fixtures.h"

namespace vantle::games {
namespace {

namespace fs = std::filesystem;
using testing::DetectMachine;
using testing::TempTree;

// The window sits at the origin, so width and height alone decide whether it is big enough to
// count.
std::uint32_t titled_window(DetectMachine& m, std::uint32_t pid, const std::string& title, double w, double h) {
    platform::sim::WindowSpec s;
    s.owner_pid = pid;
    s.title = title;
    s.bounds = platform::Rect{0, 0, w, h};
    return m.world->add_window(s);
}

TEST(Picker, RunningAppsMergedFilteredAndSorted) {
    // Bundle names are cached across tests, so the cache is emptied before the Info.plist written
    // below is read.
    detection::bundles_testing::clear_cache();
    TempTree t;
    testing::write_info_plist(t.root() / "Play.app", {{"CFBundleName", "Play Time"}});
    DetectMachine m;
    // Marks pid 16 as the recorder itself. It is left out of the list even though it has a path
    // and a window.
    m.sys->self = 16;
    m.procs->add(10, 1, "fakegame", fs::path("/home/me/games/fakegame"));
    m.procs->add(11, 1, "FakeGame", fs::path("/home/me/games/FakeGame"));
    m.procs->add(12, 1, "tall", fs::path("/opt/tall/tall"));
    m.procs->add(13, 1, "blank", fs::path("/opt/blank/blank"));
    // This one and cupsd, explorer.exe and noexe are expected to be missing: a helper inside a
    // bundle's Frameworks, a system daemon, the desktop shell and a process whose path is unknown.
    m.procs->add(14, 1, "helper", fs::path("/Apps/X.app/Contents/Frameworks/helper"));
    m.procs->add(15, 1, "cupsd", fs::path("/usr/sbin/cupsd"));
    m.procs->add(16, 1, "vantled-copy", fs::path("/home/me/bin/vantled-copy"));
    m.procs->add(17, 1, "explorer.exe", fs::path("/c/explorer.exe"));
    m.procs->add(18, 1, "noexe");
    m.procs->add(19, 1, "Play", t.root() / "Play.app/Contents/MacOS/Play");
    // The window belongs to the second of the two merged processes and still counts for their row.
    // Its title loses the zero-width space and the outer blanks and becomes "FakeGame".
    titled_window(m, 11, "  Fake\u200BGame  ", 800, 600);
    titled_window(m, 12, "Tall", 800, 63);
    // A title made of nothing but a zero-width space counts as blank, so the row takes its title
    // from the next window, "Second".
    titled_window(m, 13, "\u200B", 800, 600);
    titled_window(m, 13, "Second", 800, 600);
    titled_window(m, 16, "Daemon", 800, 600);

    const auto apps = list_running_apps(*m.platform);
    const std::string play_path = (t.root() / "Play.app/Contents/MacOS/Play").string();
    // Rows with a window come first, then each group goes by name. The executable is given in
    // lower case while the path keeps its spelling.
    const std::vector<RunningApp> want{
        {"blank", "/opt/blank/blank", std::nullopt, "Second", true},
        // Two processes of one executable (paths differing in case) give one row; the
        // first one's name and path stay.
        {"fakegame", "/home/me/games/fakegame", std::nullopt, "FakeGame", true},
        {"play", play_path, "Play Time", "", false},
        // Windows under 64 points do not count.
        {"tall", "/opt/tall/tall", std::nullopt, "", false},
    };
    EXPECT_EQ(apps, want);
    EXPECT_EQ(running_apps_json({want[2]})[0],
              json::Json({{"display_name", "Play Time"}, {"executable", "play"}, {"exe_path", play_path},
                          {"has_window", false}, {"window_title", ""}}));
}

// Packaged games and programs the user installed are offered; the system's own
// programs and helpers are not.
TEST(Picker, PackagedGamesAreListedSystemProgramsAreNot) {
    DetectMachine m;
    m.procs->add(30, 1, "supertuxkart", fs::path("/usr/games/supertuxkart"));
    m.procs->add(31, 1, "openttd", fs::path("/usr/local/games/openttd"));
    m.procs->add(32, 1, "0ad", fs::path("/usr/bin/0ad"));
    m.procs->add(33, 1, "Xorg", fs::path("/usr/lib/xorg/Xorg"));
    m.procs->add(34, 1, "gvfsd", fs::path("/usr/libexec/gvfsd"));
    m.procs->add(35, 1, "systemd", fs::path("/lib/systemd/systemd"));
    titled_window(m, 30, "SuperTuxKart", 1280, 720);
    // supertuxkart leads because it has a window; 0ad and openttd follow by name. Being in
    // /usr/bin does not rule out 0ad, while the programs under /usr/lib, /usr/libexec and /lib are
    // left out.
    std::vector<std::string> listed;
    for (const auto& app : list_running_apps(*m.platform)) listed.push_back(app.executable);
    EXPECT_EQ(listed, (std::vector<std::string>{"supertuxkart", "0ad", "openttd"}));
}

TEST(Picker, DetectedGamesOneRowPerNameThePinnedOneWins) {
    testing::NormalMode normal;
    detection::installed_apps_testing::clear_cache();
    DetectMachine m;
    // Two processes of one game share a row. Pid 20 stands for it until pid 21 is pinned below.
    m.procs->add(20, 1, "hades", fs::path("/l/steamapps/common/Hades/hades"));
    m.procs->add(21, 1, "hades", fs::path("/l/steamapps/common/Hades/hades"));
    m.procs->add(22, 1, "game.exe", fs::path("/home/me/g/game.exe"));
    m.procs->add(23, 1, "sleep", fs::path("/usr/bin/sleep"));
    m.procs->add(24, 1, "celeste", fs::path("/home/me/c/celeste"));
    // Matches by executable name and supplies the display name. `sleep` has no entry here and
    // appears in no result.
    const CustomGameList custom{{"My Game", {"game.exe"}}, {"Celeste", {"celeste"}}};

    using Rows = std::vector<DetectedGameRow>;
    // Exclusions compare byte for byte with the comparable name.
    EXPECT_EQ(collect_detected_games(*m.platform, custom, {"Game.exe", "celeste"}),
              (Rows{{"Hades", "hades", 20, false}, {"My Game", "game.exe", 22, false}}));
    // The pin moves the Hades row from pid 20 to 21 and marks it active. With nothing excluded,
    // Celeste is listed too; in the call above "celeste" matched its exclusion while "Game.exe"
    // did not match "game.exe".
    detection::pinned_game_pid.store(21);
    EXPECT_EQ(collect_detected_games(*m.platform, custom, {}),
              (Rows{{"Celeste", "celeste", 24, false}, {"Hades", "hades", 21, true}, {"My Game", "game.exe", 22, false}}));
    // The pin is shared by the whole process, so it is put back to 0 for the tests that follow.
    detection::pinned_game_pid.store(0);
    EXPECT_EQ(detected_games_json({{"Hades", "hades", 21, true}}),
              json::Json::parse(R"([{"active":true,"executable":"hades","name":"Hades","pid":21}])"));
}

TEST(Picker, NameShapes) {
    // Each digit becomes 9, also the Arabic ones, and a word becomes "a" unless it is one of the
    // kept ones such as "clip" or "replay". The no-break space and the emoji become "?". In the
    // long case, 40 + 1 + 40 = 81 characters are cut to 60 plus "...", with the hyphen still at
    // index 40; 31 digits pass uncut.
    const std::pair<std::string, std::string> cases[] = {
        {"Valorant 2024-05-01 12-30-00", "a 9999-99-99 99-99-99"},
        {"Replay_2023.11.02", "replay_9999.99.99"},
        {"Clip 1", "clip 9"},
        {"MedalTVValorant20240501", "medaltv99999999"},
        {"medaltv 7", "medaltv 9"},
        {"Été ١٢\u00A0x😀y", "a 99?a?a"},
        {std::string(40, '1') + "-" + std::string(40, '2'), std::string(60, '9').replace(40, 1, "-") + "..."},
        {std::string(31, '9'), std::string(31, '9')},
    };
    for (const auto& [stem, want] : cases) EXPECT_EQ(name_shape(stem), want) << stem;
}

TEST(Picker, SummaryOfClipsWithoutAGame) {
    TempTree t;
    const fs::path folder = t.root() / "clips";
    // The folder does not exist yet, and that gives an empty summary, not an error.
    EXPECT_EQ(handle_no_game_summary(folder, ClipDateFormat::Ymd), "");
    // The clip has no tag, but its file name has a game in front of the date, so it counts as
    // having one and there is nothing to sum up.
    testing::write_ffmpeg_clip(folder / "Halo 2026.01.01 - 12.00.00.mp4", testing::FfmpegClip{});
    EXPECT_EQ(handle_no_game_summary(folder, ClipDateFormat::Ymd), "");

    testing::write_ffmpeg_clip(folder / "Clip 1.mp4", testing::FfmpegClip{});
    EXPECT_EQ(handle_no_game_summary(folder, ClipDateFormat::Ymd),
              "library: 2 clips, 1 without a game (1 in the clip folder, 0 in a subfolder); 0 of the first 1 carry "
              "the Vantle mark\nname shapes: 1x clip 9");

    // The save's tag with an empty game still marks the file; a trailing separator on
    // the folder changes nothing.
    testing::FfmpegClip marked;
    marked.description = "vantle_game:";
    testing::write_ffmpeg_clip(folder / "recordings" / "Clip 2.mp4", marked);
    testing::write_ffmpeg_clip(folder / "recordings" / "Replay_2023.11.02.mp4", testing::FfmpegClip{});
    // Four clips now: Halo has a game, Clip 1 lies in the folder, Clip 2 and the replay in the
    // subfolder. Clip 1 and Clip 2 share the shape "clip 9", which gives 2x, and the larger count
    // comes first. Appending an empty path adds the trailing separator.
    EXPECT_EQ(handle_no_game_summary(folder / "", ClipDateFormat::Ymd),
              "library: 4 clips, 3 without a game (1 in the clip folder, 2 in a subfolder); 1 of the first 3 carry "
              "the Vantle mark\nname shapes: 2x clip 9 | 1x replay_9999.99.99");
}

}  // namespace
}  // namespace vantle::games
