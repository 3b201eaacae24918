// Capture health and release health as their taps follow events, and capture's
// stall and frozen counts reaching the table.
#include "game_fixes/names.h"
#include "health/event_taps.h"

#include <gtest/gtest.h>

#include <limits>

#include "capture/health_port.h"
#include "core/log.h"
#include "core/tap_sink_fixture.h"
#include "health/tables.h"

namespace vantle {
namespace {

using json::Json;

// Checks how emitted events and direct trouble counts change the capture and release health
// tables, and what the name-cleaning rules accept. Each tap test turns on the mirror flag it
// needs, emits events, then inspects the table under its mutex and the fixture's save counters.
// The tables outlive a single test, so they are reset on both sides of each one, and the trouble
// counter is unhooked before the reset.
class HealthTapTest : public testing::TapTest {
protected:
    void SetUp() override {
        TapTest::SetUp();
        reset_health_tables_for_tests();
        health::register_capture_health_tap();
        health::register_release_health_tap();
    }
    void TearDown() override {
        capture::set_capture_trouble_counter(nullptr);
        reset_health_tables_for_tests();
        TapTest::TearDown();
    }
};

TEST_F(HealthTapTest, CaptureHealthFollowsGameSessions) {
    event_mirrors().capture_health = true;
    auto& t = capture_health_table();
    (void)sink->emit("game-started", game("Hades", "HADES.EXE"));
    {
        // The scope drops the lock before the next emit, because the tap updates this same table
        // and a std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lk(t.mu);
        // Has to be an ASSERT: the next line dereferences the optional, which is undefined when no
        // session is open.
        ASSERT_TRUE(t.session);
        EXPECT_EQ(t.session->first, "hades.exe");
        EXPECT_EQ(t.rows.at("hades.exe").name, "Hades");
        EXPECT_EQ(t.rows.at("hades.exe").sessions, 1u);
    }
    EXPECT_EQ(health->capture_saves, 0);  // nothing was closed
    (void)sink->emit("capture-error", nullptr);
    (void)sink->emit("capture-blackframe", nullptr);
    // A second start closes the first session (and saves); a key without .exe opens none.
    (void)sink->emit("game-started", game("Tool", "tool"));
    // Opening a session does not save, closing one does. The error and black frame before it were
    // noted without a save of their own, so the count is exactly one.
    EXPECT_EQ(health->capture_saves, 1);
    {
        std::lock_guard<std::mutex> lk(t.mu);
        EXPECT_FALSE(t.session);
        EXPECT_EQ(t.rows.at("hades.exe").errors, 1u);
        EXPECT_EQ(t.rows.at("hades.exe").black, 1u);
        EXPECT_EQ(t.rows.count("tool"), 0u);
    }
    (void)sink->emit("game-stopped", nullptr);
    EXPECT_EQ(health->capture_saves, 1);  // no session to close
    // A payload that is not an object still closes the session.
    (void)sink->emit("game-started", game("Hades", "hades.exe"));
    (void)sink->emit("game-started", "not an object");
    // The Hades start found no session open and added no save; the malformed start closed Hades
    // and brought the count from 1 to 2.
    EXPECT_EQ(health->capture_saves, 2);
}

TEST_F(HealthTapTest, CaptureHealthTakesAtMost200Games) {
    event_mirrors().capture_health = true;
    auto& t = capture_health_table();
    {
        std::lock_guard<std::mutex> lk(t.mu);
        // Indexing alone creates each default row, g0.exe to g198.exe, which leaves room for one
        // more game.
        for (int i = 0; i < 199; ++i) t.rows["g" + std::to_string(i) + ".exe"];
    }
    (void)sink->emit("game-started", game("New", "new.exe"));  // 199 still takes one
    (void)sink->emit("game-started", game("Newer", "newer.exe"));
    std::lock_guard<std::mutex> lk(t.mu);
    // new.exe became row 200. The start of newer.exe still ended that session, but the full table
    // took no new row, so no session is open afterwards.
    EXPECT_EQ(t.rows.size(), 200u);
    EXPECT_EQ(t.rows.count("newer.exe"), 0u);
    EXPECT_FALSE(t.session);
}

TEST_F(HealthTapTest, CaptureTroublesCountAgainstTheOpenSessionOnly) {
    event_mirrors().capture_health = true;
    auto& t = capture_health_table();
    capture::count_capture_trouble(capture::CaptureTrouble::Stall);  // no session: nothing
    (void)sink->emit("game-started", game("Hades", "hades.exe"));
    capture::count_capture_trouble(capture::CaptureTrouble::Stall);
    capture::count_capture_trouble(capture::CaptureTrouble::Frozen);
    {
        std::lock_guard<std::mutex> lk(t.mu);
        // Overwrites the 1 counted just above with the largest 32-bit value, so that one more
        // frozen count would wrap to 0 if the addition were unchecked.
        t.rows.at("hades.exe").frozen = std::numeric_limits<std::uint32_t>::max();
    }
    capture::count_capture_trouble(capture::CaptureTrouble::Frozen);  // saturates
    (void)sink->emit("game-stopped", nullptr);
    capture::count_capture_trouble(capture::CaptureTrouble::Stall);  // closed: nothing
    std::lock_guard<std::mutex> lk(t.mu);
    // Three stalls were reported, before, during and after the session, and the middle one alone
    // is counted.
    EXPECT_EQ(t.rows.at("hades.exe").stalls, 1u);
    EXPECT_EQ(t.rows.at("hades.exe").frozen, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(HealthTapTest, ReleaseHealthCountsAndKeepsFourVersions) {
    event_mirrors().release_health = true;
    auto& t = release_health_table();
    {
        std::lock_guard<std::mutex> lk(t.mu);
        t.loaded = true;
        // Fills the table to its limit of four, so the row for the running version has to push one
        // out.
        for (const char* v : {"0.7.1", "0.7.10", "0.7.2", "0.7.50"}) t.versions[v];
    }
    (void)sink->emit("game-started", game("Tool", "tool"));  // no key, still counted
    (void)sink->emit("clip-saved", "/x.mp4");
    (void)sink->emit("clip-save-failed", "no");
    (void)sink->emit("capture-error", "boom");
    std::lock_guard<std::mutex> lk(t.mu);
    // Four seeded rows plus the running version make five, and 0.7.1, the lowest, is dropped. The
    // size is asserted first because the row is then fetched with at().
    ASSERT_EQ(t.versions.size(), 4u);
    EXPECT_EQ(t.versions.count("0.7.1"), 0u);
    const auto& row = t.versions.at(PROGRAM_VERSION);
    EXPECT_EQ(row.capture_starts, 1u);
    EXPECT_EQ(row.saves, 1u);
    EXPECT_EQ(row.save_failures, 1u);
    EXPECT_EQ(row.capture_errors, 1u);
    // Unlike capture health, which saves when a session closes, each of the four counted events
    // here causes its own save.
    EXPECT_EQ(health->release_saves, 4);
}

TEST(NameRules, DisplayNamesAndGameKeys) {
    // Trimming covers the ideographic space U+3000 as well as ASCII blanks. A name that is empty
    // after trimming gives no value.
    EXPECT_EQ(game_fixes::clean_game_name("  Hades \u3000"), "Hades");
    EXPECT_FALSE(game_fixes::clean_game_name("   "));
    // Control characters refuse the whole name instead of being stripped: DEL here, and the C1
    // control U+0085 on the next line.
    EXPECT_FALSE(game_fixes::clean_game_name("a\x7f"));
    EXPECT_FALSE(game_fixes::clean_game_name("a\u0085b"));
    // 80 is the longest accepted length and 81 is refused, not cut short. The inputs are ASCII, so
    // they do not show whether bytes or characters are counted.
    EXPECT_TRUE(game_fixes::clean_game_name(std::string(80, 'x')));
    EXPECT_FALSE(game_fixes::clean_game_name(std::string(81, 'x')));

    // The result is trimmed and lowercased, which lets differently typed names share one table
    // key.
    EXPECT_EQ(game_fixes::clean_exe_name(" Game.EXE "), "game.exe");
    EXPECT_EQ(game_fixes::clean_exe_name("a.exe"), "a.exe");
    // Something must stand before the extension, the extension itself is required, and a path
    // separator is refused rather than cut away.
    EXPECT_FALSE(game_fixes::clean_exe_name(".exe"));
    EXPECT_FALSE(game_fixes::clean_exe_name("game"));
    EXPECT_FALSE(game_fixes::clean_exe_name("dir/game.exe"));
    // The limit includes the extension: 117 + 4 = 121 is refused, while 116 + 4 = 120 passes.
    EXPECT_FALSE(game_fixes::clean_exe_name(std::string(117, 'x') + ".exe"));
    EXPECT_TRUE(game_fixes::clean_exe_name(std::string(116, 'x') + ".exe"));
}

}  // namespace
}  // namespace vantle
