// Desktop entry files: their keys, the words of Exec, and which programs the entries
// in the "Game" category start, over small entry folders made for each test.
#include "platform/desktop_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <tuple>

#include "desktop/renpy_launcher.h"
#include "e2e/harness.h"
#include "platform/linux/swapped_pipe.h"

namespace vantle::platform {

// Failures name the programs, not their bytes.
void PrintTo(const GameProgram& p, std::ostream* os) {
    *os << p.name << " at " << p.path << (p.script ? " (a script)" : "") << (p.folder ? " (a folder)" : "")
        << (p.runs.empty() ? "" : " running " + p.runs) << " of '" << p.display_name << "'";
}

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(DesktopEntries, ExecWords) {
    const std::pair<std::string, std::optional<Words>> cases[] = {
        {"supertux2 %U", Words{"supertux2"}},
        {"\"/opt/My Game/run\" --fullscreen %f", Words{"/opt/My Game/run", "--fullscreen"}},
        {R"(game "say \"hi\" \$x \\ \`")", Words{"game", R"(say "hi" $x \ `)"}},
        {"game --rate=100%% --file=%f", Words{"game", "--rate=100%", "--file="}},
        {"game %f%u", Words{"game"}},  // nothing but field codes: the word goes
        {"game \"\"", Words{"game", ""}},  // an empty quoted word stays
        {"  spaced \t  words  ", Words{"spaced", "words"}},
        {"game \"open", std::nullopt},
        {"", Words{}},
    };
    for (const auto& [exec, want] : cases) EXPECT_EQ(exec_words(exec), want) << exec;
}

TEST(DesktopEntries, TheDesktopEntryGroupsKeys) {
    const auto e = parse_desktop_entry(
        "# a comment\r\n"
        "[Desktop Entry]\r\n"
        "Name[fr]=Jeu\n"
        "Name=Angry Drunken\\sDwarves\n"
        "Name=Second\n"
        "Path=/usr/share/games/angrydd\n"
        "Type = Application\n"
        "Categories=Game;Arcade\\;Retro;;\n"
        "Exec=/opt/My\\sGame/run \\\\x\n"
        "Exec=/second/exec/is/ignored\n"
        "Hidden=false\n"
        "\n"
        "[Desktop Action Editor]\n"
        "Exec=/opt/editor\n"
        "Hidden=true\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "Application");
    EXPECT_EQ(e->categories, (Words{"Game", "Arcade;Retro"}));
    EXPECT_EQ(e->exec, "/opt/My Game/run \\x");
    EXPECT_FALSE(e->hidden);
    EXPECT_EQ(e->name, "Angry Drunken Dwarves");
    EXPECT_EQ(e->path, "/usr/share/games/angrydd");
    EXPECT_TRUE(parse_desktop_entry("[Desktop Entry]\nHidden=true\n")->hidden);
    EXPECT_EQ(parse_desktop_entry("Type=Application\nExec=game\n"), std::nullopt);
    EXPECT_EQ(parse_desktop_entry("[Other Group]\nExec=game\n"), std::nullopt);
}

// A folder under /tmp for one test, with executables and entry files in it.
class EntryTree {
public:
    EntryTree() {
        char tmpl[] = "/tmp/vdesktop-entries-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    ~EntryTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // A program file that is not a script (it starts like a compiled one).
    fs::path program(const fs::path& rel, const std::string& head = "\x7f" "ELF") const {
        testing::write_file(root_ / rel, head);
        fs::permissions(root_ / rel, fs::perms::owner_all);
        return root_ / rel;
    }
    void entry(const fs::path& rel, const std::string& exec, const std::string& categories = "Game;",
               const std::string& extra = "") const {
        testing::write_file(root_ / rel, "[Desktop Entry]\nType=Application\nName=X\nCategories=" + categories +
                                             "\nExec=" + exec + "\n" + extra);
    }

private:
    fs::path root_;
};

TEST(DesktopEntries, GameProgramsOfTheEntryFolders) {
    EntryTree t;
    const fs::path user = t.root() / "home/applications", flat = t.root() / "flatpak/applications",
                   sys = t.root() / "usr/share/applications";
    const std::string bin = (t.root() / "bin").string();
    t.program("bin/supertux2");
    t.program("bin/mygame2");
    t.program("bin/bash");
    t.program("bin/steam");
    t.program("bin/other");
    const fs::path spaced = t.program("opt/My Game/mygame");
    const fs::path real = t.program("opt/real/RealGame");
    fs::create_directories(t.root() / "bin");
    fs::create_symlink(real, t.root() / "bin/linkgame");
    const fs::path script = t.program("bin/start.sh", "#!/bin/sh\nexec ./game\n");
    t.program("bin/python3");
    const fs::path interpreted = t.program("games/solar.py", "import pygame\n");
    const fs::path packaged = t.program("usr/games/packaged");

    t.entry("home/applications/supertux.desktop", "supertux2 %U", "Game;ArcadeGame;");
    t.entry("home/applications/sub/nested.desktop", "\"" + spaced.string() + "\" --windowed %f");
    t.entry("home/applications/env.desktop", "env FOO=1 -u BAR mygame2");
    t.entry("home/applications/linked.desktop", "linkgame");
    t.entry("home/applications/tool.desktop", "other", "Utility;");
    t.entry("home/applications/games-word.desktop", "other", "Games;GameTools;");
    t.entry("home/applications/script.desktop", script.string());
    t.entry("home/applications/shell.desktop", "bash -c \"cd /opt/x && ./run\"");
    t.entry("home/applications/interpreted.desktop", "python3 -u -X dev " + interpreted.string() + " %U");
    t.entry("home/applications/steam-game.desktop", "steam steam://rungameid/570");
    t.entry("home/applications/missing.desktop", "notinstalled");
    t.entry("home/applications/relative.desktop", "bin/other");
    testing::write_file(user / "link.desktop", "[Desktop Entry]\nType=Link\nCategories=Game;\nExec=other\n");
    t.entry("home/applications/shadowed.desktop", "other", "Game;", "Hidden=true\n");
    testing::write_file(user / "notes.txt", "[Desktop Entry]\nType=Application\nCategories=Game;\nExec=other\n");
    // A pipe named like an entry is passed over, never waited on for a writer.
    ASSERT_EQ(::mkfifo((user / "pipe.desktop").c_str(), 0600), 0);
    // A folder link back up is not followed.
    fs::create_directory_symlink(user, user / "loop");

    t.entry("flatpak/applications/org.example.Game.desktop",
            "/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=examplegame org.example.Game @@u %U @@");
    t.entry("flatpak/applications/org.example.NoCommand.desktop", "/usr/bin/flatpak run org.example.NoCommand");

    // The system's entries of the same ids are shadowed by the user's.
    t.entry("usr/share/applications/supertux.desktop", "other");
    t.entry("usr/share/applications/shadowed.desktop", "other");
    t.entry("usr/share/applications/packaged.desktop", packaged.string());

    // Scripts go by their paths (their file names are anyone's); each program carries
    // its entry's Name.
    const std::vector<GameProgram> want{
        {"mygame2", t.root() / "bin/mygame2", false, "X"},
        {"solar.py", interpreted, true, "X"},
        {"RealGame", real, false, "X"},
        {"start.sh", script, true, "X"},
        {"mygame", spaced, false, "X"},
        {"supertux2", t.root() / "bin/supertux2", false, "X"},
        {"examplegame", "/app/bin/examplegame", false, "X"},
        {"packaged", packaged, false, "X"},
    };
    EXPECT_EQ(game_programs({user, t.root() / "missing", flat, sys}, bin), want);
}

// An interpreter that runs no script file of the game's (a Java game's jar or main class,
// a Python game's module) stands for what it runs, as its process tells it: a jar by its
// path from the entry's Path (or the folder a wrapper went to), links resolved. One that
// runs code given on it, an argument file, or a jar that is not there, adds nothing.
TEST(DesktopEntries, AnInterpreterStandsForTheJarClassOrModuleItRuns) {
    EntryTree t;
    const fs::path java = t.program("jvm/bin/java"), python = t.program("bin/python3.11");
    fs::create_symlink(java, t.root() / "bin/java");
    fs::create_symlink(python, t.root() / "bin/python3");
    const fs::path jar = t.program("opt/jgame/game.jar", "PK");
    fs::create_symlink(jar, t.root() / "opt/jgame/linked.jar");
    const fs::path wrapper =
        t.program("opt/jgame/run.sh", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nexec java -Xmx1g -jar game.jar \"$@\"\n");
    const std::string folder = (t.root() / "opt/jgame").string();
    auto program = [](const fs::path& interpreter, const std::string& runs) {
        return GameProgram{interpreter.filename().string(), interpreter, false, "X", false, runs};
    };
    struct Case {
        std::string exec;
        std::string extra;  // more keys of the entry
        std::vector<GameProgram> want;
    };
    const std::string jar_runs = "-jar " + jar.string();
    const Case cases[] = {
        {"java -jar game.jar", "Path=" + folder + "\n", {program(java, jar_runs)}},
        {"java -jar linked.jar %U", "Path=" + folder + "\n", {program(java, jar_runs)}},
        {"javaw -jar game.jar", "Path=" + folder + "\n", {}},  // no such program here
        {"java -cp \"lib/*\" -Dgame.dir=. com.example.Main", "", {program(java, "com.example.Main")}},
        {"java --module-path mods -m game/com.example.Main", "", {program(java, "--module game/com.example.Main")}},
        {"python3 -m mygame", "", {program(python, "-m mygame")}},
        {"env SDL_VIDEODRIVER=x11 python3 -u -X dev -m mygame.main --windowed %f", "", {program(python, "-m mygame.main")}},
        {wrapper.string(), "", {{"run.sh", wrapper, true, "X"}, program(java, jar_runs)}},
        {"java -jar missing.jar", "Path=" + folder + "\n", {}},
        {"java -jar game.jar", "", {}},  // no folder it runs in
        {"java @game.args", "Path=" + folder + "\n", {}},
        {"python3 -c \"import mygame\"", "", {}},
        {"java", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        fs::remove_all(t.root() / "applications");
        t.entry("applications/game.desktop", c.exec, "Game;", c.extra);
        EXPECT_EQ(game_programs({t.root() / "applications"}, (t.root() / "bin").string()), c.want);
    }
}


// A shell script's last command says what the script stands for, when it can be read
// without running anything: the program it runs (or execs), or the script it runs an
// interpreter on, by a full path, a path from the folder it went to (`cd`), or one made
// of its own folder (`$(dirname "$0")`, `$(basename …)`) and variables set before,
// following its tests of paths and strings, a `case` on the machine's name and loops
// over words it knows. A wrapper stands for that program too, a script among them by its
// path. One that cannot be followed so (an expansion with a default, a relative path
// with no known folder, a pipeline, a library it sources) stands for its own folder; one
// that runs a launcher adds nothing.
TEST(DesktopEntries, AWrapperStandsForWhatItsLastCommandRuns) {
    EntryTree t;
    const std::string root = t.root().string();
    const std::string bin = (t.root() / "bin").string();
    t.program("bin/python3");
    t.program("bin/steam");
    const fs::path patho = t.program("share/pathological/pathological.py", "#!/usr/bin/python3\n");
    const fs::path boat = t.program("share/funnyboat/main.py", "#!/usr/bin/python3\n");
    const fs::path pingus = t.program("lib/pingus/pingus");
    const fs::path godot = t.program("godot/Game.x86_64");
    const fs::path inner = t.program("lib/inner/run.sh", "#!/bin/bash\nexec " + pingus.string() + " \"$@\"\n");
    // The engine's program a Ren'Py launcher at godot/start.sh runs, in the folder for
    // this machine, beside folders for others.
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const std::string machine = names.machine;
    const fs::path renpy = t.program("godot/lib/py3-linux-" + machine + "/start");
    t.program("godot/lib/py3-mac-universal/start");
    t.program("godot/lib/linux-i686/start");
    const fs::path lib64 = t.program("godot/lib64/game");
    const fs::path start = t.program("godot/start");

    const GameProgram patho_p{"pathological.py", patho, true, "X"}, boat_p{"main.py", boat, true, "X"},
        pingus_p{"pingus", pingus, false, "X"}, godot_p{"Game.x86_64", godot, false, "X"},
        inner_p{"run.sh", inner, true, "X"}, renpy_p{"start", renpy, false, "X"}, lib64_p{"game", lib64, false, "X"},
        start_p{"start", start, false, "X"},
        own_folder{"", t.root() / "godot", false, "X", true};
    struct Case {
        std::string wrapper;  // at godot/start.sh
        std::vector<GameProgram> stands_for;
    };
    const Case cases[] = {
        // Debian's pathological and funnyboat, pingus, a Godot export's start script.
        {"#!/bin/bash\n# start the game\ncd " + root + "/share/pathological\nexec ./pathological.py \"$@\"\n", {patho_p}},
        {"#!/bin/sh\nexec python3 " + root + "/share/funnyboat/main.py \"$@\"\n", {boat_p}},
        {"#!/bin/sh -e\ncd '" + root + "/share/funnyboat' || exit 1\nexec python3 -u main.py $*\n", {boat_p}},
        {"#!/bin/sh\nexec \"" + pingus.string() + "\" --datadir /usr/share/games/pingus/data \"$@\"\n", {pingus_p}},
        {"#!/bin/sh\necho -ne '\\033c\\033]0;Game\\a'\nbase_path=\"$(dirname \"$(realpath \"$0\")\")\"\n"
         "\"$base_path/Game.x86_64\" \"$@\"\n",
         {godot_p}},
        {"#!/bin/sh\ncd \"$(dirname \"$0\")\"\n./Game.x86_64 \"$@\" 2>&1\nstatus=$?\nexit $status\n", {godot_p}},
        {"#!/bin/sh\ncd \"${0%/*}\" && exec ./Game.x86_64\n", {godot_p}},
        {"#!/bin/bash\nHERE=\"$(cd \"$(dirname \"${BASH_SOURCE[0]}\")\" && pwd)\"\ncase \"$1\" in\n  --help) echo usage; exit 0;;\n"
         "esac\nif [ -z \"$DISPLAY\" ]; then\n  export DISPLAY=:0\nfi\nexec \"$HERE/Game.x86_64\" \"$@\" >/dev/null 2>&1\n",
         {godot_p}},
        {"#!/bin/dash\nGAMEDIR=" + root + "/share/funnyboat\nexport GAMEDIR\ncd \"$GAMEDIR\"\nexec python3 ./main.py\n",
         {boat_p}},
        {"#!/bin/sh\nexec env SDL_VIDEODRIVER=x11 " + pingus.string() + " \\\n  --fullscreen \"$@\"\n", {pingus_p}},
        {"#!/bin/sh\nexec " + inner.string() + "\n", {inner_p, pingus_p}},  // a wrapper of a wrapper
        // A file read into a variable (`$(<file)`, a command of redirections alone) cannot
        // be told; what comes after it can.
        {"#!/bin/sh\ncd \"$(dirname \"$0\")\"\nVERSION=$(<version.txt)\nexec ./Game.x86_64 --version \"$VERSION\"\n",
         {godot_p}},
        {"#!/bin/bash\nVERSION=$(< \"$(dirname \"$0\")/version.txt\")\nexec \"$(dirname \"$0\")/Game.x86_64\"\n", {godot_p}},
        {"#!/bin/sh\nX=$(2>/dev/null)\ncd \"${0%/*}\" && exec ./Game.x86_64 $X\n", {godot_p}},
        // Ren'Py's launcher, and the shapes it is made of: a name cut from the script's
        // (`basename`, `${0%.sh}`), a variable unset, or set only on some paths, before the
        // program's path, the engine's folder picked by a case on the machine's names, a
        // loop that stops at the first folder there is.
        {std::string(vantle::testing::kRenPyLauncher), {renpy_p}},
        {"#!/bin/sh\nD=$(dirname \"$0\")\nexec \"$D/lib/py3-linux-" + machine + "/$(basename \"$0\" .sh)\" -EO x.py\n",
         {renpy_p}},
        {"#!/bin/sh\nexec \"${0%.sh}\"\n", {start_p}},
        {"#!/bin/sh\nexec $DEBUGGER " + pingus.string() + " $EXTRA \"$@\"\n", {pingus_p}},
        {"#!/bin/sh\nif [ \"$1\" = --debug ]; then\n  GDB=\"gdb --args\"\nfi\nexec $GDB " + pingus.string() + "\n", {pingus_p}},
        {"#!/bin/sh\ncase \"$(uname -m)\" in\n  x86_64|aarch64|arm*|i?86|*) DIR=lib/py3-linux-$(uname -m);;\nesac\n"
         "case \"$(uname -s)\" in\n  Darwin) exec ./mac;;\n  Linux) exec \"${0%/*}/$DIR/start\";;\nesac\n",
         {renpy_p}},
        {"#!/bin/sh\ncd \"$(dirname \"$0\")\"\nfor d in lib32 lib64 lib; do\n  [ -d \"$d\" ] && break\ndone\nexec \"./$d/game\"\n",
         {lib64_p}},
        {"#!/bin/sh\nif [ -x " + pingus.string() + " ]; then\n  exec " + pingus.string() + "\nfi\n", {pingus_p}},
        {"#!/bin/sh\nrun() {\n  cd \"$(dirname \"$0\")\" || return\n  exec ./Game.x86_64 \"$@\"\n}\nrun \"$@\"\n", {godot_p}},
        {"#!/bin/sh\nif command -v gamemoderun >/dev/null; then\n  exec gamemoderun " + pingus.string() +
             "\nfi\nexec " + pingus.string() + " --windowed\n",
         {pingus_p}},
        {"#!/bin/sh\n[ -f \"" + root + "/missing\" ] || { echo missing; exit 1; }\nexec " + pingus.string() + "\n",
         {own_folder}},  // it ends before its game
        // Nothing it can be followed to: its folder is its game's.
        {"#!/bin/sh\ncd \"$(dirname \"$0\")\"\n\"${GAME_BIN:-./Game.x86_64}\" \"$@\"\n", {own_folder}},
        {"#!/bin/sh\nexec ./Game.x86_64\n", {own_folder}},  // from the caller's folder, unknown here
        {"#!/bin/sh\n" + pingus.string() + " | tee /tmp/log\n", {own_folder}},
        {"#!/bin/sh\nexec " + root + "/share/missing.py\n", {own_folder}},
        {"#!/bin/bash\n# a store's launcher\nCURRENT_DIR=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\ncd \"${CURRENT_DIR}\"\n"
         "source support/store.shlib\nrun_game() {\n  cd \"${CURRENT_DIR}/game\"\n  ./Game.x86_64\n}\n"
         "default() { run_game; }\nstandard_options \"$@\"\n",
         {own_folder}},
        {"#!/bin/sh\nwhile true; do\n  ./Game.x86_64 && break\ndone\n", {own_folder}},
        // Followed to a launcher: its game is elsewhere.
        {"#!/bin/sh\nexec steam steam://rungameid/570\n", {}},
        {"#!/usr/bin/python3\nimport os\nos.execv('" + pingus.string() + "', ['pingus'])\n", {}},  // not a shell
    };
    // Substitutions within substitutions, thousands deep, are read only a few deep; the
    // run of a script's loops and functions is bounded.
    std::string deep = pingus.string();
    for (int i = 0; i < 7000; ++i) deep = "$(echo " + deep + ")";
    std::string calls = "#!/bin/sh\nf0() { exec " + pingus.string() + "; }\n";
    for (int i = 1; i < 40; ++i)
        calls += "f" + std::to_string(i) + "() { f" + std::to_string(i - 1) + "; f" + std::to_string(i - 1) + "; }\n";
    std::string loops = "#!/bin/sh\nX=a\n";
    for (int i = 0; i < 40; ++i) loops += "for i" + std::to_string(i) + " in 1 2; do X=\"$X$X\"\n";
    for (int i = 0; i < 40; ++i) loops += "done\n";
    std::string nested = "#!/bin/sh\nf() {\n";
    for (int i = 0; i < 60; ++i) nested += "if true; then\n";
    nested += "f\n";
    for (int i = 0; i < 60; ++i) nested += "fi\n";
    nested += "}\nf\nexec " + pingus.string() + "\n";
    const std::vector<Case> more{{"#!/bin/sh\nexec \"" + deep + "\"\n", {own_folder}},
                                 {nested, {own_folder}},
                                 {calls + "f39 \"$@\"\n", {own_folder}},
                                 {calls + "if [ \"$1\" ]; then f39; fi\nexec ./Game.x86_64\n", {own_folder}},
                                 {loops + "exec \"" + pingus.string() + "\" \"$X\"\n", {own_folder}}};
    for (const auto& c : more) {
        const fs::path wrapper = t.program("godot/start.sh", c.wrapper);
        t.entry("apps/start.desktop", wrapper.string());
        std::vector<GameProgram> want{{"start.sh", wrapper, true, "X"}};
        want.insert(want.end(), c.stands_for.begin(), c.stands_for.end());
        EXPECT_EQ(game_programs({t.root() / "apps"}, bin), want) << c.wrapper.substr(0, 200);
    }
    for (const auto& c : cases) {
        const fs::path wrapper = t.program("godot/start.sh", c.wrapper);
        t.entry("apps/start.desktop", wrapper.string());
        std::vector<GameProgram> want{{"start.sh", wrapper, true, "X"}};
        want.insert(want.end(), c.stands_for.begin(), c.stands_for.end());
        EXPECT_EQ(game_programs({t.root() / "apps"}, bin), want) << c.wrapper;
    }

    // An interpreter named with a relative script runs it from the entry's folder (Path).
    t.entry("apps/start.desktop", "python3 main.py %U", "Game;", "Path=" + root + "/share/funnyboat\n");
    EXPECT_EQ(game_programs({t.root() / "apps"}, bin), (std::vector<GameProgram>{boat_p}));
    t.entry("apps/start.desktop", "python3 main.py %U");
    EXPECT_EQ(game_programs({t.root() / "apps"}, bin), (std::vector<GameProgram>{}));

    // A folder that holds many programs or many games is no game's own: a folder of the
    // search path, one named so, the home folder.
    const std::string unread = "#!/bin/sh\nexec ./Game.x86_64\n";
    const char* shared[] = {"bin/run.sh", "usr/games/run.sh", "GOG Games/run.sh", "share/run.sh", "Downloads/run.sh"};
    for (const char* rel : shared) {
        const fs::path wrapper = t.program(rel, unread);
        t.entry("apps/start.desktop", "\"" + wrapper.string() + "\"");
        EXPECT_EQ(game_programs({t.root() / "apps"}, bin), (std::vector<GameProgram>{{"run.sh", wrapper, true, "X"}}))
            << rel;
    }
    const char* old_home = std::getenv("HOME");
    const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
    ::setenv("HOME", (t.root() / "player").c_str(), 1);
    const fs::path in_home = t.program("player/run.sh", unread);
    t.entry("apps/start.desktop", in_home.string());
    const auto home_programs = game_programs({t.root() / "apps"}, bin);
    const fs::path in_game = t.program("player/Games/My Game/run.sh", unread);
    t.entry("apps/start.desktop", "\"" + in_game.string() + "\"");
    const auto game_folder_programs = game_programs({t.root() / "apps"}, bin);
    if (saved_home)
        ::setenv("HOME", saved_home->c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_EQ(home_programs, (std::vector<GameProgram>{{"run.sh", in_home, true, "X"}}));
    EXPECT_EQ(game_folder_programs, (std::vector<GameProgram>{{"run.sh", in_game, true, "X"},
                                                              {"", in_game.parent_path(), false, "X", true}}));
}

// The entry folders are the XDG base directories' (their defaults where a variable is
// unset or empty, a relative folder never one), each once, the user's first, the system's
// Flatpak exports kept.
TEST(DesktopEntries, TheEntryFoldersAreTheDataDirectoriesApplications) {
    struct Env {
        const char* name;
        std::optional<std::string> saved;
    };
    Env env[] = {{"HOME", {}}, {"XDG_DATA_HOME", {}}, {"XDG_DATA_DIRS", {}}};
    for (auto& e : env)
        if (const char* v = std::getenv(e.name)) e.saved = v;
    using Folders = std::vector<fs::path>;
    struct Case {
        std::optional<std::string> data_home, data_dirs;
        Folders want;
    };
    const std::string flat = "/var/lib/flatpak/exports/share/applications";
    const std::string user = "/home/player/.local/share/applications",
                      user_flat = "/home/player/.local/share/flatpak/exports/share/applications";
    const Case cases[] = {
        {std::nullopt, std::nullopt, {user, user_flat, flat, "/usr/local/share/applications", "/usr/share/applications"}},
        {"", "", {user, user_flat, flat, "/usr/local/share/applications", "/usr/share/applications"}},
        {"/data", "/var/lib/snapd/desktop:/usr/share/", {"/data/applications", "/data/flatpak/exports/share/applications",
                                                         flat, "/var/lib/snapd/desktop/applications",
                                                         "/usr/share/applications"}},
        {"relative/data", "/opt/kde/share:relative:/usr/share:/opt/kde/share/:/var/lib/flatpak/exports/share/",
         {user, user_flat, "/opt/kde/share/applications", "/usr/share/applications", flat}},
        {std::nullopt, "::relative", {user, user_flat, flat, "/usr/local/share/applications", "/usr/share/applications"}},
    };
    for (const auto& c : cases) {
        ::setenv("HOME", "/home/player", 1);
        for (auto [name, value] : {std::pair{"XDG_DATA_HOME", c.data_home}, std::pair{"XDG_DATA_DIRS", c.data_dirs}}) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
        const auto folders = desktop_entry_folders();
        for (auto& e : env) {
            if (e.saved)
                ::setenv(e.name, e.saved->c_str(), 1);
            else
                ::unsetenv(e.name);
        }
        EXPECT_EQ(folders, c.want) << c.data_home.value_or("(unset)") << " " << c.data_dirs.value_or("(unset)");
    }
}

// Entry files and the scripts they name are anyone's files: a pipe among them is never
// opened to wait for a writer, not even one swapped in between a look at the path and
// its open (here a wrapper that many entries name, swapped back and forth with a pipe
// all through the scans).
TEST(DesktopEntries, PipesAmongEntriesAndScriptsNeverHoldAScan) {
    EntryTree t;
    const std::string bin = (t.root() / "bin").string();
    const fs::path game = t.program("games/Game.x86_64");
    fs::create_directories(t.root() / "bin");
    ASSERT_EQ(::mkfifo((t.root() / "bin/piped.sh").c_str(), 0700), 0);
    t.entry("apps/piped.desktop", (t.root() / "bin/piped.sh").string());
    testing::SwappedPipe swapped(t.root() / "bin/run.sh", "#!/bin/sh\nexec " + game.string() + "\n");
    for (int i = 0; i < 64; ++i) t.entry("apps/run-" + std::to_string(i) + ".desktop", swapped.path().string());
    auto scans = std::async(std::launch::async, [&] {
        for (int i = 0; i < 20; ++i) (void)game_programs({t.root() / "apps"}, bin);
    });
    const bool ended = scans.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    while (scans.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) swapped.release();
    EXPECT_TRUE(ended) << "a scan waited in the open of a pipe";
    swapped.stop();
    const GameProgram run{"run.sh", swapped.path(), true, "X"}, game_p{"Game.x86_64", game, false, "X"};
    EXPECT_EQ(game_programs({t.root() / "apps"}, bin), (std::vector<GameProgram>{run, game_p}));
}

// A path lies under a folder by its parts, `.` and `..` folded, never by its text.
TEST(DesktopEntries, APathLiesUnderAFolderByItsParts) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/mnt/nfs", "/mnt/nfs", true},          {"/mnt/nfs/games/x", "/mnt/nfs", true},
        {"/mnt/nfs/x", "/mnt/nfs/", true},       {"/mnt/nfs2/x", "/mnt/nfs", false},
        {"/mnt", "/mnt/nfs", false},             {"/home/me/../../mnt/nfs/x", "/mnt/nfs", true},
        {"/mnt/nfs/../other", "/mnt/nfs", false}, {"/mnt/./nfs/x", "/mnt/nfs/.", true},
        {"/anything", "/", true},
    };
    for (const auto& [path, root, under] : cases) EXPECT_EQ(path_lies_under(path, root), under) << path << " " << root;
}

// What lies under a scan's avoided paths (a mount a scan given up on is still held on)
// is never looked at, however the scan gets there: through a link, a path with `..`, a
// folder of the search path, a script's test of a path or its `realpath`. What such a
// look would tell is unknown.
TEST(DesktopEntries, AScanLooksAtNothingUnderItsAvoidedPaths) {
    EntryTree t;
    const fs::path far = t.root() / "far", near = t.root() / "near";
    const fs::path far_game = t.program("far/game");
    fs::create_directories(near / "bin");
    fs::create_symlink(far_game, near / "bin/linkgame");
    const fs::path novel = t.program("near/Novel/lib/novel");
    fs::create_symlink(novel, far / "link");
    const fs::path tool = t.program("near/bin/tool");
    t.program("far/bin/tool");
    fs::create_directories(near / "Shared");
    fs::create_directory_symlink(near / "Shared", far / "bin2");
    const fs::path shared_run = t.program("near/Shared/run.sh", "#!/bin/sh\nexec ./Game.x86_64\n");
    const fs::path run = near / "Novel/run.sh";
    const GameProgram run_p{"run.sh", run, true, "X"}, novel_folder{"", near / "Novel", false, "X", true};
    struct Case {
        const char* what;
        std::string exec;
        std::string script;  // at near/Novel/run.sh
        std::string search_path;
        std::vector<GameProgram> want;
    };
    const Case cases[] = {
        {"a link", (near / "bin/linkgame").string(), "", "", {}},
        {"a path with ..", (near / ".." / "far/game").string(), "", "", {}},
        {"the search path", "tool", "", far.string() + "/bin:" + near.string() + "/bin", {{"tool", tool, false, "X"}}},
        {"a folder of the search path, taken as written", shared_run.string(), "", far.string() + "/bin2",
         {{"run.sh", shared_run, true, "X"}, {"", near / "Shared", false, "X", true}}},
        {"a script's test", run.string(),
         "#!/bin/sh\nLIB=" + (near / "Novel/lib").string() + "\nif [ -d " + (far / "engine").string() +
             " ]; then\n  LIB=" + (far / "engine").string() + "\nfi\nexec \"$LIB/novel\"\n",
         "", {run_p, novel_folder}},
        {"a script's realpath", run.string(), "#!/bin/sh\nexec \"$(realpath " + (far / "link").string() + ")\"\n", "",
         {run_p, novel_folder}},
    };
    ManualClock clock;
    for (const auto& c : cases) {
        if (!c.script.empty()) t.program("near/Novel/run.sh", c.script);
        t.entry("apps/x.desktop", c.exec);
        ScanPosition position;
        const ScanGuard guard{&position, {far}};
        EXPECT_EQ(GameProgramScanner().scan({t.root() / "apps"}, c.search_path, clock, EntryScanBounds{}, guard).programs,
                  c.want)
            << c.what;
        // Nothing left alone was looked at (the scan tells each path before it does).
        const auto at = position.where();
        EXPECT_TRUE(at && !at->native().starts_with(far.native())) << c.what << ": " << (at ? at->string() : "");
        // Without the guard each is followed.
        EXPECT_FALSE(GameProgramScanner().scan({t.root() / "apps"}, c.search_path, clock, EntryScanBounds{}).programs ==
                     c.want)
            << c.what;
    }
}

// A scan reads each program file once, however many entries name it (here fifty entries
// run one wrapper near the size limit: 3 MB if each read it), and stops at its bounds;
// the next scan goes on from the entry where it stopped, while the entries it did not
// read keep what the scan before found in them.
TEST(DesktopEntries, BoundedScansReadEachFileOnceAndGoOnWhereTheLastStopped) {
    EntryTree t;
    const std::string bin = (t.root() / "bin").string();
    ManualClock clock;
    const fs::path game = t.program("games/Game.x86_64");
    const fs::path wrapper = t.program("games/run.sh", "#!/bin/sh\n" + std::string(60'000, '#') + "\nexec " +
                                                           game.string() + "\n");
    for (int i = 0; i < 50; ++i) t.entry("shared/run-" + std::to_string(i) + ".desktop", wrapper.string());
    const GameProgramScan shared =
        GameProgramScanner().scan({t.root() / "shared"}, bin, clock, EntryScanBounds{1u << 20, std::chrono::seconds(5)});
    EXPECT_EQ(shared.entries, 50u);
    EXPECT_EQ(shared.left_over, 0u);
    EXPECT_LT(shared.bytes, 2u * 64 * 1024);
    EXPECT_EQ(shared.programs, (std::vector<GameProgram>{{"run.sh", wrapper, true, "X"}, {"Game.x86_64", game, false, "X"}}));

    // No time at all: one entry a scan.
    const GameProgram a{"a", t.program("bin/a"), false, "X"}, b{"b", t.program("bin/b"), false, "X"},
        c{"c", t.program("bin/c"), false, "X"};
    for (const auto& p : {a, b, c}) t.entry("apps/" + p.name + ".desktop", p.path.string());
    GameProgramScanner scanner;
    const EntryScanBounds no_time{std::numeric_limits<std::uint64_t>::max(), std::chrono::nanoseconds(0)};
    using Programs = std::vector<GameProgram>;
    const std::pair<Programs, std::size_t> want[] = {{{a}, 2}, {{a, b}, 2}, {{a, b, c}, 2}, {{b, c}, 2}, {{b, c}, 2}};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        // The fourth scan comes round to `a`, no longer a game.
        if (i == 3) t.entry("apps/a.desktop", a.path.string(), "Utility;");
        const auto scan = scanner.scan({t.root() / "apps"}, bin, clock, no_time);
        EXPECT_EQ(scan.programs, want[i].first) << "scan " << i;
        EXPECT_EQ(scan.left_over, want[i].second) << "scan " << i;
    }
}

}  // namespace
}  // namespace vantle::platform
