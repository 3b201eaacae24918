// The desktop machine's window list on a private Xvfb: each window's layer by its kind
// (`_NET_WM_WINDOW_TYPE`), its alpha by its opacity, its owner where it names none, and
// what the daemon's window questions make of them (screen targets, the frontmost window).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "capture/screen_targets.h"
#include "desktop/private_x.h"
#include "detection/window_list.h"
#include "platform/linux/x11/x11.h"

namespace vantle::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::Bystander;
using testing::PrivateX;
using testing::TestWindows;
using testing::window_at;

struct KindsDesktop {
    PrivateX x{1280, 720};
    Platform p;
    KindsDesktop() {
        auto f = make_facilities(system_process_table(), system_info(), nullptr);
        p.displays = f.displays;
        p.windows = f.windows;
        p.screen_capture = f.screen_capture;
        p.processes = system_process_table();
        p.system = system_info();
    }
    // The on-screen windows by title, once `count` of them are listed.
    std::map<std::string, json::Json> listed(std::uint32_t options, std::size_t count) {
        std::map<std::string, json::Json> by_title;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            by_title.clear();
            if (auto list = p.windows->copy_window_info(options, kNullWindowID))
                for (const auto& w : *list) by_title[w[kWindowName].get<std::string>()] = w;
            if (by_title.size() >= count) break;
            std::this_thread::sleep_for(20ms);
        }
        return by_title;
    }
};

TEST(X11WindowKinds, EachWindowsLayerFollowsItsKindAndItsAlphaItsOpacity) {
    KindsDesktop d;
    ASSERT_TRUE(d.x.ok());
    Bystander owner;
    TestWindows make;
    struct Case {
        TestWindows::Options window;
        std::int64_t layer;
        double alpha;
    };
    auto win = [&](std::string title, std::vector<std::string> kinds, std::optional<std::uint32_t> opacity = {}) {
        TestWindows::Options o;
        o.title = std::move(title);
        o.kinds = std::move(kinds);
        o.opacity = opacity;
        o.pid = owner.pid();
        return o;
    };
    const std::vector<Case> cases = {
        {win("Plain", {}), 0, 1.0},
        {win("Normal", {"NORMAL"}), 0, 1.0},
        {win("Dialog", {"DIALOG"}), 0, 1.0},
        {win("Dock", {"DOCK"}), 20, 1.0},
        {win("Toolbar", {"TOOLBAR"}), 3, 1.0},
        {win("Notification", {"NOTIFICATION"}), 25, 1.0},
        {win("Popup menu", {"POPUP_MENU"}), 101, 1.0},
        {win("Combo", {"COMBO"}), 101, 1.0},
        {win("Tooltip", {"TOOLTIP"}), 200, 1.0},
        // The first kind known here counts, in the window's order.
        {win("Unknown first", {"_VANTLE_TEST_KIND", "DOCK", "NORMAL"}), 20, 1.0},
        {win("Opaque", {}, 0xffffffffu), 0, 1.0},
        {win("Half", {}, 0x80000000u), 0, double(0x80000000u) / double(0xffffffffu)},
        {win("Transparent", {}, 0u), 0, 0.0},
    };
    TestWindows::Options desktop = win("Desktop", {"DESKTOP"});
    desktop.width = 1280;
    desktop.height = 720;
    ASSERT_NE(make.make(desktop), 0u);
    for (const auto& c : cases) ASSERT_NE(make.make(c.window), 0u) << c.window.title;

    // The desktop is left out where the caller leaves desktop elements out, and far
    // below every other window where not.
    auto all = d.listed(kWindowListOptionOnScreenOnly, cases.size() + 1);
    ASSERT_TRUE(all.count("Desktop"));
    EXPECT_LT(all["Desktop"][kWindowLayer].get<std::int64_t>(), -1'000'000'000);
    const auto without_desktop =
        d.listed(kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements, cases.size());
    EXPECT_FALSE(without_desktop.count("Desktop"));
    for (const auto& c : cases) {
        const auto it = without_desktop.find(c.window.title);
        ASSERT_NE(it, without_desktop.end()) << c.window.title;
        EXPECT_EQ(it->second[kWindowLayer], c.layer) << c.window.title;
        EXPECT_DOUBLE_EQ(it->second[kWindowAlpha].get<double>(), c.alpha) << c.window.title;
        EXPECT_EQ(it->second[kWindowOwnerPID], owner.pid()) << c.window.title;
    }
}

TEST(X11WindowKinds, AWindowThatNamesNoProcessIsOwnedByTheClientThatMadeIt) {
    KindsDesktop d;
    ASSERT_TRUE(d.x.ok());
    Bystander other;
    TestWindows make;
    TestWindows::Options nameless;
    nameless.title = "Nameless";
    TestWindows::Options named = nameless;
    named.title = "Named";
    named.pid = other.pid();  // what a window names is taken as it is
    ASSERT_NE(make.make(nameless), 0u);
    ASSERT_NE(make.make(named), 0u);
    auto listed = d.listed(kWindowListOptionOnScreenOnly, 2);
    ASSERT_TRUE(listed.count("Nameless") && listed.count("Named"));
    EXPECT_EQ(listed["Nameless"][kWindowOwnerPID], static_cast<std::uint32_t>(getpid()));
    auto self = d.p.processes->process(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(listed["Nameless"][kWindowOwnerName], self->name);
    EXPECT_EQ(listed["Named"][kWindowOwnerPID], other.pid());
    EXPECT_EQ(listed["Named"][kWindowOwnerName], "sleep");
}

// A desktop window across the screen, a game window, and a tall dock of another
// process above the game: only the game is a window to record, and it is the frontmost
// window while the dock is above it.
TEST(X11WindowKinds, ADockAboveTheGameIsNeitherATargetNorTheFrontmostWindow) {
    KindsDesktop d;
    ASSERT_TRUE(d.x.ok());
    Bystander game, shell;
    TestWindows make;
    TestWindows::Options desktop = window_at("Desktop", 0, 0, 1280, 720, 0, shell.pid());
    desktop.kinds = {"DESKTOP"};
    TestWindows::Options play = window_at("The Game", 0, 0, 800, 600, 0, game.pid());
    TestWindows::Options dock = window_at("Panel", 0, 590, 1280, 130, 0, shell.pid());
    dock.kinds = {"DOCK"};
    TestWindows::Options note = window_at("Notice", 900, 20, 300, 130, 0, shell.pid());
    note.kinds = {"NOTIFICATION"};
    for (const auto* o : {&desktop, &play, &dock, &note}) ASSERT_NE(make.make(*o), 0u) << o->title;
    ASSERT_EQ(d.listed(kWindowListOptionOnScreenOnly, 4).size(), 4u);

    const auto targets = capture::collect_screen_targets(d.p);
    std::vector<std::string> titles;
    for (const auto& w : targets.windows) titles.push_back(w.title);
    EXPECT_EQ(titles, std::vector<std::string>{"The Game"});
    EXPECT_EQ(capture::frontmost_window_pid(d.p), game.pid());
    EXPECT_FALSE(capture::has_no_visible_window(d.p, game.pid()));
    EXPECT_TRUE(capture::has_no_visible_window(d.p, shell.pid()));
}

}  // namespace
}  // namespace vantle::platform::x11
