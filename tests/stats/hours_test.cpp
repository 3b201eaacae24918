// Play hours: the stats day, the play clock over a manual clock, the file and the
// summary of `get_hours`.
#include "stats/hours.h"

#include <gtest/gtest.h>

#include "stats/stats_fixture.h"

namespace vantle::stats {
namespace {

using namespace std::chrono_literals;
using testing::local_moment;
using testing::slurp;
using Mono = platform::Clock::MonoTime;

// Play time travels from ticks to `hours.json` and on to the summary, and these tests check each
// stage along with the date rules beneath it. A tick carries a monotonic moment and perhaps a game
// name; the time between ticks is gathered in memory and credited in whole seconds to a game and
// to the stats day, which follows the wall clock. The gathered time is shared state that outlives
// a call, so the order of ticks, clock jumps and flushes decides the expected text. Days turn at
// 04:00 local time, hence the cases that switch the process time zone and put it back.
TEST(StatsDay, TurnsAtFourLocalTimeAlsoWhenTheClocksChange) {
    struct Case {
        const char* zone;
        int y, mo, d, h, mi;
        const char* day;
    };
    // The day follows the local hour, not the time elapsed since midnight: 04:00 on 25 October in
    // Berlin comes five hours after midnight, yet it opens the new day just as in UTC.
    const Case cases[] = {
        {"UTC", 2026, 3, 2, 2, 30, "2026-03-01"},
        {"UTC", 2026, 3, 2, 4, 0, "2026-03-02"},
        {"UTC", 2026, 3, 10, 3, 59, "2026-03-09"},
        {"UTC", 2026, 3, 10, 4, 1, "2026-03-10"},
        {"UTC", 2026, 1, 1, 1, 0, "2025-12-31"},
        // The night the clocks go forward: 04:30 is four hours of local time after
        // 00:30, though only three hours of elapsed time.
        {"Europe/Berlin", 2026, 3, 29, 4, 30, "2026-03-29"},
        {"Europe/Berlin", 2026, 3, 29, 3, 59, "2026-03-28"},
        {"Europe/Berlin", 2026, 10, 25, 4, 0, "2026-10-25"},
    };
    const char* old = ::getenv("TZ");
    // The text is copied because `setenv` may invalidate what `getenv` returned; afterwards `old`
    // only tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        // `local_moment` converts in the zone in force, so it has to run after `tzset`.
        EXPECT_EQ(stats_day_at(local_moment(c.y, c.mo, c.d, c.h, c.mi)), c.day) << c.zone << " " << c.h << ":" << c.mi;
    }
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

TEST(StatsDay, DayArithmetic) {
    // The same shift gives the 28th in 2026 and the 29th in 2024, a leap year.
    EXPECT_EQ(day_shift("2026-03-01", -1), "2026-02-28");
    EXPECT_EQ(day_shift("2024-03-01", -1), "2024-02-29");
    EXPECT_EQ(day_shift("2025-12-31", 1), "2026-01-01");
    // The form is exact: four-digit year, hyphens, digits to the end, and a date that exists.
    for (const char* bad : {"2026-02-30", "2026-13-01", "26-01-01", "2026/01/01", "2026-01-1x", ""})
        EXPECT_FALSE(day_number(bad)) << bad;
}

TEST(HoursFileText, IsCompactInFieldOrderAndReadsStrictly) {
    HoursFile f;
    // Days and games given out of order are written sorted by key, and the empty `sent` is written
    // too, so equal contents give equal text.
    f.days = {{"2026-03-02", 5}, {"2026-03-01", 7}};
    f.games = {{"Zed", 1}, {"Abe", 11}};
    f.site_public = true;
    const std::string text = hours_encode(f);
    EXPECT_EQ(text,
              R"({"days":{"2026-03-01":7,"2026-03-02":5},"games":{"Abe":11,"Zed":1},"sent":{},"site_public":true})");
    auto back = hours_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->days, f.days);
    EXPECT_TRUE(back->site_public);

    // Strict reading still allows absent members, which take their defaults, and unknown ones,
    // which are passed over.
    auto partial = hours_decode(R"({"games":{"A":3},"other":[1]})");
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->games.at("A"), 3u);
    EXPECT_FALSE(partial->site_public);
    // One bad value, a repeated key or a root that is not an object rejects the whole text; no
    // partial result comes back.
    for (const char* bad : {R"({"days":{"2026-03-01":-1}})", R"({"days":{"2026-03-01":1.5}})",
                            R"({"days":{"a":1},"days":{}})", R"({"site_public":1})", R"({"days":[]} x)", "[]",
                            R"({"sent":{"a":"1"}})"})
        EXPECT_FALSE(hours_decode(bad)) << bad;
}

class HoursTest : public testing::StatsFilesTest {
protected:
    void SetUp() override {
        StatsFilesTest::SetUp();
        // Noon is far from the turn at 04:00, so ticks of a few minutes stay on 2026-03-10 unless
        // a test jumps the clock.
        set_wall(testing::local_moment(2026, 3, 10, 12, 0));
    }
    std::string hours_text() { return slurp(config() / "hours.json"); }
    void tick(const std::optional<std::string>& game) { hours_tick(game, mono); }
    // Both clocks move by the same step: `mono` measures the time between ticks and the manual
    // clock decides the day. `set_wall` alone changes the day without adding play time.
    void tick_after(std::chrono::milliseconds d, const std::optional<std::string>& game) {
        mono += d;
        clock->advance(d);
        tick(game);
    }
    Mono mono = Mono(std::chrono::hours(1));
};

TEST_F(HoursTest, SixtySecondsOfPlayAreCreditedAtTheSixtiethTick) {
    tick("Game");  // the first tick has no earlier one and counts nothing
    // After these the total is 59 s, still in memory and one second short of being written.
    for (int i = 0; i < 59; ++i) tick_after(1s, "Game");
    EXPECT_FALSE(std::filesystem::exists(config() / "hours.json"));
    tick_after(1s, "Game");
    EXPECT_EQ(hours_text(), R"({"days":{"2026-03-10":60},"games":{"Game":60},"sent":{},"site_public":false})");
}

TEST_F(HoursTest, GapsGameChangesAndTicksWithoutAGame) {
    tick("Old");
    tick_after(6s, "Old");  // a gap over 5 s counts nothing
    // Fifteen ticks of 2 s gather 30 s, below the 60 s that cause a write.
    for (int i = 0; i < 15; ++i) tick_after(2s, "Old");
    EXPECT_FALSE(std::filesystem::exists(config() / "hours.json"));
    tick_after(2s, "New");  // the old game gets its 30 s at once; these 2 s are the new game's
    EXPECT_EQ(hours_text(), R"({"days":{"2026-03-10":30},"games":{"Old":30},"sent":{},"site_public":false})");

    // Together with the 2 s from the change of game this makes 2.999 s.
    tick_after(999ms, "New");
    tick_after(0ms, std::nullopt);  // 2.999 s gathered: 2 s credited, 999 ms stay
    EXPECT_EQ(hours_text(),
              R"({"days":{"2026-03-10":32},"games":{"New":2,"Old":30},"sent":{},"site_public":false})");

    // Ticks without a game while under a second is gathered do not write the file.
    struct stat before {};
    ASSERT_EQ(::stat((config() / "hours.json").c_str(), &before), 0);
    // The inode is compared because a file replaced by a rename gets a new one, even when its text
    // is the same.
    for (int i = 0; i < 5; ++i) tick_after(2s, std::nullopt);
    struct stat after {};
    ASSERT_EQ(::stat((config() / "hours.json").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The 999 ms pass to the next game with what it plays.
    tick_after(2s, "New");
    tick_after(1s, "New");
    hours_flush();
    EXPECT_EQ(hours_text(),
              R"({"days":{"2026-03-10":35},"games":{"New":5,"Old":30},"sent":{},"site_public":false})");
}

TEST_F(HoursTest, PlayAcrossFourInTheMorningGoesToTwoStatsDays) {
    set_wall(testing::local_moment(2026, 3, 10, 3, 58));
    tick("Game");
    // Thirty ticks reach exactly 60 s and are credited while the day is still 9 March.
    for (int i = 0; i < 30; ++i) tick_after(2s, "Game");  // to 03:59
    tick_after(2s, std::nullopt);
    // Only the wall clock jumps; `mono` stands still, so the resuming tick adds nothing for the
    // pause.
    set_wall(testing::local_moment(2026, 3, 10, 4, 1));
    tick("Game");  // play resumes
    for (int i = 0; i < 10; ++i) tick_after(2s, "Game");
    // The 20 s of the new day are below the writing threshold and reach the file only through the
    // flush.
    hours_flush();
    EXPECT_EQ(hours_text(),
              R"({"days":{"2026-03-09":60,"2026-03-10":20},"games":{"Game":80},"sent":{},"site_public":false})");
}

TEST_F(HoursTest, ABrokenFileIsKeptAsideAndTheNextCreditStartsAnew) {
    testing::write_file(config() / "hours.json", R"({"days":{"2026-03-01":-5},"games":{"Old":99}})");
    EXPECT_EQ(hours_load().days.size(), 0u);
    bool kept = false;
    // The name is searched by its prefix, as the rest of it is not fixed.
    for (const auto& e : std::filesystem::directory_iterator(config()))
        if (e.path().filename().string().rfind("hours.broken-", 0) == 0) {
            kept = true;
            EXPECT_EQ(slurp(e.path()), R"({"days":{"2026-03-01":-5},"games":{"Old":99}})");
        }
    EXPECT_TRUE(kept);
    tick("Game");
    tick_after(2s, "Game");
    // A tick without a game credits the 2 s at once; "Old" from the broken file is not carried
    // over.
    tick_after(0s, std::nullopt);
    EXPECT_EQ(hours_text(), R"({"days":{"2026-03-10":2},"games":{"Game":2},"sent":{},"site_public":false})");
}

TEST_F(HoursTest, SummaryOfANewInstallationAndOfAWrittenFile) {
    EXPECT_EQ(json::dump(hours_summary_json(hours_summary())),
              R"({"today_seconds":0,"top_games":[],"total_seconds":0,"week_seconds":0})");

    HoursFile f;
    // All five days add up to 1241, and the week is 200 + 30 + 4 = 234.
    f.days = {{"2026-03-02", 1000}, {"2026-03-04", 200}, {"2026-03-09", 30}, {"2026-03-10", 4}, {"2026-03-11", 7}};
    // Five of the seven games are listed, so "E" and "G" drop out; "B" and "C" tie at 300 and are
    // ordered by name.
    f.games = {{"A", 100}, {"B", 300}, {"C", 300}, {"D", 50}, {"E", 10}, {"F", 200}, {"G", 5}};
    hours_save(f);
    // Today 2026-03-10: the week is 03-04 to 03-10; a day eight days ago, and one
    // after today, count only in the total.
    EXPECT_EQ(json::dump(hours_summary_json(hours_summary())),
              R"({"today_seconds":4,"top_games":[{"name":"B","seconds":300},{"name":"C","seconds":300},)"
              R"({"name":"F","seconds":200},{"name":"A","seconds":100},{"name":"D","seconds":50}],)"
              R"("total_seconds":1241,"week_seconds":234})");
}

}  // namespace
}  // namespace vantle::stats
