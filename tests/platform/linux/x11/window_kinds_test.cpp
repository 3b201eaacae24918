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

// A window across the whole screen that bypasses the window manager (SDL 1.2's full
// screen, naming no process) is its maker's window at the normal layer, in its place in
// the stacking order, with or without a window manager (whose frames hold the managed
// windows). The other windows that bypass the manager are left out: a small menu of
// another program, one across the screen that says it is a menu, one a row short of the
// screen.
TEST(X11WindowKinds, AFullScreenWindowThatBypassesTheManagerIsItsMakersWindow) {
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "with a window manager" : "without a window manager");
        KindsDesktop d;
        ASSERT_TRUE(d.x.ok());
        Bystander game, other;
        TestWindows make;
        // A managed window: in a frame of the manager's, or straight on the root.
        auto client = [&](const std::string& title, int w, int h, std::uint32_t pid) {
            TestWindows::Options o = window_at(title, 0, 0, w, h, 0, pid);
            if (managed) {
                o.parent = make.make(window_at(title + " frame", 0, 0, w, h + 20));
                o.y = 20;
            }
            return make.make(o);
        };
        auto bypassing = [&](const std::string& title, int x, int y, int w, int h, std::optional<std::uint32_t> pid) {
            TestWindows::Options o = window_at(title, x, y, w, h, 0, pid);
            o.override_redirect = true;
            return o;
        };
        const std::uint32_t below = client("Below", 400, 300, other.pid());
        ASSERT_NE(make.make(bypassing("Full Screen", 0, 0, 1280, 720, std::nullopt)), 0u);
        const std::uint32_t above = client("Above", 300, 200, game.pid());
        ASSERT_NE(below, 0u);
        ASSERT_NE(above, 0u);
        ASSERT_NE(make.make(bypassing("Menu", 50, 50, 200, 100, other.pid())), 0u);
        TestWindows::Options menu_across = bypassing("Menu Across", 0, 0, 1280, 720, other.pid());
        menu_across.kinds = {"POPUP_MENU"};
        ASSERT_NE(make.make(menu_across), 0u);
        ASSERT_NE(make.make(bypassing("Short", 0, 0, 1280, 719, other.pid())), 0u);
        if (managed) make.list_managed({below, above});

        std::vector<std::string> titles;
        json::Json full;
        const std::uint32_t on_screen = kWindowListOptionOnScreenOnly | kWindowListExcludeDesktopElements;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (titles.size() < 3 && std::chrono::steady_clock::now() < until) {
            titles.clear();
            if (auto list = d.p.windows->copy_window_info(on_screen, kNullWindowID))
                for (const auto& w : *list) {
                    titles.push_back(w[kWindowName].get<std::string>());
                    if (titles.back() == "Full Screen") full = w;
                }
            if (titles.size() < 3) std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(titles, (std::vector<std::string>{"Above", "Full Screen", "Below"}));
        ASSERT_TRUE(full.is_object());
        EXPECT_EQ(full[kWindowLayer], 0);
        EXPECT_EQ(full[kWindowOwnerPID], static_cast<std::uint32_t>(getpid()));
        EXPECT_EQ(full[kWindowBounds]["Width"], 1280.0);
        EXPECT_EQ(full[kWindowBounds]["Height"], 720.0);
        EXPECT_EQ(capture::frontmost_window_pid(d.p), game.pid());
    }
}

}  // namespace
}  // namespace vantle::platform::x11
