// Capture health: sessions and their seconds on the injected clock, the notes, the
// switch with its custom-game exclusions, and the file.
#include "health/capture_health.h"

#include <gtest/gtest.h>

#include "capture/health_port.h"
#include "health/event_taps.h"
#include "health/health_fixture.h"
#include "settings/record.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using testing::HealthHomeTest;

// Drives capture health end to end: events emitted on the sink open, close and annotate a game
// session, a hand-advanced clock supplies its length, and results are read from the in-memory
// table or the saved file. The table is shared state behind a mutex, so direct reads take its
// lock. Setup registers the tap first and then turns tracking on without exclusions. Sessions are
// keyed by lowercased executable name.
class CaptureHealthTest : public HealthHomeTest {
protected:
    void SetUp() override {
        HealthHomeTest::SetUp();
        health::register_capture_health_tap();
        capture_health_switch(true, {});
    }
    void TearDown() override {
        // The counter is global to the process, so it is cleared before the fixture goes, or a
        // later test's troubles could still reach this table.
        capture::set_capture_trouble_counter(nullptr);
        HealthHomeTest::TearDown();
    }
    void start(const std::string& name, const std::string& exe) {
        (void)sink->emit("game-started", json::Json{{"name", name}, {"executable", exe}});
    }
    std::map<std::string, CaptureHealthRow> on_disk() { return read_capture_health(file("capture-health.json")); }
    // Returns a copy, so the lock is released before the caller asserts or emits again. A missing
    // key makes at() throw, which fails the test rather than adding an empty row.
    CaptureHealthRow in_memory(const std::string& key) {
        auto& t = capture_health_table();
        std::lock_guard<std::mutex> lk(t.mu);
        return t.rows.at(key);
    }
};

TEST_F(CaptureHealthTest, SessionsCreditWholeSecondsAndCarryTheFraction) {
    start("Game", "Game.EXE");
    EXPECT_FALSE(exists("capture-health.json"));  // nothing ended yet
    clock->advance(90s);
    start("Game", "game.exe");
    // The second start credits the first session's 90 seconds and counts itself before the save,
    // hence two sessions. Both spellings of the executable land in one row.
    EXPECT_EQ(file("capture-health.json"),
              R"({"game.exe":{"name":"Game","sessions":2,"seconds":90,"stalls":0,"black":0,"frozen":0,"errors":0}})");

    clock->advance(100400ms);
    // Credits a session that stays open: 90 + 100 = 190 whole seconds, with 0.4 kept for the next
    // credit.
    capture_health_tick(clock->now(), true);
    EXPECT_EQ(on_disk()["game.exe"].seconds, 190u);
    clock->advance(50900ms);
    (void)sink->emit("game-stopped", nullptr);
    EXPECT_EQ(on_disk()["game.exe"].seconds, 241u);  // 0.4 + 50.9 = 51.3 -> 51
}

TEST_F(CaptureHealthTest, NotesCountAgainstTheRunningGameOnly) {
    (void)sink->emit("capture-error", "x");  // no session: nothing
    start("Game", "game.exe");
    (void)sink->emit("capture-error", "x");
    (void)sink->emit("capture-blackframe", nullptr);
    // Stall and frozen counts arrive by this direct call, not as sink events, yet land in the same
    // row.
    capture::count_capture_trouble(capture::CaptureTrouble::Stall);
    capture::count_capture_trouble(capture::CaptureTrouble::Frozen);
    auto row = in_memory("game.exe");
    EXPECT_EQ(row.errors, 1u);
    EXPECT_EQ(row.black, 1u);
    EXPECT_EQ(row.stalls, 1u);
    EXPECT_EQ(row.frozen, 1u);
    EXPECT_FALSE(exists("capture-health.json"));  // a note waits for the next save
    capture_health_flush();
    EXPECT_EQ(on_disk()["game.exe"].errors, 1u);

    // A start that is not a game ends the running session but tracks nothing.
    start("Tool", "tool");
    (void)sink->emit("capture-error", "x");
    EXPECT_EQ(in_memory("game.exe").errors, 1u);
}

TEST_F(CaptureHealthTest, SwitchExcludesCustomGamesAndOffForgetsEverything) {
    start("Game", "game.exe");
    start("Mine", "mine.exe");
    ASSERT_TRUE(exists("capture-health.json"));
    // The custom game is given as a full path in mixed case, yet it matches the key mine.exe. Its
    // existing row goes at once, even though its session is the one running.
    capture_health_switch(true, {CustomGame{"Mine", {"C:\\Games\\MINE.exe"}}});
    {
        auto& t = capture_health_table();
        std::lock_guard<std::mutex> lk(t.mu);
        EXPECT_EQ(t.rows.count("mine.exe"), 0u);
        EXPECT_EQ(t.rows.count("game.exe"), 1u);
    }
    start("Mine", "mine.exe");  // excluded: no session
    (void)sink->emit("capture-error", "x");
    EXPECT_EQ(in_memory("game.exe").errors, 0u);

    capture_health_switch(false, {});
    EXPECT_FALSE(exists("capture-health.json"));
    start("Game", "game.exe");
    capture_health_switch(true, {});
    (void)sink->emit("capture-error", "x");  // the session was forgotten
    // Taken after the last emit and held to the end of the test; std::mutex is not recursive, so
    // nothing below may lock the table again.
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    EXPECT_TRUE(t.rows.empty());
}

TEST(CaptureHealthFile, ReadingRules) {
    // A row may be an array, read by position as name, sessions, seconds, or an object read by
    // key, where the unknown x is ignored and absent counts stay zero.
    auto rows = read_capture_health(R"({"a.exe":["A",2,90],"b.exe":{"errors":3,"x":1}})");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows["a.exe"].name, "A");
    EXPECT_EQ(rows["a.exe"].sessions, 2u);
    EXPECT_EQ(rows["a.exe"].seconds, 90u);
    EXPECT_EQ(rows["b.exe"].errors, 3u);
    // A repeated key, a negative count, a top level that is not an object, or trailing content
    // each yields no rows at all.
    for (const char* bad : {R"({"a.exe":{"black":1,"black":1}})", R"({"a.exe":{"black":-1}})", "[]", "{} {}"})
        EXPECT_TRUE(read_capture_health(bad).empty()) << bad;
}

}  // namespace
}  // namespace vantle
