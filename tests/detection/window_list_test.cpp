/*
 * Puts simulated windows into a SimMachine and checks what the window functions make of them:
 * which records are dropped, which fields fall back to a default, and which process counts as
 * frontmost or visible. Windows enter the world by two routes, as raw dictionaries that can hold
 * malformed values or as a WindowSpec filled field by field. Results come back in the order the
 * windows were added, so the indexes and the frontmost answer depend on the order of the add
 * calls.
 */
#include "detection/window_list.h"

#include <gtest/gtest.h>

#include "capture/sim_fixture.h"
#include "capture/window_wait.h"

namespace vantle::capture {
namespace {

using json::Json;
using vantle::testing::SimMachine;

// A null pid or bounds leaves its key out altogether, which keeps a missing key distinct from one
// of the wrong type. The extras are written last and so replace any key set before them.
Json dict(Json pid, Json bounds, Json extra = Json::object()) {
    Json d{{"kCGWindowNumber", 10}, {"kCGWindowOnscreen", true}};
    if (!pid.is_null()) d["kCGWindowOwnerPID"] = pid;
    if (!bounds.is_null()) d["kCGWindowBounds"] = bounds;
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
}
Json box(double w, double h) { return Json{{"X", 0}, {"Y", 0}, {"Width", w}, {"Height", h}}; }

void add_raw(SimMachine& m, Json d) {
    platform::sim::WindowSpec w;
    w.raw = std::move(d);
    m.world->add_window(w);
}

TEST(WindowList, RecordsAndTheirDefaults) {
    SimMachine m;
    add_raw(m, dict(42, box(800, 600), {{"kCGWindowOwnerName", "Game"}, {"kCGWindowName", "Level 1"},
                                        {"kCGWindowLayer", 0}, {"kCGWindowAlpha", 0.5}}));
    add_raw(m, dict("42", box(800, 600)));                   // owner not a number
    add_raw(m, dict(42, nullptr));                           // no bounds
    add_raw(m, dict(42, Json{{"X", 0}, {"Y", 0}, {"Width", 5}}));  // incomplete bounds
    add_raw(m, dict(-7, box(100, 100), {{"kCGWindowOwnerName", 5}, {"kCGWindowLayer", "top"}}));
    add_raw(m, dict(43.5, box(100, 100)));                   // a fraction is no process id
    add_raw(m, Json::array({1, 2}));                         // not a dictionary
    auto list = list_onscreen_windows(*m.platform, false);
    // The first and fifth records remain. Both carry window number 10, so records with the same
    // number are not merged.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].owner_pid, 42u);
    EXPECT_EQ(list[0].owner_name, "Game");
    EXPECT_EQ(list[0].window_name, "Level 1");
    EXPECT_EQ(list[0].alpha, 0.5);
    EXPECT_EQ(list[0].width, 800);
    EXPECT_EQ(list[1].owner_pid, 0u);  // negative becomes 0
    // A name of 5 and a layer of "top" have the wrong type; they cost the field its value but not
    // the record its place. The absent alpha reads as opaque.
    EXPECT_EQ(list[1].owner_name, "");
    EXPECT_EQ(list[1].layer, 0);
    EXPECT_EQ(list[1].alpha, 1.0);
}

TEST(WindowList, FrontmostAndVisibility) {
    SimMachine m;
    auto add = [&](std::uint32_t pid, double w, double h, std::int64_t layer, std::optional<double> alpha,
                   bool onscreen = true) {
        platform::sim::WindowSpec s;
        s.fixed_pid = pid;
        s.bounds = {0, 0, w, h};
        s.layer = layer;
        s.alpha = alpha.value_or(1.0);
        s.onscreen = onscreen;
        m.world->add_window(s);
    };
    // Order matters here: the first window that qualifies wins, so 14 is the answer although 15 is
    // larger. Its 64.0 by 64.0 passes where a width of 63.9 does not, so the lower limit is
    // inclusive.
    add(10, 2000, 30, 25, 1.0);      // a menu bar item
    add(11, 63.9, 500, 0, 1.0);      // too narrow
    add(12, 500, 500, 0, 0.0);       // transparent overlay
    add(13, 500, 500, 0, 1.0, false);  // off screen
    add(14, 64.0, 64.0, 0, 1.0);
    add(15, 900, 900, 0, 1.0);
    EXPECT_EQ(frontmost_window_pid(*m.platform), 14u);
    EXPECT_TRUE(has_no_visible_window(*m.platform, 10));
    EXPECT_TRUE(has_no_visible_window(*m.platform, 12));
    EXPECT_TRUE(has_no_visible_window(*m.platform, 13));
    EXPECT_FALSE(has_no_visible_window(*m.platform, 15));
    EXPECT_TRUE(has_no_visible_window(*m.platform, 99));
    platform::sim::Faults f;
    f.window_list_fails = true;
    m.world->set_faults(f);
    // A failed read of the window list looks the same to the caller as an empty screen; there is
    // no separate error.
    EXPECT_TRUE(list_onscreen_windows(*m.platform, true).empty());
    EXPECT_EQ(frontmost_window_pid(*m.platform), std::nullopt);
}

TEST(WindowEntries, MalformedEntriesAreSkippedAndKindsChecked) {
    SimMachine m;
    add_raw(m, Json{{"kCGWindowNumber", 5}, {"kCGWindowOwnerPID", 9}, {"kCGWindowBounds", Json::object()},
                    {"kCGWindowIsOnscreen", true}, {"kCGWindowName", 12}});
    // Window numbers must fit an unsigned 32-bit value: -5 and 4294967296 (2^32) drop their
    // records. The pid 4294967295 below is the largest such value and is kept.
    add_raw(m, Json{{"kCGWindowNumber", -5}, {"kCGWindowOwnerPID", 9}, {"kCGWindowBounds", box(1, 1)}});
    add_raw(m, Json{{"kCGWindowNumber", 4294967296ll}, {"kCGWindowOwnerPID", 9}, {"kCGWindowBounds", box(1, 1)}});
    add_raw(m, Json{{"kCGWindowNumber", 6}, {"kCGWindowOwnerPID", 4294967295ll}, {"kCGWindowBounds", box(1, 1)},
                    {"kCGWindowIsOnscreen", 1}, {"kCGWindowAlpha", "x"}});
    add_raw(m, Json{{"kCGWindowNumber", 7}, {"kCGWindowOwnerPID", 9}, {"kCGWindowBounds", "0,0,1,1"}});
    auto list = list_windows(*m.platform, 0, 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].number, 5u);
    // Missing members count as 0 here, whereas list_onscreen_windows drops a record whose bounds
    // lack one. Bounds of another type, such as the string given for window 7, still drop the
    // record.
    EXPECT_EQ(list[0].width, 0.0);  // a bounds dictionary without members
    EXPECT_TRUE(list[0].onscreen);
    EXPECT_EQ(list[0].window_name, "");
    EXPECT_EQ(list[1].owner_pid, 4294967295u);
    EXPECT_FALSE(list[1].onscreen);  // a number is not a boolean
    EXPECT_EQ(list[1].alpha, 1.0);
    EXPECT_EQ(find_window(*m.platform, 6)->owner_pid, 4294967295u);
    EXPECT_EQ(find_window(*m.platform, 0), std::nullopt);
    EXPECT_EQ(find_window(*m.platform, 8), std::nullopt);
}

}  // namespace
}  // namespace vantle::capture
