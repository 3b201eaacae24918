/*
 * Checks when HDR capture is chosen, which tone-mapping numbers follow from a display's headroom,
 * and how that headroom is read from the screens. The choice combines the headroom with two flags,
 * an environment variable, a game fix lookup and a latch. The last three outlive a single test, so
 * the fixture clears them before and after each one. Each test starts with display 1 well inside
 * HDR range and changes one condition at a time.
 */
#include "capture/hdr.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "game_fixes/flags.h"
#include "capture/sim_fixture.h"

namespace vantle::capture {
namespace {

using vantle::testing::SimMachine;

class HdrTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Done first because a latch left set by an earlier test would turn every choice to Off.
        hdr_testing::reset();
        ::unsetenv("VANTLE_HDR");
        set_game_fix_lookup(nullptr);
        // Display 1 has a current headroom of 2.0 and a potential one of 4.0.
        machine.world->set_headroom(1, 2.0, 4.0);
    }
    void TearDown() override {
        ::unsetenv("VANTLE_HDR");
        set_game_fix_lookup(nullptr);
        hdr_testing::reset();
    }
    const platform::Platform& p() { return *machine.platform; }
    SimMachine machine;
};

TEST_F(HdrTest, ModeDecision) {
    EXPECT_EQ(choose_hdr_mode(p(), 1, true, true), HdrMode::Auto);
    EXPECT_EQ(choose_hdr_mode(p(), std::nullopt, true, true), HdrMode::Off);
    EXPECT_EQ(choose_hdr_mode(p(), 1, false, true), HdrMode::Off);
    EXPECT_EQ(choose_hdr_mode(p(), 1, true, false), HdrMode::Off);
    // The current headroom decides, not the potential one, which stays at 4.0: 1.05 is still too
    // little and 1.06 is enough.
    machine.world->set_headroom(1, 1.05, 4.0);
    EXPECT_EQ(choose_hdr_mode(p(), 1, true, true), HdrMode::Off);
    machine.world->set_headroom(1, 1.06, 4.0);
    EXPECT_EQ(choose_hdr_mode(p(), 1, true, true), HdrMode::Auto);

    ::setenv("VANTLE_HDR", "0", 1);
    EXPECT_EQ(choose_hdr_mode(p(), 1, true, true), HdrMode::Off);
    // Only "0" and the exact lower-case "force" have an effect. Other values, the empty one
    // included, act as if the variable were unset.
    for (const char* other : {"1", "FORCE", ""}) {
        ::setenv("VANTLE_HDR", other, 1);
        EXPECT_EQ(choose_hdr_mode(p(), 1, true, true), HdrMode::Auto) << other;
    }
    ::setenv("VANTLE_HDR", "force", 1);
    // Forcing overrides missing headroom and an unknown display, but neither of the two flags.
    machine.world->set_headroom(1, 1.0, 1.0);
    EXPECT_EQ(choose_hdr_mode(p(), 1, true, true), HdrMode::Forced);
    EXPECT_EQ(choose_hdr_mode(p(), std::nullopt, true, true), HdrMode::Forced);
    EXPECT_EQ(choose_hdr_mode(p(), 1, false, true), HdrMode::Off);
    EXPECT_EQ(choose_hdr_mode(p(), 1, true, false), HdrMode::Off);
    // Answers false for this one fix, which beats even "force".
    set_game_fix_lookup([](std::string_view f) { return f != "hdr_tonemap"; });
    EXPECT_EQ(choose_hdr_mode(p(), 1, true, true), HdrMode::Off);
    set_game_fix_lookup(nullptr);
    // The variable still says "force" and the lookup is gone, so the latch alone causes the Off.
    set_hdr_latch();
    EXPECT_EQ(choose_hdr_mode(p(), 1, true, true), HdrMode::Off);
}

TEST_F(HdrTest, Parameters) {
    struct Case {
        bool forced;
        std::optional<Headroom> h;
        ToneMapParams want;
    };
    // The peak follows the current headroom, held between 1.5 and 40: 1.06 gives 1.5, 2.0 stays
    // and 64 gives 40. The knee drops to 0.85 only above the threshold of the mode choice, and
    // forcing ignores the headroom altogether.
    for (const Case& c : {Case{false, std::nullopt, {1.0f, 1.5f, 1.0f}},
                          Case{true, Headroom{3.0, 4.0}, {1.0f, 1.5f, 1.0f}},
                          Case{false, Headroom{1.05, 4.0}, {1.0f, 1.5f, 1.0f}},
                          Case{false, Headroom{1.06, 4.0}, {1.0f, 1.5f, 0.85f}},
                          Case{false, Headroom{2.0, 4.0}, {1.0f, 2.0f, 0.85f}},
                          Case{false, Headroom{64.0, 64.0}, {1.0f, 40.0f, 0.85f}}}) {
        const auto got = tone_map_params(c.forced, c.h);
        EXPECT_EQ(got.exposure, c.want.exposure);
        EXPECT_EQ(got.peak, c.want.peak);
        EXPECT_EQ(got.knee, c.want.knee);
    }
}

TEST_F(HdrTest, HeadroomFromTheScreens) {
    auto h = screen_headroom(p(), 1);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->current, 2.0);
    EXPECT_EQ(h->potential, 4.0);
    EXPECT_EQ(screen_headroom(p(), 9), std::nullopt);
    // Whole numbers keep their ".0" in the text.
    EXPECT_EQ(headroom_debug(h), "Some(Headroom { current: 2.0, potential: 4.0 })");
    EXPECT_EQ(headroom_debug(Headroom{1.06, 1.5}), "Some(Headroom { current: 1.06, potential: 1.5 })");
    EXPECT_EQ(headroom_debug(std::nullopt), "None");

    // Without the windowing toolkit there is no headroom, so HDR is only ever forced.
    SimMachine bare;
    platform::sim::Faults f;
    f.appkit_missing = true;
    bare.world->set_faults(f);
    // Set high on purpose, so that only the missing toolkit can explain the absent headroom.
    bare.world->set_headroom(1, 3.0, 3.0);
    hdr_testing::reset();
    EXPECT_EQ(screen_headroom(*bare.platform, 1), std::nullopt);
    EXPECT_EQ(choose_hdr_mode(*bare.platform, 1, true, true), HdrMode::Off);
    ::setenv("VANTLE_HDR", "force", 1);
    EXPECT_EQ(choose_hdr_mode(*bare.platform, 1, true, true), HdrMode::Forced);
}

}  // namespace
}  // namespace vantle::capture
