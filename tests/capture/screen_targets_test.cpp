/*
 * Checks how the displays and windows of a simulated machine become the list of things that can be
 * captured. SetUp loads one JSON scenario into the machine's world before each fixture test, so
 * those tests share its displays, windows and pointer. The list is read whole, turned into JSON,
 * or asked for a single target, while title cleaning is tested alone, without a machine. A window
 * added to the scenario can shift the indexes used below.
 */
#include "capture/screen_targets.h"

#include <gtest/gtest.h>

#include "capture/sim_fixture.h"
#include "util/text.h"

namespace vantle::capture {
namespace {

using json::Json;
using vantle::testing::SimMachine;

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct TargetsTest : ::testing::Test {
    SimMachine m{true, false};
    void SetUp() override {
        m.procs->add(500, 1, "fakegame");
        m.procs->add(501, 1, "VANTLED");
        m.procs->add(502, 1, "explorer.exe");
        // Bounds are x, y, width, height. Of these sixteen windows five are expected in the list,
        // in this order: Fake Game, Small, Chat, the long title and Terminal. Narrow and Small
        // mark the size limit: 159 wide is left out, 160x120 is still in.
        Json windows = Json::array({
            Json{{"pid", 60}, {"owner_name", "Dock"}, {"title", "Dock"}, {"bounds", {0, 900, 1512, 82}}},
            Json{{"owner", "fakegame"}, {"title", "Fake Game"}, {"bounds", {0, 0, 1280, 720}}},
            Json{{"pid", 61}, {"owner_name", "Narrow"}, {"title", "Narrow"}, {"bounds", {0, 0, 159, 400}}},
            Json{{"pid", 62}, {"owner_name", "Small"}, {"title", "Small"}, {"bounds", {0, 0, 160, 120}}},
            Json{{"pid", 63}, {"owner_name", "Chat"}, {"title", "\u200B\u200D Chat \u200C\u00AD"},
                 {"bounds", {0, 0, 400, 300}}},
            Json{{"pid", 64}, {"owner_name", "\u200B\u200C"}, {"title", "\u200D\uFEFF"},
                 {"bounds", {0, 0, 400, 300}}},
            Json{{"pid", 65}, {"owner_name", "Long"}, {"title", repeat("\u00E9", 300)}, {"bounds", {0, 0, 400, 300}}},
            Json{{"owner", "$parent"}, {"title", "Vantle"}, {"bounds", {0, 0, 800, 600}}},
            Json{{"owner", "$self"}, {"title", "Own"}, {"bounds", {0, 0, 800, 600}}},
            Json{{"owner", "VANTLED"}, {"title", "Another"}, {"bounds", {0, 0, 800, 600}}},
            Json{{"pid", 66}, {"owner_name", "Terminal"}, {"title", ""}, {"bounds", {0, 0, 640.4, 480.6}}},
            Json{{"owner", "explorer.exe"}, {"title", "Program Manager"}, {"bounds", {0, 0, 800, 600}}},
            Json{{"pid", 67}, {"owner_name", "Menu"}, {"title", "Menu"}, {"layer", 25}, {"bounds", {0, 0, 800, 600}}},
            Json{{"pid", 68}, {"owner_name", "Ghost"}, {"title", "Ghost"}, {"alpha", 0.0}, {"bounds", {0, 0, 800, 600}}},
            Json{{"pid", 69}, {"owner_name", "Hidden"}, {"title", "Hidden"}, {"onscreen", false},
                 {"bounds", {0, 0, 800, 600}}},
            Json{{"pid", 70}, {"owner_name", "Help"}, {"title", "Tiny help"}, {"number", 4000},
                 {"bounds", {0, 0, 100, 100}}},
        });
        // The main display comes second here, so finding it first in the result proves a
        // reordering. The pointer at x -100.5 lies in display 2, which spans -1920 to 0.
        Json scenario{
            {"displays",
             Json::array({Json{{"id", 2}, {"bounds", {-1920, 0, 1920, 1080}}},
                          Json{{"id", 1}, {"bounds", {0, 0, 1512, 982}}, {"scale", 2}, {"main", true},
                               {"builtin", true}}})},
            {"windows", windows},
            {"pointer", {-100.5, 500}}};
        auto r = m.world->load_scenario(scenario);
        ASSERT_TRUE(r.ok()) << r.error();
    }
};

TEST_F(TargetsTest, MonitorsMainFirst) {
    auto t = collect_screen_targets(*m.platform);
    ASSERT_EQ(t.monitors.size(), 2u);
    const auto& main = t.monitors[0];
    EXPECT_EQ(main.id, "1");
    EXPECT_EQ(main.name, "Display 1");
    EXPECT_EQ(main.model, "Built-in display");
    EXPECT_TRUE(main.primary);
    EXPECT_FALSE(main.under_cursor);
    // Width is in points: the display's scale of 2 does not turn 1512 into 3024.
    EXPECT_EQ(main.width, 1512u);
    const auto& left = t.monitors[1];
    EXPECT_EQ(left.id, "2");
    EXPECT_EQ(left.name, "Display 2");
    EXPECT_EQ(left.model, std::nullopt);
    EXPECT_EQ(left.left, -1920);
    EXPECT_TRUE(left.under_cursor);
    EXPECT_FALSE(left.primary);

    platform::sim::Faults f;
    f.pointer_unreadable = true;
    m.world->set_faults(f);
    for (const auto& mon : list_display_targets(*m.platform)) EXPECT_FALSE(mon.under_cursor);
}

TEST_F(TargetsTest, WindowsFilteredAndCleaned) {
    auto t = collect_screen_targets(*m.platform);
    std::vector<std::string> titles;
    for (const auto& w : t.windows) titles.push_back(w.title);
    ASSERT_EQ(titles.size(), 5u) << json::dump(screen_targets_to_json(t));
    EXPECT_EQ(titles[0], "Fake Game");
    EXPECT_EQ(titles[1], "Small");
    EXPECT_EQ(titles[2], "Chat");
    // The 300 characters are cut to 120 counted as characters; 120 bytes of UTF-8 would hold only
    // 60 of them.
    EXPECT_EQ(titles[3], repeat("\u00E9", 120));
    EXPECT_EQ(titles[4], "Terminal");  // no title: the owner's name
    EXPECT_EQ(t.windows[0].exe, "fakegame");
    EXPECT_EQ(t.windows[0].pid, 500u);
    // Fractional sizes are rounded to the nearest whole number: 640.4 gives 640 and 480.6 gives
    // 481.
    EXPECT_EQ(t.windows[4].width, 640u);
    EXPECT_EQ(t.windows[4].height, 481u);

    const Json j = screen_targets_to_json(t);
    EXPECT_EQ(j["portal"], false);
    EXPECT_EQ(j["regions"], true);
    EXPECT_EQ(j["monitors"][0],
              (Json{{"id", "1"}, {"name", "Display 1"}, {"model", "Built-in display"}, {"width", 1512},
                    {"height", 982}, {"left", 0}, {"top", 0}, {"primary", true}, {"under_cursor", false}}));
    // An unknown model leaves the key out altogether; it is not written as null.
    EXPECT_FALSE(j["monitors"][1].contains("model"));
    EXPECT_EQ(j["windows"][0],
              (Json{{"id", std::to_string(t.windows[0].window_number)}, {"title", "Fake Game"}, {"exe", "fakegame"},
                    {"pid", 500}, {"minimized", false}, {"width", 1280}, {"height", 720}}));
}

TEST_F(TargetsTest, FindingOneTarget) {
    EXPECT_TRUE(find_display_target(*m.platform, "2").ok());
    // Ids are matched as text, so 02 does not find display 2.
    auto missing = find_display_target(*m.platform, "02");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "That display is no longer connected.");
    // 4294967296 is one past the largest unsigned 32-bit number. Negative, zero, too large and
    // unused numbers all give nullopt.
    for (std::int64_t n : {-1LL, 0LL, 4294967296LL, 123456LL}) EXPECT_EQ(find_window_target(*m.platform, n), std::nullopt);
    auto help = find_window_target(*m.platform, 4000);  // the list's size rule does not apply
    ASSERT_TRUE(help);
    EXPECT_EQ(help->title, "Tiny help");
    EXPECT_EQ(help->exe, "Help");
    // The Dock is refused by number too. Its height of 82 is not the reason, as the 100x100 Help
    // window was found.
    const auto dock = m.world->window_number("Dock");
    EXPECT_EQ(find_window_target(*m.platform, dock), std::nullopt);
}

TEST(ScreenTitles, Cleaning) {
    EXPECT_EQ(clean_display_title("  a\u200Bb\u2060c\u200E  "), "abc");
    // White space is trimmed at the ends only, so a tab inside stays; the ideographic space U+3000
    // counts as white space too.
    EXPECT_EQ(clean_display_title("tab\tkept"), "tab\tkept");
    EXPECT_EQ(clean_display_title("\u3000wide\u3000"), "wide");
    for (char32_t c : {0x00ADu, 0x034Fu, 0x061Cu, 0x115Fu, 0x1160u, 0x17B4u, 0x17B5u, 0x180Bu, 0x180Eu, 0x200Bu,
                       0x200Eu, 0x200Fu, 0x202Au, 0x202Eu, 0x2060u, 0x206Fu, 0x3164u, 0xFEFFu, 0xFFA0u, 0xFFF9u,
                       0xFFFBu})
        EXPECT_TRUE(is_invisible_format_char(c)) << std::hex << static_cast<std::uint32_t>(c);
    // The joiners U+200C and U+200D are not in the set, though the window test shows them removed
    // from the ends of a title. U+180F, U+2070 and U+FFFC come right after members of the set.
    for (char32_t c : {0x200Cu, 0x200Du, 0x0041u, 0x180Fu, 0xFFFCu, 0x2070u}) EXPECT_FALSE(is_invisible_format_char(c));
}

}  // namespace
}  // namespace vantle::capture
