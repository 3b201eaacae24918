// The real daemon on the desktop machine in normal mode, with no custom games (a private
// Xvfb and sound server; HOME and the XDG folders under the test's own root), finds the
// games a player installed the way it would on their desktop:
// - the program of an installed desktop entry in the Game category, started after the
//   daemon is ready, is recorded;
// - so is one whose program is a script: an exec wrapper of the real program of the same
//   name, or a script that an interpreter runs;
// - script games are known by their paths, not by file names anyone's scripts share
//   (main.py, start.sh), are named by their entries, and a wrapper that waits for its
//   game gives way to it;
// - a game whose processes start copies of its own program (helpers, a fork) before its
//   window shows is recorded through its own process, never through a copy;
// - a game whose full-screen picture is in a window that bypasses the window manager
//   (SDL 1.2's full screen, its managed window left small and black) is taken by the
//   full-screen rule, and that window's picture is what the clip shows;
// - screen lockers, greeters and screen-grab overlays, which cover the screen the same
//   way, are never taken for games.
//
// Normal mode sees every process of the machine, and other tests of the suite run
// stand-ins named like known games; the daemon may follow one of those first, until it
// ends, so these tests wait for the start of their own game.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "desktop/private_x.h"
#include "desktop/renpy_launcher.h"
#include "e2e/desktop_clips.h"
#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "platform/linux/pulse/pulse_server.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

class DesktopGamesFound : public PrivateDesktop {
protected:
    // The daemon in normal mode on the desktop machine, ready and on the private display.
    void start_daemon() {
        Settings s = settings_default();
        s.output_dir = (root_.path() / "clips").string();
        write_file(normal_mode_config_dir(root_.path()) / "settings.json", json::dump(*settings_to_value(s)));
        Daemon::Options opts;
        opts.normal_mode = true;
        opts.root = root_.path();
        opts.env["VANTLE_PLATFORM"] = "desktop";
        opts.env["PULSE_SERVER"] = sound_->address();
        opts.env["VANTLE_DETECT_DEBUG"] = "1";
        daemon_ = std::make_unique<Daemon>(opts);
        Daemon& d = *daemon_;
        ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
        ASSERT_TRUE(d.wait_stderr("platform: X display " + x_.display(), 60s)) << d.stderr_text();
    }

    // The test game copied under this run's own name into a folder of the test (no
    // system program folder), silent.
    TestGame::Options game_options() const {
        TestGame::Options o;
        o.title = "Found Game";
        o.width = 320;
        o.height = 180;  // a quarter of the screen: not full screen by itself
        o.tone_hz = 0;
        o.dir = root_.path() / "games";
        o.name = name_;
        return o;
    }

    // Waits for the start of the game of process `pid` (other games' passed over, and
    // kept in `others` when given).
    std::optional<Json> wait_own_game_started(pid_t pid, std::vector<Json>* others = nullptr) {
        return wait_own_game_event("game-started", {pid}, others);
    }

    // Waits for the event `name` of a game whose process is one of `pids` (other games'
    // passed over, and kept in `others` when given).
    std::optional<Json> wait_own_game_event(const std::string& name, const std::vector<pid_t>& pids,
                                            std::vector<Json>* others = nullptr) {
        return wait_game_event(name, others, [&](const Json& game) {
            const auto pid = game["pid"];
            return pid.is_number() && std::count(pids.begin(), pids.end(), pid.get<pid_t>()) > 0;
        });
    }

    // Waits for the event `name` of a game run from `exe_path`, whichever its process.
    std::optional<Json> wait_game_event_from(const std::string& name, const fs::path& exe_path) {
        const std::string path = fs::canonical(exe_path).string();
        return wait_game_event(name, nullptr, [&](const Json& game) { return game["exe_path"] == path; });
    }

    // Waits for the event `name` of a game that `own` holds for this test's (other games'
    // passed over, and kept in `others` when given).
    template <typename Own>
    std::optional<Json> wait_game_event(const std::string& name, std::vector<Json>* others, const Own& own) {
        using std::chrono::milliseconds;
        const auto until = std::chrono::steady_clock::now() + 240s;
        while (std::chrono::steady_clock::now() < until) {
            const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
            auto event = daemon_->wait_event(name, std::max(left, milliseconds(1)));
            if (!event) return std::nullopt;
            if (own((*event)["payload"])) return event;
            std::cout << "another game's " << name << ": " << json::dump((*event)["payload"]) << "\n";
            if (others) others->push_back((*event)["payload"]);
        }
        return std::nullopt;
    }

    // Once the game is recorded, a saved clip: every picture shows the game's counter,
    // moving on.
    void expect_clip_of_the_game() {
        Daemon& d = *daemon_;
        ASSERT_TRUE(d.wait_stderr("encoder: selected ", 240s)) << d.stderr_text();
        // The buffered time counts a picture that stood still (a game starved of the
        // processor on a busy machine) until now: a clip of fewer pictures than a moving
        // game gives is saved again once more was recorded.
        std::vector<std::optional<std::uint64_t>> counters;
        for (int round = 0; round < 3 && counters.size() < 10; ++round) {
            ASSERT_TRUE(wait_buffered_more(d, id_, 3)) << d.stderr_text();
            EXPECT_EQ(d.request(id_++, "save")["data"], (Json{{"queued", true}}));
            const auto saved = d.wait_event("clip-saved", 120s);
            ASSERT_TRUE(saved) << d.stderr_text();
            counters = clip_counters((*saved)["payload"].get<std::string>(), root_.path());
        }
        ASSERT_GE(counters.size(), 10u) << d.stderr_text();
        std::size_t readable = 0;
        std::uint64_t first = 0, last = 0;
        for (const auto& c : counters) {
            if (!c) continue;
            if (readable++ == 0) first = *c;
            last = *c;
        }
        EXPECT_EQ(readable, counters.size()) << "pictures without the game's counter";
        EXPECT_GT(last, first) << "the game's picture did not move on in the clip";
    }

    // A desktop entry of the player's in the Game category that starts `program` (or runs
    // the command `exec`), named `name`.
    void install_entry(const std::string& id, const fs::path& program, const std::string& name = "Found Game") const {
        install_entry_running(id, program.string(), name);
    }
    void install_entry_running(const std::string& id, const std::string& exec, const std::string& name) const {
        write_file(root_.path() / "home" / ".local" / "share" / "applications" / (id + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec +
                       "\nCategories=Game;ArcadeGame;\n");
    }

    // An executable script at `path`.
    static void write_script(const fs::path& path, const std::string& text) {
        write_file(path, text);
        fs::permissions(path, fs::perms::owner_all);
    }

    // A script that runs the test game as its child, whose windows are the script's own
    // (as a game run by an interpreter draws them itself), for as long as it runs.
    static std::string interpreted_game_script() {
        return "#!/usr/bin/perl -w\nsystem('" + test_game_binary().string() + "', '--window-of-parent', @ARGV);\n";
    }

    // A Python game that draws through the test game, as `interpreted_game_script` does.
    static std::string python_game_script() {
        return "#!/usr/bin/python3\nimport subprocess, sys\nsubprocess.run(['" + test_game_binary().string() +
               "', '--window-of-parent'] + sys.argv[1:])\n";
    }

    // The game started through `script`, the program of an installed entry, after the
    // daemon is ready: recorded as the game at `exe_path` (the name is the script's).
    void expect_installed_script_recorded(const fs::path& script, const fs::path& exe_path) {
        install_entry(script.filename().string(), script);
        start_daemon();
        if (HasFatalFailure()) return;
        TestGame::Options o = game_options();
        o.program = script;
        TestGame game(o);
        const auto started = wait_own_game_started(game.pid());
        ASSERT_TRUE(started) << daemon_->stderr_text();
        EXPECT_EQ((*started)["payload"]["executable"], script.filename().string());
        EXPECT_EQ((*started)["payload"]["exe_path"], fs::canonical(exe_path).string());
        expect_clip_of_the_game();
    }

    TempDir root_;
    const std::string name_ = "foundgame" + std::to_string(getpid());
    std::unique_ptr<Daemon> daemon_;
    int id_ = 1;  // the next request's id
};

TEST_F(DesktopGamesFound, AnInstalledGameStartedAfterTheDaemonIsRecorded) {
    // The game's program and the player's own desktop entry for it, as a package would
    // install them.
    const fs::path program = root_.path() / "games" / name_;
    fs::create_directories(program.parent_path());
    fs::copy_file(test_game_binary(), program);
    install_entry(name_, program);
    start_daemon();
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    ASSERT_TRUE(d.wait_stderr("game detector: seeded ", 60s)) << d.stderr_text();
    EXPECT_EQ(d.stderr_text().find("game detector: seeded 0 exes"), std::string::npos)
        << "the installed game is not among the detector's programs\n"
        << d.stderr_text();
    EXPECT_EQ(d.stderr_text().find(" 0 curated"), std::string::npos)
        << "the well-known games are not counted\n"
        << d.stderr_text();

    TestGame game(game_options());
    const auto started = wait_own_game_started(game.pid());
    ASSERT_TRUE(started) << d.stderr_text();
    EXPECT_EQ((*started)["payload"]["executable"], name_);
    EXPECT_EQ((*started)["payload"]["exe_path"], fs::canonical(program).string());
    expect_clip_of_the_game();
}

TEST_F(DesktopGamesFound, AFullScreenWindowThatBypassesTheWindowManagerIsTakenAndRecorded) {
    start_daemon();
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    TestGame::Options o = game_options();
    o.override_redirect = true;
    TestGame game(o);
    const auto started = wait_own_game_started(game.pid());
    ASSERT_TRUE(started) << d.stderr_text();
    EXPECT_EQ((*started)["payload"]["executable"], name_);
    EXPECT_TRUE(d.wait_stderr("detect/fg: " + name_ + " pid=" + std::to_string(game.pid()) + " cover=100.0%", 10s))
        << d.stderr_text();
    EXPECT_NE(d.stderr_text().find("-> GAME (fullscreen rule)"), std::string::npos) << d.stderr_text();
    // The managed window is black: the counter in the clip is the full-screen window's.
    expect_clip_of_the_game();
}

// Packaged games whose program is a script (Debian's pingus execs its real program from
// a shell script, solarwolf is Python, frozen-bubble Perl): the exec wrapper's program
// goes by its name, the interpreter's process by its script.
TEST_F(DesktopGamesFound, AnInstalledExecWrapperGameIsRecorded) {
    const std::string name = "wrapgame" + std::to_string(getpid());
    const fs::path real = root_.path() / "lib" / name / name;
    fs::create_directories(real.parent_path());
    fs::copy_file(test_game_binary(), real);
    const fs::path wrapper = root_.path() / "games" / name;
    fs::create_directories(wrapper.parent_path());
    write_script(wrapper, "#!/bin/sh -e\nexec \"" + real.string() + "\" \"$@\"\n");
    expect_installed_script_recorded(wrapper, real);
}

TEST_F(DesktopGamesFound, AnInstalledInterpretedGameIsRecorded) {
    const std::string name = "perlgame" + std::to_string(getpid());
    const fs::path script = root_.path() / "games" / name;
    fs::create_directories(script.parent_path());
    write_script(script, interpreted_game_script());
    expect_installed_script_recorded(script, script);
}

// A Swing game (a window that draws 20 times a second) built into `folder`/game.jar with
// the machine's own JDK; the jar's path, or nothing when it could not be built.
std::optional<fs::path> build_java_game(const fs::path& folder) {
    const fs::path source = folder / "src" / "com" / "example" / "Main.java";
    write_file(source,
               "package com.example;\n"
               "import java.awt.Color;\nimport java.awt.Graphics;\nimport javax.swing.*;\n"
               "public class Main {\n"
               "    public static void main(String[] args) throws Exception {\n"
               "        SwingUtilities.invokeAndWait(() -> {\n"
               "            JFrame frame = new JFrame(\"Java Test Game\");\n"
               "            JPanel panel = new JPanel() {\n"
               "                private int drawn;\n"
               "                @Override protected void paintComponent(Graphics g) {\n"
               "                    g.setColor(new Color((drawn++ * 7) % 256, 80, 160));\n"
               "                    g.fillRect(0, 0, getWidth(), getHeight());\n"
               "                }\n"
               "            };\n"
               "            frame.add(panel);\n"
               "            frame.setSize(640, 360);\n"
               "            frame.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);\n"
               "            frame.setVisible(true);\n"
               "            new Timer(50, e -> panel.repaint()).start();\n"
               "        });\n"
               "    }\n"
               "}\n");
    const fs::path classes = folder / "classes", jar = folder / "game.jar";
    if (!run_program({"/usr/bin/javac", "-d", classes.string(), source.string()}) ||
        !run_program({"/usr/bin/jar", "cfe", jar.string(), "com.example.Main", "-C", classes.string(), "."}))
        return std::nullopt;
    return jar;
}

// The child of `pid` that runs `program`, once it runs (none after a minute without).
std::optional<pid_t> child_running(pid_t pid, const fs::path& program) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        std::istringstream in(read_file(fs::path("/proc") / std::to_string(pid) / "task" / std::to_string(pid) /
                                        "children"));
        for (pid_t child = 0; in >> child;) {
            std::error_code ec;
            if (fs::read_symlink(fs::path("/proc") / std::to_string(child) / "exe", ec) == program) return child;
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Games that are scripts, each found by its own path and named by its entry, while an
// unrelated script of the same file name as one of them runs beside them and is never
// taken for a game:
// - a Python game, `python3 …/mygame/main.py`, beside a windowless `…/tool/main.py`;
// - a Debian-style wrapper that goes to its game's folder and execs a script of another
//   name (`exec ./angrydd.py`);
// - a Godot-style `start.sh` that runs its game without exec, by a path it works out
//   when it runs: the game (the engine's data file beside it) is chosen, not the shell
//   that waits for it, under the shell's entry's name, even though the shell ran alone
//   for a while first;
// - a Python game whose entry runs its module (`python3 -m …`): found under its entry's
//   name once its window shows, while the same module started as a windowless server
//   beside it is never a game.
// - a Java game whose entry runs its jar (`java -jar …`, OpenJDK and a Swing window):
//   found under its entry's name.
TEST_F(DesktopGamesFound, ScriptGamesAreFoundByTheirPathsAndNamedByTheirEntries) {
    const std::string tag = std::to_string(getpid());
    const fs::path mygame = root_.path() / "games" / "mygame" / "main.py";
    const fs::path tool = root_.path() / "tool" / "main.py";
    write_script(mygame, python_game_script());
    write_script(tool, "#!/usr/bin/python3\nimport time\ntime.sleep(1000)\n");
    install_entry_running("mygame" + tag, "python3 " + mygame.string() + " %U", "My Script Game");

    const fs::path share = root_.path() / "share" / "angrydd";
    const fs::path angry = share / "angrydd.py";
    write_script(angry, python_game_script());
    const fs::path wrapper = root_.path() / "games" / ("angrydd" + tag);
    write_script(wrapper, "#!/bin/sh\n# a packaged game's wrapper\ncd " + share.string() +
                              "\nexec ./angrydd.py \"$@\"\n");
    install_entry("angrydd" + tag, wrapper, "Angry Drunken Test Dwarves");

    const fs::path godot = root_.path() / "godot";
    const std::string binary = name_ + ".x86_64";
    fs::create_directories(godot);
    fs::copy_file(test_game_binary(), godot / binary);
    write_file(godot / (name_ + ".pck"), "GDPC");
    // It does some work of its own before the game runs (as a launcher that checks its
    // files does), so the shell is seen alone first.
    write_script(godot / "start.sh", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nsleep 3\n\"${GAME_BIN:-./" + binary +
                                         "}\" \"$@\"\n");
    install_entry("godot" + tag, godot / "start.sh", "Godot Test Game");

    const std::string module = "pymodgame" + tag;
    const fs::path modules = root_.path() / "pymodules";
    write_file(modules / module / "__main__.py",
               "import subprocess, sys, time\nif '--server' in sys.argv:\n    time.sleep(1000)\nelse:\n"
               "    subprocess.run(['" + test_game_binary().string() + "', '--window-of-parent'] + sys.argv[1:])\n");
    const fs::path python = fs::canonical("/usr/bin/python3");
    for (const auto& [launcher, options] : {std::pair("play", "\"$@\""), std::pair("serve", "--server")})
        write_script(modules / (std::string(launcher) + ".sh"), "#!/bin/sh\ncd '" + modules.string() + "'\nexec " +
                                                                    python.string() + " -m " + module + " " + options +
                                                                    "\n");
    install_entry_running("pymod" + tag, "python3 -m " + module, "Module Test Game");

    const auto jar = build_java_game(root_.path() / "javagame");
    ASSERT_TRUE(jar) << "the Java game could not be built (is openjdk-17-jdk installed?)";
    const fs::path java = fs::canonical("/usr/bin/java");
    const fs::path java_play = root_.path() / "javagame" / "play.sh";
    write_script(java_play, "#!/bin/sh\nexec /usr/bin/java -jar '" + jar->string() + "'\n");
    install_entry_running("javagame" + tag, "java -jar " + jar->string(), "Java Test Game");

    start_daemon();
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    TestGame::Options o = game_options();
    o.name.clear();
    o.program = tool;
    TestGame other_main(o);

    // Each game in turn: started, then ended, the next one started once the daemon saw
    // this one end. A start of the tool ends the wait at once.
    std::vector<Json> others;
    auto expect_started = [&](pid_t pid, const std::string& executable, const fs::path& exe,
                              const std::string& name) {
        const auto started = wait_own_game_event("game-started", {pid, other_main.pid()}, &others);
        ASSERT_TRUE(started) << d.stderr_text();
        const Json& game = (*started)["payload"];
        ASSERT_EQ(game["pid"], pid) << json::dump(game) << "\n" << d.stderr_text();
        EXPECT_EQ(game["executable"], executable);
        EXPECT_EQ(game["exe_path"], fs::canonical(exe).string());
        EXPECT_EQ(game["name"], name);
    };
    auto expect_stopped = [&](pid_t pid) {
        ASSERT_TRUE(wait_own_game_event("game-stopped", {pid})) << d.stderr_text();
    };
    {
        o.program = java_play;
        TestGame game(o);
        const pid_t pid = game.pid();
        expect_started(pid, java.filename().string(), java, "Java Test Game");
        if (HasFatalFailure()) return;
        game.kill();
        expect_stopped(pid);
        if (HasFatalFailure()) return;
    }
    {
        o.program = wrapper;
        TestGame game(o);
        const pid_t pid = game.pid();
        expect_started(pid, "angrydd.py", angry, "Angry Drunken Test Dwarves");
        if (HasFatalFailure()) return;
        game.kill();
        expect_stopped(pid);
        if (HasFatalFailure()) return;
    }
    {
        o.program = godot / "start.sh";
        TestGame shell(o);
        const auto child = child_running(shell.pid(), fs::canonical(godot / binary));
        ASSERT_TRUE(child) << "the game did not start";
        expect_started(*child, binary, godot / binary, "Godot Test Game");
        ::kill(*child, SIGTERM);
        if (HasFatalFailure()) return;
        expect_stopped(*child);
        if (HasFatalFailure()) return;
    }
    {
        // The server runs alone first: seen, and passed over for want of a window.
        o.program = modules / "serve.sh";
        TestGame server(o);
        ASSERT_TRUE(d.wait_stderr("detect: pid " + std::to_string(server.pid()) + " shows no window ", 60s))
            << d.stderr_text();
        o.program = modules / "play.sh";
        TestGame game(o);
        const pid_t pid = game.pid();
        expect_started(pid, python.filename().string(), python, "Module Test Game");
        if (HasFatalFailure()) return;
        game.kill();
        expect_stopped(pid);
        if (HasFatalFailure()) return;
        for (const auto& other : others) EXPECT_NE(other["pid"], server.pid()) << json::dump(other);
    }
    {
        o.program = mygame;
        TestGame game(o);
        expect_started(game.pid(), "main.py", mygame, "My Script Game");
        if (HasFatalFailure()) return;
    }
    for (const auto& game : others) EXPECT_NE(game["pid"], other_main.pid()) << json::dump(game);
    EXPECT_EQ(d.stderr_text().find("/" + std::to_string(other_main.pid()) + " main.py "), std::string::npos)
        << "the tool was a candidate\n"
        << d.stderr_text();
}


// Games started by the launch scripts engines and stores ship, each named by its entry:
// - a Ren'Py game's `<name>.sh`, which execs the engine's program in the game's `lib`
//   folder: that program is the game;
// - a store's `start.sh`, which reads a library of its own (the reader cannot follow it)
//   and runs the game in its folder as its child: the child is the game, never the
//   shell that waits for it;
// - a launch script that cannot be followed, which shows a small set-up dialog of its
//   folder before it runs its game: the game, which shows the game-sized window, never
//   the dialog.
TEST_F(DesktopGamesFound, EngineAndStoreLaunchScriptsAreFollowedToTheirGames) {
    const std::string tag = std::to_string(getpid());
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    const fs::path novel = root_.path() / "games" / ("novel" + tag);
    const std::string novel_name = "novel" + tag;
    const fs::path engine = novel / "lib" / ("py3-linux-" + std::string(names.machine)) / novel_name;
    fs::create_directories(engine.parent_path());
    fs::create_directories(novel / "renpy");
    fs::create_directories(novel / "game");
    fs::copy_file(test_game_binary(), engine);
    write_file(novel / (novel_name + ".py"), "# the game starts from here\n");
    write_script(novel / (novel_name + ".sh"), std::string(kRenPyLauncher));
    install_entry_running("novel" + tag, "\"" + (novel / (novel_name + ".sh")).string() + "\"", "Ren'Py Test Novel");

    const fs::path store = root_.path() / "games" / ("store" + tag);
    const fs::path store_game = store / "game" / ("storegame" + tag);
    fs::create_directories(store_game.parent_path());
    fs::copy_file(test_game_binary(), store_game);
    write_file(store / "support" / "store.shlib",
               "# The store's launcher library.\nstandard_options() {\n  case \"$1\" in\n"
               "    --help) echo \"usage: start.sh\"; exit 0;;\n  esac\n  default \"$@\"\n}\n");
    write_script(store / "start.sh", "#!/bin/bash\n# The store's launcher.\nCURRENT_DIR=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\n"
                                     "cd \"${CURRENT_DIR}\"\nsource support/store.shlib\nrun_game() {\n"
                                     "  cd \"${CURRENT_DIR}/game\"\n  \"./" + store_game.filename().string() +
                                         "\" \"$@\"\n}\ndefault() { run_game \"$@\"; }\nstandard_options \"$@\"\n");
    install_entry("store" + tag, store / "start.sh", "Store Test Game");

    const fs::path setup = root_.path() / "games" / ("setup" + tag);
    const std::string setup_game = "setupgame" + tag;
    fs::create_directories(setup);
    fs::copy_file(test_game_binary(), setup / "config-dialog");
    fs::copy_file(test_game_binary(), setup / setup_game);
    write_file(setup / "which", setup_game + "\n");
    write_script(setup / "start.sh", "#!/bin/sh\ncd \"$(dirname \"$0\")\"\nBIN=$(cat which)\n"
                                     "./config-dialog --title Setup --size 240x180 --tone 0 & sleep 3; \"./$BIN\" \"$@\"\n");
    install_entry("setup" + tag, setup / "start.sh", "Setup Test Game");

    start_daemon();
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    TestGame::Options o = game_options();
    o.name.clear();
    {
        o.program = novel / (novel_name + ".sh");
        TestGame game(o);
        const pid_t pid = game.pid();
        const auto started = wait_own_game_started(pid);
        ASSERT_TRUE(started) << d.stderr_text();
        const Json& found = (*started)["payload"];
        EXPECT_EQ(found["executable"], novel_name);
        EXPECT_EQ(found["exe_path"], fs::canonical(engine).string());
        EXPECT_EQ(found["name"], "Ren'Py Test Novel");
        game.kill();
        ASSERT_TRUE(wait_own_game_event("game-stopped", {pid})) << d.stderr_text();
    }
    o.width = 640;  // a window a player would record
    o.height = 360;
    {
        o.program = store / "start.sh";
        TestGame shell(o);
        const auto child = child_running(shell.pid(), fs::canonical(store_game));
        ASSERT_TRUE(child) << "the game did not start";
        const auto started = wait_own_game_event("game-started", {*child, shell.pid()});
        ASSERT_TRUE(started) << d.stderr_text();
        const Json& found = (*started)["payload"];
        EXPECT_EQ(found["pid"], *child) << "the shell was taken for the game\n" << json::dump(found);
        EXPECT_EQ(found["exe_path"], fs::canonical(store_game).string());
        EXPECT_EQ(found["name"], "Store Test Game");
        // The game ends, then the shell that waits for it.
        ::kill(*child, SIGTERM);
        ASSERT_TRUE(wait_own_game_event("game-stopped", {*child})) << d.stderr_text();
    }
    o.program = setup / "start.sh";
    TestGame shell(o);
    const auto dialog = child_running(shell.pid(), fs::canonical(setup / "config-dialog"));
    const auto child = child_running(shell.pid(), fs::canonical(setup / setup_game));
    ASSERT_TRUE(dialog && child) << "the dialog or the game did not start";
    const auto started = wait_own_game_event("game-started", {*child, *dialog, shell.pid()});
    ASSERT_TRUE(started) << d.stderr_text();
    const Json& found = (*started)["payload"];
    EXPECT_EQ(found["pid"], *child) << "the set-up dialog or the shell was taken for the game\n" << json::dump(found);
    EXPECT_EQ(found["name"], "Setup Test Game");
    ::kill(*dialog, SIGTERM);
    ::kill(*child, SIGTERM);
    if (found["pid"] == *child) {
        EXPECT_TRUE(wait_own_game_event("game-stopped", {*child})) << d.stderr_text();
    }
}

// Games whose processes start copies of their own program while they load, before their
// windows show, are recorded through their own processes, never through a copy:
// - a game whose main process starts two helpers of its own executable (NW.js and
//   Electron games, RPG Maker MV/MZ among them, start their zygote and GPU helpers so):
//   the main process is the game, and its picture is what a saved clip shows;
// - a Python game that forks a copy of itself which lives a moment (as frozen-bubble's
//   Perl child does): the game is started once, as its own process.
TEST_F(DesktopGamesFound, CopiesOfAGamesOwnProgramAreNeverTheGame) {
    const fs::path program = root_.path() / "games" / name_;
    fs::create_directories(program.parent_path());
    fs::copy_file(test_game_binary(), program);
    install_entry(name_, program);
    const fs::path with_helpers = root_.path() / "run-with-helpers";
    write_script(with_helpers, "#!/bin/sh\nexec '" + program.string() + "' --helpers 2 --window-after 4 \"$@\"\n");
    const fs::path forking = root_.path() / "games" / ("forkgame" + std::to_string(getpid()));
    write_script(forking, "#!/usr/bin/python3\nimport os, subprocess, sys, time\nif os.fork() == 0:\n"
                          "    time.sleep(3)\n    os._exit(0)\nsubprocess.run(['" +
                              test_game_binary().string() +
                              "', '--window-of-parent', '--window-after', '4'] + sys.argv[1:])\n");
    install_entry(forking.filename().string(), forking, "Forking Game");
    start_daemon();
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    TestGame::Options o = game_options();
    o.name.clear();
    {
        o.program = with_helpers;
        TestGame game(o);
        const pid_t pid = game.pid();
        const auto started = wait_game_event_from("game-started", program);
        ASSERT_TRUE(started) << d.stderr_text();
        ASSERT_EQ((*started)["payload"]["pid"], pid) << "a helper was taken\n" << d.stderr_text();
        expect_clip_of_the_game();
        if (HasFatalFailure()) return;
        game.kill();
        ASSERT_TRUE(wait_own_game_event("game-stopped", {pid})) << d.stderr_text();
    }
    o.program = forking;
    TestGame game(o);
    const auto started = wait_game_event_from("game-started", forking);
    ASSERT_TRUE(started) << d.stderr_text();
    EXPECT_EQ((*started)["payload"]["pid"], game.pid()) << "the copy was taken\n" << d.stderr_text();
    EXPECT_EQ((*started)["payload"]["name"], "Forking Game");
    EXPECT_TRUE(d.wait_stderr("\") for pid " + std::to_string(game.pid()) + "\n", 120s))
        << "its window was not found\n"
        << d.stderr_text();
}

// Screen lockers, greeters and screen-grab overlays cover the screen with a window that
// bypasses the window manager, as a full-screen game does: each in turn is judged by the
// full-screen rule (twice, which would have started a game) and none is taken, while a
// game doing the same afterwards is. One is a script run by an interpreter, judged by
// its script. The stand-ins carry the real programs' names, which no other test uses;
// another run of this test shows its own on another display, and a process of that
// name is never a candidate by itself.
TEST_F(DesktopGamesFound, ScreenLockersGreetersAndScreenGrabsAreNeverGames) {
    start_daemon();
    if (HasFatalFailure()) return;
    Daemon& d = *daemon_;
    const fs::path lockers = root_.path() / "lockers";
    fs::create_directories(lockers);
    write_script(lockers / "cinnamon-screensaver", interpreted_game_script());
    const char* names[] = {"i3lock", "xsecurelock", "light-locker", "slock", "kscreenlocker_greet",
                           "slick-greeter", "maim", "cinnamon-screensaver"};
    std::vector<pid_t> locker_pids;
    for (const std::string name : names) {
        TestGame::Options o = game_options();
        o.override_redirect = true;
        o.title = name;
        o.dir = lockers;
        o.name = name;
        if (name == "cinnamon-screensaver") {
            o.name.clear();
            o.program = lockers / name;
        }
        TestGame locker(o);
        locker_pids.push_back(locker.pid());
        ASSERT_TRUE(wait_stderr_count(d, "detect/fg: " + name + " pid=" + std::to_string(locker.pid()) + " ", 2, 240s))
            << name << "\n"
            << d.stderr_text();
    }
    TestGame::Options o = game_options();
    o.override_redirect = true;
    TestGame game(o);
    std::vector<Json> others;
    ASSERT_TRUE(wait_own_game_started(game.pid(), &others)) << d.stderr_text();
    for (const auto& other : others)
        EXPECT_EQ(std::count(locker_pids.begin(), locker_pids.end(), other["pid"].get<pid_t>()), 0)
            << "taken for a game: " << json::dump(other);
}

}  // namespace
}  // namespace vantle::testing
