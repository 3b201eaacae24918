// The moment decision: grouping and scoring, the checks in their order, cooldown and
// session limits, session expiry and ids.
#include <gtest/gtest.h>

#include <cstdlib>

#include "streamer/moments.h"

namespace vantle::streamer {
namespace {

// A whole minute, so times up to 59,999 ms later still give the session id 2026-01-01T00-00.
constexpr std::uint64_t T0 = 1'767'225'600'000;  // 2026-01-01 00:00:00 UTC

// Sets the zone from a static object's constructor, which runs before main and so before the
// tests. The session ids expected below are UTC clock times and would differ under a machine's own
// zone.
struct UtcZone {
    UtcZone() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};
const UtcZone utc_zone;

// Takes source, score and time first because the tests vary those; the struct's own field order is
// different.
MomentCandidate cand(MomentSource s, std::uint32_t score, std::uint64_t at, std::string reason = "r") {
    return MomentCandidate{std::move(reason), at, score, s};
}

// Sets the capture status and nothing else. The waits, the minimum score, the cooldown and the
// limits tested below are not set here, so a change to their values shows up as failures in this
// file.
StreamerConfig config() {
    StreamerConfig c;
    c.capture = StatusName::Capturing;
    return c;
}

// A source counts once, with its highest score, and a second source adds 10 to the best one: 62
// and 55 give 62 + 10 = 72, while mic 55 and mic 70 stay at 70. Chat 80 with a hotkey at 100 would
// be 110 and is capped at 100. Sources and reasons are ordered by falling score, ties in order of
// arrival.
TEST(MomentDecision, GroupsMergeIntoOneScoredMoment) {
    struct Case {
        const char* name;
        std::vector<MomentCandidate> group;
        std::uint32_t score;
        std::vector<MomentSource> sources;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"chat 62 and mic 55", {cand(MomentSource::Chat, 62, T0, "c"), cand(MomentSource::Mic, 55, T0, "m")},
         72, {MomentSource::Chat, MomentSource::Mic}, {"c", "m"}},
        {"two mic candidates count once, as the higher",
         {cand(MomentSource::Mic, 55, T0, "m1"), cand(MomentSource::Mic, 70, T0, "m2")}, 70, {MomentSource::Mic}, {"m2"}},
        {"equal scores keep the first source first",
         {cand(MomentSource::Mic, 60, T0, "m"), cand(MomentSource::Command, 60, T0, "v")}, 70,
         {MomentSource::Mic, MomentSource::Command}, {"m", "v"}},
        {"a marker with chat is capped at 100",
         {cand(MomentSource::Chat, 80, T0, "c"), cand(MomentSource::Hotkey, 100, T0, "k")}, 100,
         {MomentSource::Hotkey, MomentSource::Chat}, {"k", "c"}},
    };
    for (const auto& c : cases) {
        StreamState st;
        st.group = c.group;
        // decide_moment decides at whatever time it is given; whether a group has waited long
        // enough is group_due's question.
        auto acts = decide_moment(st, T0 + 8000, config(), true);
        ASSERT_EQ(acts.size(), 1u) << c.name;
        EXPECT_EQ(acts[0].kind, MomentAction::Kind::Save) << c.name;
        EXPECT_EQ(acts[0].score, c.score) << c.name;
        EXPECT_EQ(acts[0].sources, c.sources) << c.name;
        // The single source field names the strongest source, the first of the ordered list.
        EXPECT_EQ(acts[0].source, c.sources.front()) << c.name;
        EXPECT_EQ(acts[0].reasons, c.reasons) << c.name;
        EXPECT_TRUE(st.group.empty());
    }
}

TEST(MomentDecision, ClipLengthCoversTheWaitSinceTheEarliestCandidate) {
    StreamState st;
    st.group = {cand(MomentSource::Chat, 70, T0), cand(MomentSource::Mic, 50, T0 + 12'000)};
    // The clip reaches back to the earliest candidate: 20,000 ms of waiting adds 20 s to the usual
    // 30. Counting from the later mic candidate would add only 8 s and cut off the start of the
    // moment.
    auto acts = decide_moment(st, T0 + 20'000, config(), true);
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].at_ms, T0);
    EXPECT_EQ(acts[0].clip_seconds, 30u + 20u);
    // An empty group decides nothing.
    EXPECT_TRUE(decide_moment(st, T0, config(), true).empty());
}

// Runs one candidate through the checks for each row. The first row breaks all of them at once and
// must report NotCapturing; the other refused rows break a single check, so the reason is
// unambiguous.
TEST(MomentDecision, ChecksRefuseInOrder) {
    struct Case {
        const char* name;
        bool capturing;
        MomentSource source;
        std::uint32_t score;
        std::optional<std::uint64_t> last_auto;  // ms before now
        std::optional<std::uint32_t> moments;    // of an open session
        std::optional<SkipReason> refused;
    };
    // The edges: a score of 40 passes and 39 does not; 45,000 ms after the last automatic save is
    // enough and 44,999 is not. Automatic moments stop once a session holds 30, and manual ones
    // may go on to 35, so a count of 34 still admits one.
    const std::vector<Case> cases = {
        {"not capturing beats everything", false, MomentSource::Chat, 10, 0, 30, SkipReason::NotCapturing},
        {"below the minimum", true, MomentSource::Chat, 39, std::nullopt, std::nullopt, SkipReason::BelowMinScore},
        {"at the minimum", true, MomentSource::Chat, 40, std::nullopt, std::nullopt, std::nullopt},
        {"cooldown 1 ms short", true, MomentSource::Chat, 90, 44'999, std::nullopt, SkipReason::Cooldown},
        {"cooldown reached exactly", true, MomentSource::Chat, 90, 45'000, std::nullopt, std::nullopt},
        {"a marker ignores score and cooldown", true, MomentSource::Manual, 100, 0, 3, std::nullopt},
        {"31st automatic moment", true, MomentSource::Chat, 90, std::nullopt, 30, SkipReason::SessionLimit},
        {"35th manual moment", true, MomentSource::Manual, 100, std::nullopt, 34, std::nullopt},
        {"36th manual moment", true, MomentSource::Hotkey, 100, std::nullopt, 35, SkipReason::SessionLimit},
    };
    const std::uint64_t now = T0 + 100'000;
    for (const auto& c : cases) {
        StreamState st;
        // The row gives an age, so 0 means an automatic save at this very moment.
        if (c.last_auto) st.last_auto_save_ms = now - *c.last_auto;
        // The session's latest moment is one second old, far from expiry, so its count is what the
        // limit check sees.
        if (c.moments) st.session = StreamSession{"s", T0, now - 1000, *c.moments};
        st.group = {cand(c.source, c.score, now)};
        auto acts = decide_moment(st, now, config(), c.capturing);
        ASSERT_EQ(acts.size(), 1u) << c.name;
        if (c.refused) {
            EXPECT_EQ(acts[0].kind, MomentAction::Kind::Skip) << c.name;
            EXPECT_EQ(acts[0].reason, *c.refused) << c.name;
            // A refused moment must not use up part of the session's limit.
            EXPECT_EQ(st.session ? st.session->moments : 0u, c.moments.value_or(0)) << c.name;
        } else {
            EXPECT_EQ(acts[0].kind, MomentAction::Kind::Save) << c.name;
            // Without an open session the save opens one, and its count becomes 0 + 1.
            EXPECT_EQ(st.session->moments, c.moments.value_or(0) + 1) << c.name;
        }
    }
}

TEST(MomentDecision, ManualMomentsNeitherStartNorExtendTheCooldown) {
    StreamState st;
    auto c = config();
    // A marker does not wait for its group: the save comes back from the same call that adds it.
    auto a = add_moment_candidate(st, cand(MomentSource::Manual, 100, T0), T0, c, true);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].automatic);
    EXPECT_FALSE(st.last_auto_save_ms);
    // Put straight into the group to skip the wait. It is saved 1 ms after the manual moment,
    // which shows that the manual one began no cooldown.
    st.group = {cand(MomentSource::Chat, 90, T0 + 1)};
    a = decide_moment(st, T0 + 1, c, true);
    ASSERT_EQ(a[0].kind, MomentAction::Kind::Save);
    EXPECT_TRUE(a[0].automatic);
    EXPECT_EQ(st.last_auto_save_ms, T0 + 1);
    (void)add_moment_candidate(st, cand(MomentSource::Hotkey, 100, T0 + 2), T0 + 2, c, true);
    EXPECT_EQ(st.last_auto_save_ms, T0 + 1);
    // Manual moments leave the cooldown alone but still count toward the session: manual, chat and
    // hotkey make three.
    EXPECT_EQ(st.session->moments, 3u);
}

// Two limits close a group: 8 s without a new candidate, and 20 s since the earliest. The
// candidates at 0, 7 and 13 s keep each gap below 8 s, so the quiet limit would fall at 21 s and
// the 20 s limit comes first.
TEST(MomentDecision, AnExpiredGroupIsDecidedBeforeTheNextCandidateJoins) {
    StreamState st;
    auto c = config();
    EXPECT_TRUE(add_moment_candidate(st, cand(MomentSource::Chat, 60, T0), T0, c, true).empty());
    EXPECT_TRUE(add_moment_candidate(st, cand(MomentSource::Command, 60, T0 + 7000), T0 + 7000, c, true).empty());
    EXPECT_TRUE(add_moment_candidate(st, cand(MomentSource::Mic, 60, T0 + 13'000), T0 + 13'000, c, true).empty());
    EXPECT_FALSE(group_due(st, T0 + 19'999, c));
    EXPECT_TRUE(group_due(st, T0 + 20'000, c));
    // 8 s after the latest: the three form one moment, the new one starts a group.
    auto a = add_moment_candidate(st, cand(MomentSource::Chat, 60, T0 + 21'000), T0 + 21'000, c, true);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].sources.size(), 3u);
    EXPECT_EQ(st.group.size(), 1u);
    // No marker has been added yet, so last_marker_ms is not limited to manual moments.
    EXPECT_EQ(st.last_marker_ms, T0 + 21'000);
    // A marker closes a pending group with itself in it at once.
    a = add_moment_candidate(st, cand(MomentSource::Manual, 100, T0 + 22'000), T0 + 22'000, c, true);
    ASSERT_EQ(a.size(), 1u);
    // The marker's 100 puts it ahead of the waiting chat candidate's 60.
    EXPECT_EQ(a[0].sources, (std::vector<MomentSource>{MomentSource::Manual, MomentSource::Chat}));
}

TEST(MomentDecision, SessionsExpireAndTheirIdsNeverRepeat) {
    StreamState st;
    auto c = config();
    // Replaces the group with one candidate and decides it at once; at(0) throws if no action came
    // back.
    auto save = [&](std::uint64_t now, MomentSource s = MomentSource::Manual, bool capturing = true) {
        st.group = {cand(s, 100, now)};
        return decide_moment(st, now, c, capturing).at(0);
    };
    auto a = save(T0 + 5000);
    EXPECT_TRUE(a.opened_session);
    EXPECT_EQ(a.session_id, "2026-01-01T00-00");
    // The id is cut to the minute, but the start time keeps its milliseconds.
    EXPECT_EQ(st.session->started_at_ms, T0 + 5000);
    // Exactly three hours later the session goes on.
    const std::uint64_t later = T0 + 5000 + SESSION_EXPIRY_MS;
    // Expiry is measured from the latest moment, and exactly three hours is still inside. This
    // save becomes the new latest moment, so the next check counts from it.
    EXPECT_EQ(save(later).session_id, "2026-01-01T00-00");
    // 3 h + 1 ms after its latest moment it ends, even though this moment is refused.
    auto refused = save(later + SESSION_EXPIRY_MS + 1, MomentSource::Chat, false);
    EXPECT_EQ(refused.kind, MomentAction::Kind::Skip);
    // Expiry is handled ahead of the refusal, so even a skipped moment closes the old session. Its
    // id is kept so that the next one can differ from it.
    EXPECT_FALSE(st.session);
    EXPECT_EQ(st.previous_session_id, "2026-01-01T00-00");

    // Sessions ended and reopened within one minute: -2, then -3 and on.
    StreamState s2;
    s2.previous_session_id = "2026-01-01T00-00";
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        s2.group = {cand(MomentSource::Manual, 100, T0 + 10'000)};
        ids.push_back(decide_moment(s2, T0 + 10'000, c, true).at(0).session_id);
        // Imitates the end of a session by hand. The time does not move, so the base id stays the
        // same and the suffix has to grow from the previous id.
        s2.previous_session_id = s2.session->id;
        s2.session.reset();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"2026-01-01T00-00-2", "2026-01-01T00-00-3", "2026-01-01T00-00-4"}));
    // Another minute starts without a suffix.
    EXPECT_EQ(session_id_for(T0 + 60'000, std::string("2026-01-01T00-00-4")), "2026-01-01T00-01");
}

}  // namespace
}  // namespace vantle::streamer
