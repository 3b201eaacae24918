#include "platform/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/child_job.h"
#include "platform/linux/interpreters.h"
#include "util/atomic_file.h"

namespace vantle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "vantle-proc-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Ends the children when the test does, passed or not: a child left running would hold
// the runner's output open.
class EndsChildren {
public:
    explicit EndsChildren(std::vector<Child*> children) : children_(std::move(children)) {}
    ~EndsChildren() {
        for (auto* child : children_) {
            (void)child->kill(SIGKILL);
            (void)child->wait();
        }
    }
    EndsChildren(const EndsChildren&) = delete;
    EndsChildren& operator=(const EndsChildren&) = delete;

private:
    std::vector<Child*> children_;
};

TEST(Processes, OwnProcessParentAndExecutable) {
    EXPECT_EQ(parent_pid(::getpid()), ::getppid());
    EXPECT_EQ(parent_pid(0x3ffffff0), std::nullopt);
    auto exe = current_executable();
    ASSERT_TRUE(exe.ok()) << exe.error();
    auto me = system_process_table()->process(::getpid());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->parent, ::getppid());
    EXPECT_EQ(me->exe, *exe);
    EXPECT_EQ(me->name, exe->filename().string());
}

TEST(Processes, NameIsTheWholeExecutableNameNotTheKernelsShortOne) {
    // A game's executable name is often longer than the kernel's 15-byte short name.
    TempFolder dir;
    const fs::path game = dir.path() / "a-very-long-game-name.bin";
    fs::copy_file("/bin/sleep", game);
    auto child = ChildCommand(game).arg("1000").spawn();
    ASSERT_TRUE(child.ok()) << child.error();

    auto snapshot = system_process_table()->snapshot();
    auto it = std::find_if(snapshot.begin(), snapshot.end(),
                           [&](const ProcessInfo& p) { return p.pid == child->pid(); });
    ASSERT_NE(it, snapshot.end());
    EXPECT_EQ(it->name, "a-very-long-game-name.bin");
    EXPECT_EQ(it->parent, ::getpid());
    EXPECT_TRUE(std::is_sorted(snapshot.begin(), snapshot.end(),
                               [](const auto& a, const auto& b) { return a.pid < b.pid; }));

    // Once the file is gone, the name falls back to argv[0]'s basename.
    fs::remove(game);
    auto after = system_process_table()->process(child->pid());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->exe, std::nullopt);
    EXPECT_EQ(after->name, "a-very-long-game-name.bin");
    (void)child->kill(SIGKILL);
    (void)child->wait();
}

TEST(Processes, AWineLoaderGoesByTheWindowsProgramItRuns) {
    // A stand-in loader: a shell copied under Wine's names, its command line naming a
    // Windows program as Wine's does (the shell waits, so it stays the process).
    TempFolder dir;
    for (const char* loader : {"wine64-preloader", "wine", "wineserver"}) {
        const fs::path exe = dir.path() / loader;
        fs::copy_file("/bin/sh", exe);
        const bool server = std::string(loader) == "wineserver";
        // Its own process group, so the shell's sleep goes with it (an orphaned sleep would
        // hold the test's output open for the runner).
        auto command = ChildCommand(exe).arg("-c").arg("sleep 1000; true").own_process_group();
        if (!server) command.arg("C:\\Games\\Big Game\\Game.EXE");
        auto child = command.spawn();
        ASSERT_TRUE(child.ok()) << child.error();
        // Right after the start the command line can still read empty.
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto args = system_process_table()->arguments(child->pid());
            if ((args && !args->empty()) || std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(10ms);
        }
        auto p = system_process_table()->process(child->pid());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->name, server ? "wineserver" : "Game.EXE") << loader;
        EXPECT_EQ(p->exe, exe);
        ::kill(-child->pid(), SIGKILL);
        (void)child->wait();
    }
}

// Which word of an interpreter's command line is the script it runs: the first one after
// the interpreter's options (some of which take the next word), none when the command
// line runs code, a module or standard input in place of a script file.
TEST(Processes, TheScriptOfAnInterpretersCommandLine) {
    using Args = std::vector<std::string>;
    const std::size_t none = 0;  // no script
    struct Case {
        const char* interpreter;  // the executable's file name
        Args args;
        std::size_t script;
    };
    const Case cases[] = {
        {"python3.11", {"python3", "-u", "-X", "dev", "/usr/games/solarwolf", "--fullscreen"}, 4},
        {"python3.11", {"python3", "-Wignore", "-OO", "game.py"}, 3},
        {"python3.11", {"python3", "-uW", "ignore", "game.py"}, 3},
        {"python3.11", {"python3", "--check-hash-based-pycs", "always", "g.py"}, 3},
        {"python3.11", {"python3", "--", "-odd.py"}, 2},
        {"python3.11", {"python3", "-c", "import game", "x.py"}, none},
        {"python3.11", {"python3", "-Bm", "pygame.examples.aliens"}, none},
        {"python3.11", {"python3", "-"}, none},
        {"python3", {"python3"}, none},
        {"pypy3", {"pypy3", "-O", "run.py"}, 2},
        {"perl", {"/usr/bin/perl", "-w", "/usr/games/frozen-bubble"}, 2},
        {"perl5.36.0", {"perl", "-I", "/opt/fb/lib", "-MGames::FB", "-Mstrict", "fb"}, 5},
        {"perl", {"perl", "-i.bak", "-x/tmp", "-T", "fb"}, 4},
        {"perl", {"perl", "-we", "print 1", "fb"}, none},
        {"perl", {"perl", "-le", "print", "x"}, none},
        {"ruby3.1", {"ruby", "-r", "gosu", "-Ilib", "-W0", "game.rb"}, 5},
        {"ruby3.1", {"ruby", "-e", "puts 1"}, none},
        {"lua5.4", {"lua5.4", "-l", "socket", "-e", "x=1", "main.lua"}, 5},
        {"luajit-2.1.0-beta3", {"luajit", "-O3", "main.lua"}, 2},
        {"tclsh8.6", {"tclsh", "-encoding", "utf-8", "tetris.tcl"}, 3},
        {"wish8.6", {"wish", "-geometry", "640x480", "-sync", "game.tcl"}, 4},
        {"dash", {"sh", "-e", "/usr/games/pingus"}, 2},
        {"bash", {"bash", "-o", "pipefail", "+x", "--norc", "run.sh"}, 5},
        {"bash", {"bash", "-c", "exec game"}, none},
        {"bash", {"bash", "-s", "x"}, none},
        {"bash", {"-bash"}, none},
        {"bash", {"bash", "--rcfile", "rc", "-i"}, none},
        // Not interpreters: their own names, whatever their arguments.
        {"python-snake", {"python-snake", "level1.py"}, none},
        {"pythonista", {"pythonista", "game.py"}, none},
        {"shooter", {"shooter", "map.lua"}, none},
        {"bashful", {"bashful", "x.sh"}, none},
    };
    for (const auto& c : cases) {
        const auto want = c.script == none ? std::nullopt : std::optional<std::size_t>(c.script);
        EXPECT_EQ(script_argument(c.interpreter, c.args), want) << c.interpreter << " " << c.args.size();
    }
}

// What an interpreter's command line with no script file runs, when that is one program
// of many the interpreter runs: a Python module, a Java program's jar, module or main
// class; none where it is code on the command line or cannot be told.
TEST(Processes, WhatAnInterpretersCommandLineWithoutAScriptRuns) {
    using Args = std::vector<std::string>;
    struct Case {
        const char* program;  // the executable's file name
        Args args;
        std::optional<RunTarget> want;
    };
    const Case cases[] = {
        {"python3.11", {"python3", "-m", "game"}, RunTarget{"-m game", std::nullopt}},
        {"python3.11", {"python3", "-u", "-X", "dev", "-mgame.main", "--windowed"}, RunTarget{"-m game.main", std::nullopt}},
        {"pypy3", {"pypy3", "-Bm", "launcher"}, RunTarget{"-m launcher", std::nullopt}},
        {"python3.11", {"python3", "-c", "from multiprocessing.spawn import spawn_main"}, std::nullopt},
        {"python3.11", {"python3", "game.py"}, std::nullopt},
        {"python3.11", {"python3", "-m"}, std::nullopt},
        {"java", {"java", "-Xmx2G", "-jar", "launcher.jar", "--demo"}, RunTarget{"-jar launcher.jar", 3}},
        {"java", {"java", "-cp", "lib/a.jar:lib/b.jar", "-Dx=y", "net.game.Main", "x"}, RunTarget{"net.game.Main", std::nullopt}},
        {"java", {"java", "--module-path", "mods", "-m", "game/net.game.Main"},
         RunTarget{"--module game/net.game.Main", std::nullopt}},
        {"java", {"java", "@launch-args.txt"}, std::nullopt},
        {"java", {"java", "-version"}, std::nullopt},
        {"perl", {"perl", "-e", "print 1"}, std::nullopt},
        {"node", {"node", "server.js"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(run_target(c.program, c.args), c.want) << c.program << " " << c.args.back();
}

// A process of a script interpreter goes by the script it runs, as an executable of its
// own would: started by its "#!" line or by an interpreter named on the command line
// with a script relative to its working folder; a script removed since keeps the name.
TEST(Processes, AnInterpreterGoesByTheScriptItRuns) {
    TempFolder dir;
    const fs::path script = fs::canonical(dir.path()) / "a-perl-game";
    ASSERT_TRUE(write_file_atomic(script, "#!/usr/bin/perl -w\nsleep 1000;\n").ok());
    fs::permissions(script, fs::perms::owner_all);
    auto by_line = ChildCommand(script).spawn();
    auto by_name = ChildCommand("/usr/bin/perl").arg("-w").arg("./a-perl-game").current_dir(dir.path()).spawn();
    auto code = ChildCommand("/usr/bin/perl").arg("-e").arg("sleep 1000").arg("a-perl-game").spawn();
    const fs::path shell_script = fs::canonical(dir.path()) / "start.sh";
    ASSERT_TRUE(write_file_atomic(shell_script, "#!/bin/sh\nwhile :; do sleep 1; done\n").ok());
    fs::permissions(shell_script, fs::perms::owner_all);
    auto shell = ChildCommand(shell_script).spawn();
    ASSERT_TRUE(by_line.ok() && by_name.ok() && code.ok() && shell.ok());
    const EndsChildren end({&*by_line, &*by_name, &*code, &*shell});
    auto named = [&](pid_t pid, const std::string& name) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            auto p = system_process_table()->process(pid);
            if (!p || p->name == name || std::chrono::steady_clock::now() > until) return p;
            std::this_thread::sleep_for(10ms);
        }
    };
    // The interpreter's own names stay beside the script's: its executable's, and the
    // program its command line started.
    const fs::path perl_exe = fs::canonical("/usr/bin/perl");
    for (pid_t pid : {by_line->pid(), by_name->pid()}) {
        const auto p = named(pid, "a-perl-game");
        ASSERT_TRUE(p);
        EXPECT_EQ(p->name, "a-perl-game");
        EXPECT_EQ(p->exe, script);
        ASSERT_TRUE(p->interpreter);
        EXPECT_EQ(p->interpreter->name, perl_exe.filename().string());
        EXPECT_EQ(p->interpreter->exe, perl_exe);
        EXPECT_EQ(p->interpreter->command, "/usr/bin/perl");
        EXPECT_FALSE(p->interpreter->shell);
    }
    // A shell's script (which shows no window of its own) is told apart.
    const auto script_of_shell = named(shell->pid(), "start.sh");
    ASSERT_TRUE(script_of_shell && script_of_shell->interpreter);
    EXPECT_TRUE(script_of_shell->interpreter->shell);
    const auto perl = named(code->pid(), "perl");
    ASSERT_TRUE(perl);
    EXPECT_EQ(perl->name, "perl");  // code on the command line: no script
    EXPECT_EQ(perl->exe, perl_exe);
    EXPECT_EQ(perl->interpreter, std::nullopt);
    EXPECT_EQ(perl->runs, "");

    // A module keeps the interpreter's name, and says what it runs.
    ASSERT_TRUE(write_file_atomic(dir.path() / "sleeper.py", "import time\ntime.sleep(1000)\n").ok());
    auto module = ChildCommand("/usr/bin/python3").arg("-u").arg("-m").arg("sleeper").current_dir(dir.path()).spawn();
    ASSERT_TRUE(module.ok()) << module.error();
    const EndsChildren end_module({&*module});
    const fs::path python_exe = fs::canonical("/usr/bin/python3");
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::optional<ProcessInfo> by_module;
    do {
        by_module = system_process_table()->process(module->pid());
        if (by_module && by_module->runs == "-m sleeper") break;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(by_module);
    EXPECT_EQ(by_module->runs, "-m sleeper");
    EXPECT_EQ(by_module->name, python_exe.filename().string());
    EXPECT_EQ(by_module->interpreter, std::nullopt);

    fs::remove(script);
    const auto gone = system_process_table()->process(by_line->pid());
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->name, "a-perl-game");
    EXPECT_EQ(gone->exe, std::nullopt);
}

// A command line longer than the part read to name a process (64 KiB) is cut inside a
// word: a script named there cannot be known, and the process keeps its interpreter's
// name, never a piece of the script's ("checke" for "checker").
TEST(Processes, ACommandLineCutByTheReadLimitKeepsTheInterpretersName) {
    TempFolder dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / "checker", "sleep 1000;\n").ok());
    // "/usr/bin/perl\0-I\0<folder>\0checker\0": the script's word starts 6 bytes before the
    // limit.
    const std::size_t before = std::string_view("/usr/bin/perl").size() + 1 + std::string_view("-I").size() + 1;
    const std::string include(65536 - 6 - before - 1, 'i');
    auto child = ChildCommand("/usr/bin/perl").arg("-I").arg(include).arg("checker").current_dir(dir.path()).spawn();
    ASSERT_TRUE(child.ok()) << child.error();
    const EndsChildren end({&*child});
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        auto args = system_process_table()->arguments(child->pid());
        if ((args && args->size() == 4) || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(10ms);
    }
    const auto p = system_process_table()->process(child->pid());
    ASSERT_TRUE(p);
    const fs::path perl_exe = fs::canonical("/usr/bin/perl");
    EXPECT_EQ(p->name, perl_exe.filename().string());
    EXPECT_EQ(p->exe, perl_exe);
    // The whole command line is there to be asked for.
    const auto args = system_process_table()->arguments(child->pid());
    ASSERT_TRUE(args);
    EXPECT_EQ(args->back(), "checker");
}

TEST(ExitWatch, ReportsTheExitAndNeverSignalsAfterIt) {
    auto child = ChildCommand("/bin/sleep").arg("1000").spawn();
    ASSERT_TRUE(child.ok());
    auto watch = ExitWatch::open(child->pid());
    ASSERT_TRUE(watch.ok()) << watch.error();
    EXPECT_EQ(watch->wait(0ms).value_or(true), false);
    ASSERT_TRUE(watch->signal(SIGKILL).ok());
    EXPECT_EQ(watch->wait(10s).value_or(false), true);
    (void)child->wait();
    EXPECT_FALSE(watch->signal(SIGKILL).ok());  // the pid may be reused by now
    EXPECT_FALSE(ExitWatch::open(0x3ffffff0).ok());
}

}  // namespace
}  // namespace vantle::platform
