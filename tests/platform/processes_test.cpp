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
