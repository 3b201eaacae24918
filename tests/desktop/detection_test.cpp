// Game detection on the desktop machine: the X windows of a private Xvfb and this
// machine's real process table. A full-screen window of a program named like a browser
// is refused by the foreground rule; a packaged game run from /usr/games (bound there
// in the game's own mount namespace) is taken by it and offered by the game picker.
//
// These run in-process outside test-recorder mode: the daemon in test-recorder mode
// records custom games only and never applies the foreground rule, and in normal mode
// it would see every process of a machine shared with other test runs.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/private_x.h"
#include "detection/bundles.h"
#include "detection/detector.h"
#include "detection/fixtures.h"
#include "detection/window_list.h"
#include "e2e/harness.h"
#include "games/picker.h"
#include "platform/linux/x11/x11.h"

extern char** environ;

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The desktop machine's windows, displays and processes (no sound, no keys).
std::shared_ptr<platform::Platform> desktop_platform() {
    auto p = std::make_shared<platform::Platform>();
    p->processes = platform::system_process_table();
    p->system = platform::system_info();
    p->clock = platform::system_clock();
    auto x = platform::x11::make_facilities(p->processes, p->system, {});
    p->displays = std::move(x.displays);
    p->windows = std::move(x.windows);
    return p;
}

// Waits until the frontmost real window on the display belongs to `pid`.
bool wait_front_window(const platform::Platform& p, pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
        for (const auto& w : capture::list_onscreen_windows(p, true)) {
            if (!capture::is_real_window(w)) continue;
            if (w.owner_pid == static_cast<std::uint32_t>(pid)) return true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// True when this process may run a program in a mount namespace of its own.
bool can_mount_privately() {
    std::vector<std::string> args{"unshare", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) args.push_back("--map-root-user");
    args.insert(args.end(), {"sh", "-c", "mount --bind /tmp /mnt"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class DesktopDetection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x_.ok());
        detection::bundles_testing::clear_cache();
        p_ = desktop_platform();
    }

    TestGame::Options full_screen(const std::string& name) const {
        TestGame::Options o;
        o.title = "Detect " + name;
        o.width = 640;
        o.height = 360;
        o.tone_hz = 0;
        o.dir = root_.path() / "bin";
        o.name = name;
        return o;
    }

    PrivateX x_{640, 360};
    NormalMode normal_;
    TempDir root_;
    std::shared_ptr<platform::Platform> p_;
};

TEST_F(DesktopDetection, AFullScreenBrowserIsRefused) {
    TestGame browser(full_screen("chromium"));
    ASSERT_TRUE(wait_front_window(*p_, browser.pid()));
    EXPECT_EQ(detection::foreground_verdict(*p_, {}, {}, nullptr), std::nullopt);

    // The same program under another name is a game by the full-screen rule: the name
    // alone refused it.
    browser.kill();
    TestGame game(full_screen("desktopgame"));
    ASSERT_TRUE(wait_front_window(*p_, game.pid()));
    const auto v = detection::foreground_verdict(*p_, {}, {}, nullptr);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->rule, detection::ForegroundRule::Fullscreen);
    EXPECT_EQ(v->game.pid, static_cast<std::uint32_t>(game.pid()));
}

TEST_F(DesktopDetection, APackagedGameInUsrGamesIsTakenAndOffered) {
    if (!can_mount_privately()) GTEST_SKIP() << "no mount namespace can be made here (unshare --mount refused)";
    const std::string name = "packagedgame" + std::to_string(::getpid());
    TestGame::Options o = full_screen(name);
    o.mount_at = "/usr/games";
    TestGame game(o);
    ASSERT_TRUE(wait_front_window(*p_, game.pid()));
    const std::string path = "/usr/games/" + name;

    const auto v = detection::foreground_verdict(*p_, {}, {}, nullptr);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->rule, detection::ForegroundRule::Fullscreen);
    EXPECT_EQ(v->game.pid, static_cast<std::uint32_t>(game.pid()));
    EXPECT_EQ(v->game.path, path);

    bool listed = false;
    for (const auto& app : games::list_running_apps(*p_)) {
        if (app.exe_path != path) continue;
        listed = true;
        EXPECT_EQ(app.executable, name);
        EXPECT_TRUE(app.has_window);
        EXPECT_EQ(app.window_title, o.title);
    }
    EXPECT_TRUE(listed) << "the game under /usr/games is not offered by the picker";
}

}  // namespace
}  // namespace vantle::testing
