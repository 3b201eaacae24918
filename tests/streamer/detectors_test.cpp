// The detectors: chat buckets against their average, clip-command voters, microphone
// spikes over a learnt baseline.
#include <gtest/gtest.h>

#include "streamer/detectors.h"

namespace vantle::streamer {
namespace {

constexpr std::uint64_t kStart = 1'767'225'600'000;
constexpr std::uint64_t B = ChatRateMeter::BUCKET_MS;

// A meter with `quiet` closed buckets of `per_bucket` messages behind it; the current
// bucket starts at the returned time.
std::uint64_t warm(ChatRateMeter& m, int quiet, std::uint32_t per_bucket) {
    std::vector<MomentCandidate> out;
    m.roll(kStart, out);
    std::uint64_t t = kStart;
    for (int i = 0; i < quiet; ++i) {
        for (std::uint32_t k = 0; k < per_bucket; ++k) m.count(false);
        t += B;
        m.roll(t, out);
    }
    EXPECT_TRUE(out.empty());
    return t;
}

TEST(ChatRateMeter, BusyBucketsScoreAgainstTheAverage) {
    struct Case {
        const char* name;
        int closed;
        std::uint32_t usual;
        std::uint32_t messages, hype;
        std::optional<std::uint32_t> score;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"fewer than 6 closed buckets", 5, 0, 50, 0, std::nullopt, nullptr},
        {"7 messages never", 6, 0, 7, 0, std::nullopt, nullptr},
        {"8 against 2.0: ratio 4", 6, 2, 8, 0, 47, "Chat was 4.0x busier than usual"},
        {"below an average of 1 the ratio is h", 6, 0, 9, 0, 83, "Chat was 9.0x busier than usual"},
        {"ratio 10 or more", 6, 1, 12, 0, 90, "Chat was 12.0x busier than usual"},
        {"3 hype of 12", 6, 1, 12, 3, 95, nullptr},
        {"2 hype of 11: no bonus", 6, 1, 11, 2, 90, nullptr},
    };
    for (const auto& c : cases) {
        ChatRateMeter m;
        std::uint64_t t = warm(m, c.closed, c.usual);
        for (std::uint32_t k = 0; k < c.messages; ++k) m.count(k < c.hype);
        std::vector<MomentCandidate> out;
        m.roll(t + B - 1, out);
        EXPECT_TRUE(out.empty()) << c.name;
        m.roll(t + B, out);
        if (!c.score) {
            EXPECT_TRUE(out.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].score, *c.score) << c.name;
        EXPECT_EQ(out[0].source, MomentSource::Chat);
        EXPECT_EQ(out[0].at_ms, t + B) << c.name;
        if (c.reason) {
            EXPECT_EQ(out[0].reason, c.reason) << c.name;
        }
    }
}

TEST(ChatRateMeter, ALateRollClosesEmptyBucketsThatLowerTheAverage) {
    ChatRateMeter m;
    std::uint64_t t = warm(m, 6, 4);  // average 4
    for (int k = 0; k < 10; ++k) m.count(false);
    std::vector<MomentCandidate> out;
    // 45 s on: the bucket with its 10 and three empty ones close.
    m.roll(t + 45'000, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(m.closed_buckets(), 10u);
    EXPECT_EQ(m.per_minute(), 10u + 4u);  // the current one, then 0, 0, 0, 10, 4
    // The average is now (6 × 4 + 10) / 10 = 3.4, so 11 messages make a candidate.
    for (int k = 0; k < 11; ++k) m.count(false);
    m.roll(t + 50'000, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].reason, "Chat was 3.2x busier than usual");
    // A long gap closes at most 31 buckets but moves the bucket start all the way.
    m.roll(t + 50'000 + 100 * B, out);
    m.count(false);
    EXPECT_EQ(m.per_minute(), 1u);
}

TEST(CommandVoters, CountsViewersWithinFifteenSeconds) {
    CommandVoters v;
    auto a = v.vote("ann", kStart, "!clip");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reason, "A viewer typed !clip");
    EXPECT_EQ(a->score, 50u);
    EXPECT_EQ(a->source, MomentSource::Command);
    a = v.vote("bob", kStart + 1000, "!clip");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reason, "2 viewers typed !clip");
    EXPECT_EQ(a->score, 60u);
    EXPECT_FALSE(v.vote("ann", kStart + 2000, "!clip"));  // ann again, her time renewed
    for (const char* n : {"c", "d", "e", "f"}) a = v.vote(n, kStart + 3000, "!clip");
    EXPECT_EQ(a->score, 100u);
    // Exactly 15 s old still counts; 15.001 s old is dropped.
    v.expire(kStart + 2000 + 15'000);
    EXPECT_EQ(v.size(), 5u);  // bob (kStart + 1000) gone, ann renewed at kStart + 2000 stays
    v.expire(kStart + 2000 + 15'001);
    EXPECT_EQ(v.size(), 4u);
}

// Feeds `n` levels (hundredths of a dB); the candidates made.
std::vector<MomentCandidate> feed(MicSpikeDetector& d, int n, std::int32_t level) {
    std::vector<MomentCandidate> out;
    for (int i = 0; i < n; ++i)
        if (auto c = d.feed(level, kStart)) out.push_back(*c);
    return out;
}

TEST(MicSpikeDetector, SpikesScoreByTheirHeightAboveTheBaseline) {
    MicSpikeDetector before;
    EXPECT_TRUE(feed(before, 20, -1000).empty());  // no baseline yet
    struct Case {
        std::int32_t spike_db;
        std::uint32_t score;
        const char* reason;
    };
    for (const Case& c : std::vector<Case>{{12, 40, "Your mic peaked 12 dB above normal"},
                                           {21, 65, "Your mic peaked 21 dB above normal"},
                                           {30, 90, nullptr},
                                           {40, 90, nullptr}}) {
        MicSpikeDetector d;
        feed(d, 100, -4000);
        ASSERT_TRUE(d.baseline_known());
        EXPECT_FLOAT_EQ(d.baseline(), -40.0f);
        // As the short window fills the level climbs: each candidate beats the last.
        auto got = feed(d, 20, -4000 + c.spike_db * 100);
        ASSERT_FALSE(got.empty()) << c.spike_db;
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].score, got[i - 1].score);
        EXPECT_EQ(got.back().score, c.score) << c.spike_db;
        EXPECT_EQ(got.back().source, MomentSource::Mic);
        if (c.reason) {
            EXPECT_EQ(got.back().reason, c.reason);
        }
    }
}

TEST(MicSpikeDetector, StaysQuietWhileLoudUntilHigherOrRearmed) {
    MicSpikeDetector d;
    feed(d, 200, -4000);
    auto first = feed(d, 20, -2500);  // 15 dB
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().score, 48u);
    EXPECT_TRUE(feed(d, 5, -2500).empty());
    auto louder = feed(d, 20, -1000);  // 30 dB: higher scores only
    ASSERT_FALSE(louder.empty());
    EXPECT_GT(louder.front().score, 48u);
    // Back near the baseline re-arms: the next spike counts again, lower or not.
    feed(d, 40, -4000);
    auto again = feed(d, 20, -2500);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().score, 48u);
}

TEST(MicSpikeDetector, BaselinesFromSteadyTalkOrTheTalkingPartOnly) {
    MicSpikeDetector steady;
    for (int i = 0; i < 100; ++i) (void)steady.feed(-4000 - (i % 10) * 100, kStart);  // -40 … -49 dB
    ASSERT_TRUE(steady.baseline_known());
    EXPECT_FLOAT_EQ(steady.baseline(), -44.0f);  // the median

    // Silence around -65 dB, then 100 speech levels around -25 dB.
    MicSpikeDetector mixed;
    for (int i = 0; i < 100; ++i) (void)mixed.feed(-6500, kStart);
    EXPECT_FLOAT_EQ(mixed.baseline(), -65.0f);
    for (int i = 0; i < 99; ++i) (void)mixed.feed(i < 50 ? -2600 : -2400, kStart);
    EXPECT_FLOAT_EQ(mixed.baseline(), -65.0f);  // 99 speech levels are not enough
    (void)mixed.feed(-2400, kStart);
    EXPECT_FLOAT_EQ(mixed.baseline(), -24.0f);

    // At or below -70 dB nothing enters the history, yet the short window moves.
    MicSpikeDetector low;
    for (int i = 0; i < 300; ++i) (void)low.feed(-7000, kStart);
    EXPECT_FALSE(low.baseline_known());
    EXPECT_FLOAT_EQ(low.last_level(), -70.0f);
}

}  // namespace
}  // namespace vantle::streamer
