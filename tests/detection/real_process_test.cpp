// Detection over this machine's real process table: a copy of a small program named
// like a game, listed in the custom games, is detected in test-recorder mode.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "detection/detection_service.h"
#include "detection/fixtures.h"
#include "e2e/harness.h"
#include "platform/sim/world.h"

extern char** environ;

namespace vantle::detection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy of /bin/sleep under a game's name, running until the object goes.
class FakeGameProcess {
public:
    explicit FakeGameProcess(const fs::path& exe) : exe_(exe) {
        fs::create_directories(exe.parent_path());
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all);
        std::string prog = exe.string();
        std::string secs = "120";
        char* argv[] = {prog.data(), secs.data(), nullptr};
        if (::posix_spawn(&pid_, prog.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        // Until exec has finished the process still shows the test's own program; the kernel
        // switches the executable link, then renames the task, and only then lays out the
        // new arguments (an empty command line until it has), so wait for all three.
        const std::string proc = "/proc/" + std::to_string(pid_);
        for (int i = 0; i < 3000 && pid_ > 0; ++i) {
            std::error_code ec;
            std::ifstream comm(proc + "/comm");
            std::string name;
            std::getline(comm, name);
            std::ifstream cmdline(proc + "/cmdline");
            const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (fs::read_symlink(proc + "/exe", ec) == exe && name == exe.filename().string() &&
                args.rfind(prog + '\0', 0) == 0)
                break;
            std::this_thread::sleep_for(10ms);
        }
    }
    ~FakeGameProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    fs::path exe_;
    pid_t pid_ = -1;
};

class RealProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        // Only this test's own processes are seen, not another run's games.
        vantle::testing::process_scope();
        char tmpl[] = "/tmp/vdetect-real-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    RealDetectionService service() {
        auto world = platform::sim::World::create_default(platform::sim::World::Options{});
        return RealDetectionService([world] { return world->platform(); });
    }

    fs::path root_;
};

TEST_F(RealProcesses, CustomGameIsDetectedWithItsDisplayName) {
    testing::TestRecorderMode sandbox(root_.string());
    FakeGameProcess game(root_ / "bin" / "fakegame");
    ASSERT_GT(game.pid(), 0);

    Settings settings;
    auto svc = service();
    EXPECT_EQ(svc.detect_game(json::Json::array(), settings), std::nullopt);

    // Bare names in any case, and the tail of the path (this test's own folder, so
    // that another program named fakegame on the machine cannot be taken for it).
    const std::string tail = root_.filename().string() + "/BIN/fakegame";
    for (const std::string& entry : {std::string("fakegame"), std::string("FakeGame"), tail}) {
        settings.custom_games = {{"Fake Game", {entry}}};
        auto g = svc.detect_game(json::Json::array(), settings);
        ASSERT_TRUE(g) << entry;
        EXPECT_EQ(g->name, "Fake Game");
        EXPECT_EQ(g->executable, "fakegame");
        if (entry != tail) continue;
        EXPECT_EQ(g->pid, static_cast<std::uint32_t>(game.pid()));
        EXPECT_EQ(g->path, (root_ / "bin" / "fakegame").string());
    }

    // An excluded game is not detected; nor is a foreground game in this mode.
    settings.excluded_processes = {"fakegame"};
    EXPECT_EQ(svc.detect_game(json::Json::array(), settings), std::nullopt);
    settings.excluded_processes.clear();
    EXPECT_EQ(svc.foreground_verdict(settings), std::nullopt);
}

TEST_F(RealProcesses, OnlyCustomGamesCountInTestRecorderMode) {
    // A program in a store library folder is a game by its folder ...
    FakeGameProcess game(root_ / "steamapps" / "common" / "Fake Store Game" / "fakestoregame");
    ASSERT_GT(game.pid(), 0);
    Settings settings;
    auto svc = service();
    {
        testing::NormalMode normal;
        auto g = svc.detect_game(json::Json::array(), settings);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->pid, static_cast<std::uint32_t>(game.pid()));
        EXPECT_EQ(g->name, "Fake Store Game");
    }
    // ... but not in test-recorder mode, where only custom games are.
    testing::TestRecorderMode sandbox(root_.string());
    EXPECT_EQ(svc.detect_game(json::Json::array(), settings), std::nullopt);
    settings.custom_games = {{"Mine", {"fakestoregame"}}};
    auto g = svc.detect_game(json::Json::array(), settings);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->name, "Mine");
}

TEST_F(RealProcesses, ProcessTableGivesStartTimeAndArguments) {
    FakeGameProcess game(root_ / "bin" / "fakegame");
    ASSERT_GT(game.pid(), 0);
    const auto table = platform::system_process_table();
    const auto first = table->process(game.pid());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "fakegame");
    EXPECT_GT(first->start_time, 0u);
    EXPECT_EQ(table->process(game.pid())->start_time, first->start_time);
    EXPECT_LE(table->process(::getpid())->start_time, first->start_time);
    const auto args = table->arguments(game.pid());
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (std::vector<std::string>{(root_ / "bin" / "fakegame").string(), "120"}));
    EXPECT_EQ(table->arguments(0), std::nullopt);
}

}  // namespace
}  // namespace vantle::detection
