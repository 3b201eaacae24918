/*
 * Checks how a stored choice of display, window or region becomes a concrete target to capture,
 * and which sentence comes back when it can't. A simulated machine supplies two displays, windows
 * and processes; each test resolves choices against it and compares the target's fields, its JSON
 * and its description. Resolving looks at the machine as it is at that moment, so removing a
 * process or a display makes a choice that worked before fail. The strict number parser is checked
 * on its own at the end.
 */
#include "capture/screen_choice.h"

#include <gtest/gtest.h>

#include "capture/sim_fixture.h"

namespace vantle::capture {
namespace {

using json::Json;
using vantle::testing::SimMachine;

// Holds a game window of process 500, a window with neither title nor owner name, and a Dock
// window that exists but can't be captured. Window numbers are looked up after the scenario loads,
// so tests must use `game` and `blank` instead of fixed numbers.
struct ChoiceTest : ::testing::Test {
    SimMachine m{true, false};
    std::string game, blank;  // window numbers
    void SetUp() override {
        m.procs->add(500, 1, "fakegame");
        m.procs->add(501, 1, "blank");
        Json scenario{
            {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}},
                                      Json{{"id", 2}, {"bounds", {1920, 0, 1280, 720}}}})},
            {"windows",
             Json::array({Json{{"owner", "fakegame"}, {"title", "Fake Game"}, {"bounds", {0, 0, 1280, 720}}},
                          Json{{"owner", "blank"}, {"owner_name", ""}, {"title", ""}, {"bounds", {0, 0, 300, 200}}},
                          Json{{"pid", 60}, {"owner_name", "Dock"}, {"title", "Dock"}, {"number", 4001},
                               {"bounds", {0, 1000, 1920, 80}}}})}};
        auto r = m.world->load_scenario(scenario);
        ASSERT_TRUE(r.ok()) << r.error();
        game = std::to_string(m.world->window_number("Fake Game"));
        // "0" would mean that no such window was found, and the tests would then fail for a
        // misleading reason.
        ASSERT_NE(game, "0");
        // The empty title finds the blank window, the only one in the scenario without a title.
        blank = std::to_string(m.world->window_number(""));
        ASSERT_NE(blank, "0");
    }
    // With `check_pid` off, `pid` is ignored and the window number alone decides.
    Result<ScreenTarget> resolve(const Choice& c, bool check_pid = false, std::uint32_t pid = 0) {
        return resolve_screen_target(*m.platform, c, check_pid, pid);
    }
};

TEST_F(ChoiceTest, ResolvesDisplaysWindowsAndRegions) {
    auto mon = resolve(Choice::monitor("2"));
    ASSERT_TRUE(mon.ok()) << mon.error();
    EXPECT_EQ(mon->display_id, 2u);
    // A display belongs to no process, so its pid is 0; a window target in turn has display 0.
    EXPECT_EQ(mon->pid, 0u);
    EXPECT_EQ(capture_target_json(*mon),
              (Json{{"kind", "monitor"}, {"id", "2"}, {"name", "Display 2"}, {"width", 1280}, {"height", 720},
                    {"record", false}}));
    EXPECT_EQ(screen_target_description(*mon), "Display 2");

    // The pid check passes because process 500 owns the window.
    auto win = resolve(Choice::window(game), true, 500);
    ASSERT_TRUE(win.ok()) << win.error();
    EXPECT_EQ(win->window_number, std::stoull(game));
    EXPECT_EQ(win->display_id, 0u);
    EXPECT_EQ(win->pid, 500u);
    EXPECT_EQ(capture_target_json(*win),
              (Json{{"kind", "window"}, {"id", game}, {"name", "Fake Game"}, {"app", "fakegame"}, {"width", 1280},
                    {"height", 720}, {"record", false}}));
    EXPECT_EQ(screen_target_description(*win), "window \"Fake Game\" of fakegame");
    // A window with a leading plus sign keeps its id text as given.
    EXPECT_EQ(resolve(Choice::window("+" + game))->id, "+" + game);

    // No title and no owner name: listed under its process name.
    auto untitled = resolve(Choice::window(blank));
    ASSERT_TRUE(untitled.ok()) << untitled.error();
    EXPECT_EQ(untitled->name, "blank");
    EXPECT_EQ(untitled->app, "blank");

    // The size is rounded down to even, 641 × 361 to 640 × 360, while the corner stays at (100,
    // 50).
    auto reg = resolve(Choice::region("1", 100, 50, 641, 361));
    ASSERT_TRUE(reg.ok()) << reg.error();
    EXPECT_EQ(capture_target_json(*reg),
              (Json{{"kind", "region"}, {"id", "1"}, {"name", "Display 1"}, {"width", 640}, {"height", 360},
                    {"record", false}, {"region", {100, 50, 640, 360}}}));
    EXPECT_EQ(reg->display_id, 1u);
    EXPECT_EQ(screen_target_description(*reg), "Display 1 640x360");

    ScreenTarget nameless = *win;
    // Without an app the description shows a question mark, but the JSON leaves the key out
    // instead of writing a null.
    nameless.app.reset();
    EXPECT_EQ(screen_target_description(nameless), "window \"Fake Game\" of ?");
    EXPECT_FALSE(capture_target_json(nameless).contains("app"));
}

// A region must measure at least 64 points each way after rounding, lie wholly on its display and
// not cover all of it. On the 1920 × 1080 display, 1016 + 64 = 1080 just fits and 1017 + 64 = 1081
// doesn't. The overflow rows guard the sum: in 32 bits 4294967295 + 64 wraps to 63 and would seem
// to lie inside.
TEST_F(ChoiceTest, RegionRules) {
    struct Case {
        std::uint32_t x, y, w, h;
        bool ok;
        // Read only in rows that succeed, so refused rows leave them at 0.
        std::uint32_t even_w = 0, even_h = 0;
    };
    const Case cases[] = {
        {0, 0, 65, 400, true, 64, 400},        // rounded down to even
        {0, 0, 63, 400, false},                // too narrow
        {0, 0, 400, 63, false},                // too low
        {0, 0, 1920, 1080, false},             // the whole display
        {0, 0, 1918, 1080, true, 1918, 1080},  // two points narrower
        {1, 0, 1918, 1080, true, 1918, 1080},  // narrower and not at the corner
        {1, 0, 1920, 1080, false},             // off the right edge
        {0, 1016, 64, 64, true, 64, 64},       // touching the bottom edge
        {0, 1017, 64, 64, false},              // over it
        {4294967295u, 0, 64, 64, false},       // overflows 32 bits
        {0, 4294967290u, 64, 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        auto r = resolve(Choice::region("1", c.x, c.y, c.w, c.h));
        ASSERT_EQ(r.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error(), kRegionUnusable);
            continue;
        }
        // Rounding changes only the size, so x and y must come back as given.
        EXPECT_EQ(r->region, (ScreenRegion{c.x, c.y, c.even_w, c.even_h}));
        EXPECT_EQ(r->width, c.even_w);
        EXPECT_EQ(r->height, c.even_h);
    }
}

// Ids are text and are matched strictly, so a stray space or sign fails. 4294967297 is 2^32 + 1
// and would turn into window 1 if cut to 32 bits; the twenty-digit id doesn't fit in 64 bits at
// all. Window 4001 is the Dock's: it exists, yet it gets the same sentence as a closed one.
TEST_F(ChoiceTest, GoneTargetsGiveTheirSentence) {
    const struct {
        Choice choice;
        bool check_pid;
        std::uint32_t pid;
        const char* error;
    } cases[] = {
        {Choice::monitor("3"), false, 0, kDisplayGone},
        {Choice::monitor(" 1"), false, 0, kDisplayGone},
        {Choice::region("3", 0, 0, 100, 100), false, 0, kDisplayGone},
        // The display is checked before the region's size.
        {Choice::region("3", 0, 0, 1, 1), false, 0, kDisplayGone},
        {Choice::window("abc"), false, 0, kWindowClosed},
        {Choice::window(""), false, 0, kWindowClosed},
        {Choice::window("+"), false, 0, kWindowClosed},
        {Choice::window("12 "), false, 0, kWindowClosed},
        {Choice::window("99999999999999999999"), false, 0, kWindowClosed},
        {Choice::window("-5"), false, 0, kWindowClosed},
        {Choice::window("4294967297"), false, 0, kWindowClosed},
        {Choice::window("777"), false, 0, kWindowClosed},
        {Choice::window("4001"), false, 0, kWindowClosed},  // not capturable
    };
    for (const auto& c : cases) {
        // Puts the choice into the failure message, since the rows have no names.
        SCOPED_TRACE(json::dump(choice_to_value(c.choice)));
        auto r = resolve(c.choice, c.check_pid, c.pid);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }

    // A remembered window whose number now belongs to another program.
    EXPECT_EQ(resolve(Choice::window(game), true, 4242).error(), kWindowClosed);
    // The same wrong pid does no harm when the check is off.
    EXPECT_TRUE(resolve(Choice::window(game), false, 4242).ok());
    // The window goes with its process; the display when it is unplugged.
    m.procs->remove(500);
    // No pid check is asked for here: losing the process is enough to close its window.
    EXPECT_EQ(resolve(Choice::window(game)).error(), kWindowClosed);
    ASSERT_TRUE(m.world->remove_display(2));
    EXPECT_EQ(resolve(Choice::monitor("2")).error(), kDisplayGone);
}

// The whole text must be one decimal number with at most one sign, so spaces, exponents, hex and
// fractions give nothing instead of a partial value.
TEST(SignedDecimal, ReadsOnlyWholeSignedNumbers) {
    EXPECT_EQ(parse_signed_decimal("42"), 42);
    EXPECT_EQ(parse_signed_decimal("+42"), 42);
    EXPECT_EQ(parse_signed_decimal("-42"), -42);
    EXPECT_EQ(parse_signed_decimal("9223372036854775807"), INT64_MAX);
    // The lowest value has no positive counterpart in 64 bits, so reading the digits first and
    // negating afterwards would overflow. Both limits are accepted and one step past either is
    // refused.
    EXPECT_EQ(parse_signed_decimal("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", "+", "-", "9223372036854775808", "-9223372036854775809", "1e3", "0x10", " 1", "+-1",
                            "1.0"})
        EXPECT_EQ(parse_signed_decimal(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace vantle::capture
