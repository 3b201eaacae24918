// Batching and clip decisions with times handed in: when a batch is due, and what the
// one decision of a batch is.
#include <gtest/gtest.h>

#include "autoclip/batch.h"

namespace vantle::autoclip {
namespace {

// The batch tests write their times as millisecond offsets from this value, which is large enough
// for T - 30000 to stay positive in unsigned arithmetic.
constexpr std::uint64_t T = 1'700'000'000'000;

// The kind is the first argument here but the last member of AutoEvent, so the aggregate below
// depends on the order of that struct's members. The defaults give an 8 s hold, priority 10 and no
// count.
AutoEvent batch_ev(std::uint8_t kind, std::string label, std::uint64_t at, std::uint64_t hold = 8000,
                   std::uint32_t priority = 10, std::uint32_t count = 0) {
    return AutoEvent{std::move(label), at, hold, priority, count, kind};
}

AutoConfig batch_config() {
    AutoConfig c;
    c.events = default_auto_clips_events();
    c.session_limit = 20;
    return c;
}

TEST(AutoBatch, ALoneOffKindIsSkippedWhenItsHoldEnds) {
    const AutoConfig c = batch_config();
    std::uint32_t count = 0;
    // A plain kill is off in the built-in table. One millisecond before its hold ends, the call
    // returns nothing and must leave the batch as it was; at 8000 ms it returns a skip, empties
    // the batch and takes no slot from the session count.
    std::vector<AutoEvent> batch{batch_ev(Cs2Kill, "Kill", T)};
    EXPECT_TRUE(batch_due(batch, T + 7999, c, true, count).empty());
    EXPECT_EQ(batch.size(), 1u);
    auto d = batch_due(batch, T + 8000, c, true, count);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_FALSE(d[0].save);
    EXPECT_EQ(d[0].reason, SkipReason::NothingEnabled);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(count, 0u);
}

TEST(AutoBatch, AnAceIsDueAfterItsHoldAndItsLengthCountsWholeSecondsUp) {
    const AutoConfig c = batch_config();
    struct Case {
        std::uint64_t decided_at;
        std::uint32_t seconds;
    };
    // The length is the time since the event, rounded up to whole seconds, plus the 15 s the ace's
    // row asks for before it: 8000 ms gives 8 + 15 = 23, while 8150 ms rounds up to 9 and gives
    // 24.
    for (const Case& k : {Case{T + 8000, 23}, Case{T + 8150, 24}}) {
        std::uint32_t count = 0;
        std::vector<AutoEvent> batch{batch_ev(Cs2Ace, "Ace", T, 8000, 60, 5)};
        EXPECT_TRUE(batch_due(batch, T + 7999, c, true, count).empty());
        auto d = batch_due(batch, k.decided_at, c, true, count);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_TRUE(d[0].save);
        EXPECT_EQ(d[0].seconds, k.seconds);
        EXPECT_EQ(d[0].label, "Ace");
        EXPECT_EQ(d[0].lead_kind, Cs2Ace);
        EXPECT_EQ(d[0].title, Cs2);
        EXPECT_EQ(count, 1u);
    }
}

TEST(AutoBatch, FollowUpsKeepTheBatchOpenButNeverPastSixtySeconds) {
    const AutoConfig c = batch_config();
    std::uint32_t count = 0;
    // t, t+5, t+10 with 8 s holds: due at t+18, one clip of 18 + 10 s.
    std::vector<AutoEvent> batch{batch_ev(Cs2Multikill, "2K", T, 8000, 30, 2),
                                 batch_ev(Cs2Kill, "Kill", T + 5000), batch_ev(Cs2Multikill, "3K", T + 10000, 8000, 40, 3)};
    // The holds end at T + 8000, T + 13000 and T + 18000, and the latest end decides. The plain
    // kill is off, yet it stays among the events of the clip.
    EXPECT_TRUE(batch_due(batch, T + 17999, c, true, count).empty());
    auto d = batch_due(batch, T + 18000, c, true, count);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].seconds, 28u);
    EXPECT_EQ(d[0].events.size(), 3u);
    EXPECT_EQ(d[0].first_ms, T);

    // An event every 5 s: decided at t + 60 s all the same.
    batch.clear();
    // The last event is at T + 60000 and its own hold would run to T + 68000. The cap counts from
    // the first event, so it ends the wait earlier.
    for (std::uint64_t at = T; at <= T + 60000; at += 5000) batch.push_back(batch_ev(Cs2Multikill, "2K", at, 8000, 30, 2));
    EXPECT_TRUE(batch_due(batch, T + 59999, c, true, count).empty());
    d = batch_due(batch, T + 60000, c, true, count);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].seconds, 60u + 10u);
}

TEST(AutoBatch, TheLeadingEventAndTheLabels) {
    const AutoConfig c = batch_config();
    std::uint32_t count = 0;
    // Priority 99 does not let the plain kill lead, because its kind is off; it gives no label
    // either. Among the others the multikill leads with 50, its label comes first, and the two
    // equal "Kill" labels become one.
    std::vector<AutoEvent> batch{batch_ev(Cs2Knife, "Kill", T, 0, 10), batch_ev(Cs2Knife, "Kill", T + 1, 0, 10),
                                 batch_ev(Cs2Multikill, "Triple kill", T + 2, 0, 50, 3), batch_ev(Cs2Kill, "Off", T + 3, 0, 99)};
    // Calling decide_batch directly leaves out the question of whether the batch is due, so only
    // the choice of the lead is tested.
    BatchDecision d = decide_batch(batch, T + 5000, c, true, count);
    EXPECT_EQ(d.label, "Triple kill");
    EXPECT_EQ(d.labels, (std::vector<std::string>{"Triple kill", "Kill"}));
    EXPECT_EQ(d.events.size(), 4u);  // the kind that is off travels along

    // Equal priorities: the later time leads; equal times too: the first to arrive.
    batch = {batch_ev(Cs2Knife, "first", T, 0, 10), batch_ev(Cs2Zeus, "later", T + 1, 0, 10)};
    EXPECT_EQ(decide_batch(batch, T + 5000, c, true, count).label, "later");
    batch = {batch_ev(Cs2Knife, "first", T, 0, 10), batch_ev(Cs2Zeus, "second", T, 0, 10)};
    EXPECT_EQ(decide_batch(batch, T + 5000, c, true, count).label, "first");
}

TEST(AutoBatch, SkipsForIdleRecorderAndSessionLimit) {
    AutoConfig c = batch_config();
    std::uint32_t count = 0;
    std::vector<AutoEvent> batch{batch_ev(Cs2Ace, "Ace", T, 8000, 60, 5)};
    // The fourth argument says whether the recorder is capturing. A skip uses the batch up just as
    // a save does, which is why each later case fills it again.
    BatchDecision d = decide_batch(batch, T + 8000, c, false, count);
    EXPECT_FALSE(d.save);
    EXPECT_EQ(d.reason, SkipReason::NotCapturing);
    EXPECT_TRUE(batch.empty());

    // The limit is reached when the count equals session_limit, here 20, and a skip leaves the
    // count alone. From 19 one more save fits and takes the last slot.
    count = 20;
    batch = {batch_ev(Cs2Ace, "Ace", T, 8000, 60, 5)};
    d = decide_batch(batch, T + 8000, c, true, count);
    EXPECT_FALSE(d.save);
    EXPECT_EQ(d.reason, SkipReason::SessionLimit);
    EXPECT_EQ(count, 20u);
    count = 19;  // a failed save gave its slot back
    batch = {batch_ev(Cs2Ace, "Ace", T, 8000, 60, 5)};
    EXPECT_TRUE(decide_batch(batch, T + 8000, c, true, count).save);
    EXPECT_EQ(count, 20u);
}

TEST(AutoBatch, AClockThatSteppedBackGivesJustTheLeadTime) {
    const AutoConfig c = batch_config();
    std::uint32_t count = 0;
    std::vector<AutoEvent> batch{batch_ev(Cs2Ace, "Ace", T, 8000, 60, 5), batch_ev(Cs2Knife, "Knife kill", T, 8000, 44)};
    // The decision comes 30 s before the events, where a plain unsigned subtraction would wrap to
    // a huge length. The elapsed part counts as zero, so only the 15 s before the event remain.
    BatchDecision d = decide_batch(batch, T - 30000, c, true, count);
    EXPECT_TRUE(d.save);
    EXPECT_EQ(d.seconds, 15u);
}

TEST(AutoKinds, QualifiesCountsMinOnlyForTheCountedKinds) {
    AutoEventMap m = default_auto_clips_events();
    // Each row changed here sets up one rule: a missing row, a minimum on kinds that are counted,
    // a minimum on the knife, which is not counted, and a key that names no kind.
    m.erase("cs2_ace");
    m["cs2_multikill"] = AutoEventCfg{true, 10, 3, 3};
    m["cs2_knife"] = AutoEventCfg{true, 8, 3, 3};
    m["rl_goal"] = AutoEventCfg{true, 8, 4, 2};
    m["not_a_kind"] = AutoEventCfg{true, 99, 99, 0};
    struct Case {
        std::uint8_t kind;
        std::uint32_t count;
        bool want;
    };
    // The last field of a row is the minimum count. The multikill needs 3 and the goal 2, but the
    // knife passes with 0 in spite of its 3. The plain kill fails with 5 because its row is off.
    for (const Case& k : {Case{Cs2Multikill, 2, false}, Case{Cs2Multikill, 3, true}, Case{Cs2Knife, 0, true},
                          Case{Cs2Ace, 0, true}, Case{RlGoal, 0, false}, Case{RlGoal, 1, false}, Case{RlGoal, 2, true},
                          Case{Cs2Kill, 5, false}}) {
        EXPECT_EQ(qualifies(m, AutoEvent{"x", 0, 0, 0, k.count, k.kind}), k.want)
            << kind_name(k.kind) << " count " << k.count;
    }
    // A missing row falls back to the built-in one.
    EXPECT_EQ(event_cfg_for(m, Cs2Ace), (AutoEventCfg{true, 15, 4, 0}));
    // Raw numbers tie these kinds to their titles, so moving one of them to another title's range
    // fails here.
    EXPECT_EQ(kind_title(45), Steam);
    EXPECT_EQ(kind_title(24), Dota2);
    EXPECT_EQ(title_key(kind_title(36)), "rl");
}

}  // namespace
}  // namespace vantle::autoclip
