// The clip streak: the free-day walk, the hours left, the file and the rebuild from
// the clip folder.
#include "stats/streak.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include "stats/stats_fixture.h"

namespace vantle::stats {
namespace {

using testing::local_moment;
using testing::slurp;

// `n` consecutive days ending `last` days before 2026-03-20 (0: that day).
ClipDays run_of(int n, int last, ClipDays days = {}) {
    for (int i = 0; i < n; ++i) days.insert(*day_shift("2026-03-20", -(last + i)));
    return days;
}

class StreakRules : public testing::StatsFilesTest {};

TEST_F(StreakRules, TheFreeDayWalk) {
    struct Case {
        const char* what;
        ClipDays days;
        std::uint32_t current, best, free_days, free_used;
        bool today, last_chance;
    };
    // Fourteen days earn two free days, which bridge two missed days before three more.
    ClipDays bridged = run_of(3, 0, run_of(14, 5));
    // A gap of three with a bank of two starts over.
    ClipDays restarted = run_of(3, 0, run_of(14, 6));
    const Case cases[] = {
        {"none", {}, 0, 0, 0, 0, false, false},
        {"three ending today", run_of(3, 0), 3, 3, 0, 0, true, false},
        {"three ending yesterday", run_of(3, 1), 3, 3, 0, 0, false, true},
        {"three ending two days ago", run_of(3, 2), 0, 3, 0, 0, false, false},
        {"seven ending yesterday", run_of(7, 1), 7, 7, 1, 0, false, false},
        {"seven ending two days ago", run_of(7, 2), 7, 7, 0, 1, false, true},
        {"seven ending three days ago", run_of(7, 3), 0, 7, 0, 0, false, false},
        {"bridged", bridged, 17, 17, 0, 0, true, false},
        {"restarted", restarted, 3, 14, 0, 0, true, false},
        {"twenty-one: the bank stops at two", run_of(21, 3), 21, 21, 0, 2, false, true},
        {"not dates and future days", ClipDays{"2026-03-20", "soon", "2026-02-30", "2026-03-21", "2027-01-01"}, 1, 1,
         0, 0, true, false},
    };
    const auto now = local_moment(2026, 3, 20, 12, 0);
    for (const auto& c : cases) {
        const StreakSummary s = streak_summarise(c.days, now);
        EXPECT_EQ(s.current, c.current) << c.what;
        EXPECT_EQ(s.best, c.best) << c.what;
        EXPECT_EQ(s.free_days, c.free_days) << c.what;
        EXPECT_EQ(s.free_used, c.free_used) << c.what;
        EXPECT_EQ(s.today, c.today) << c.what;
        EXPECT_EQ(s.last_chance, c.last_chance) << c.what;
        EXPECT_EQ(s.day, "2026-03-20") << c.what;
    }
}

TEST_F(StreakRules, HoursLeftUntilFourInTheMorning) {
    struct Case {
        std::chrono::system_clock::time_point now;
        std::uint32_t hours;
    };
    const Case utc[] = {
        {local_moment(2026, 3, 10, 23, 30), 5},   // 4 h 30 min
        {local_moment(2026, 3, 10, 3, 0, 30), 1},  // 59 whole minutes
        {local_moment(2026, 3, 10, 4, 0), 24},
        {local_moment(2026, 3, 10, 3, 59, 59), 0},  // no whole minute left
    };
    for (const auto& c : utc) EXPECT_EQ(streak_hours_left(c.now), c.hours);
    // The short night: from 12:00 on 28 March to 04:00 on 29 March is 15 hours.
    use_zone("Europe/Berlin");
    EXPECT_EQ(streak_hours_left(local_moment(2026, 3, 28, 12, 0)), 15u);
    EXPECT_EQ(streak_summarise({}, local_moment(2026, 3, 29, 2, 0)).day, "2026-03-28");
}

TEST(StreakFile, ReadsAndWrites) {
    EXPECT_EQ(streak_encode({"2026-03-02", "2026-03-01"}), R"({"days":["2026-03-01","2026-03-02"]})");
    EXPECT_EQ(streak_decode(R"({"days":["b","a","a"],"x":1})"), (ClipDays{"a", "b"}));
    EXPECT_EQ(streak_decode(R"({"days":[]})"), ClipDays{});
    for (const char* bad : {"{}", R"({"days":"a"})", R"({"days":[1]})", R"({"days":[]}x)", "[]"})
        EXPECT_FALSE(streak_decode(bad)) << bad;
    ClipDays many;
    for (int i = 0; i < 7301; ++i) many.insert(day_text(20000 + i));
    streak_prune(many);
    EXPECT_EQ(many.size(), 7300u);
    EXPECT_EQ(*many.begin(), day_text(20001));
}

class StreakFolder : public testing::StatsFilesTest {
protected:
    // A clip file whose modification time is the local moment given.
    void clip(const std::string& rel, std::chrono::system_clock::time_point at) {
        const auto p = clips() / rel;
        testing::write_file(p, "x");
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
        struct timeval tv[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimes(p.c_str(), tv), 0);
    }
    std::filesystem::path clips() const { return root.path() / "videos" / "vantle"; }
};

TEST_F(StreakFolder, WithoutAFileTheDaysAreRebuiltFromTheClips) {
    // Birth times are today's: only clips whose modification time is set earlier show
    // an earlier day, which is what the rebuild takes.
    set_wall(local_moment(2026, 3, 20, 12, 0));
    clip("A 2026.03.18.mp4", local_moment(2026, 3, 18, 10, 0));
    clip("sub/B.MP4", local_moment(2026, 3, 17, 3, 0));              // counts for the 16th
    clip("sub/deeper/C.mp4", local_moment(2026, 3, 15, 10, 0));      // third level: counts
    clip("sub/deeper/deepest/D.mp4", local_moment(2026, 3, 14, 10, 0));  // fourth: not
    clip("E.cam.mp4", local_moment(2026, 3, 13, 10, 0));             // camera recording
    clip("F (trim).mp4", local_moment(2026, 3, 12, 10, 0));       // trimmed copy
    clip(".hidden/G.mp4", local_moment(2026, 3, 11, 10, 0));
    clip("$RECYCLE/H.mp4", local_moment(2026, 3, 11, 10, 0));
    clip("system volume information/I.mp4", local_moment(2026, 3, 11, 10, 0));
    clip("notes.txt", local_moment(2026, 3, 10, 10, 0));

    const StreakSummary s = streak_compute(clips());
    EXPECT_EQ(s.current, 0u);
    EXPECT_EQ(slurp(config() / "streak.json"), R"({"days":["2026-03-15","2026-03-16","2026-03-18"]})");

    // A save today adds the day; the file is read from now on.
    record_clip_day(clips());
    EXPECT_EQ(slurp(config() / "streak.json"),
              R"({"days":["2026-03-15","2026-03-16","2026-03-18","2026-03-20"]})");
    EXPECT_EQ(streak_compute(clips()).current, 1u);
}

TEST_F(StreakFolder, AnEmptyRecordIsNotRebuiltAndABrokenOneIs) {
    set_wall(local_moment(2026, 3, 20, 12, 0));
    clip("A.mp4", local_moment(2026, 3, 20, 10, 0));
    testing::write_file(config() / "streak.json", R"({"days":[]})");
    EXPECT_EQ(streak_compute(clips()).current, 0u);
    EXPECT_EQ(slurp(config() / "streak.json"), R"({"days":[]})");

    testing::write_file(config() / "streak.json", "{broken");
    EXPECT_EQ(streak_compute(clips()).current, 1u);
    EXPECT_EQ(slurp(config() / "streak.json"), R"({"days":["2026-03-20"]})");
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(config()))
        kept = kept || e.path().filename().string().rfind("streak.broken-", 0) == 0;
    EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace vantle::stats
