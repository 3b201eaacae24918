/*
 * Checks the rules for how many seconds of recording are held, and the shared session slot, which
 * can be read only while the session recording flag is on.
 */
#include "core/recording_session.h"

#include <gtest/gtest.h>

#include <limits>

namespace vantle {
namespace {

TEST(HoldLimit, Rules) {
    const auto max = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(hold_seconds(30, 0, false), 30u);
    EXPECT_EQ(hold_seconds(30, 10, false), 600u);
    EXPECT_EQ(hold_seconds(900, 10, false), 900u);
    EXPECT_EQ(hold_seconds(30, 10, true), 7200u);
    EXPECT_EQ(hold_seconds(9000, 0, true), 9000u);
    // Minutes times 60 would overflow 32 bits here, so the result stops at the maximum.
    EXPECT_EQ(hold_seconds(30, max, false), max);
    EXPECT_EQ(replay_hold_ms(600), 602'000u);
    // Two seconds are added before converting, and the sum is capped at the 32-bit maximum.
    EXPECT_EQ(replay_hold_ms(max - 1), std::uint64_t{max} * 1000);

    struct Record {
        std::uint32_t buffer_seconds = 30;
        std::uint32_t long_buffer_minutes = 10;
    };
    EXPECT_EQ(hold_seconds(Record{}), 600u);
}

TEST(SharedSession, SlotFollowsTheSessionRecording) {
    session_recording_on().store(false);
    // The slot is filled even while the flag is off; the call returns the owner it replaced, 0 for
    // none.
    EXPECT_EQ(set_shared_session(std::make_shared<SessionIdentity>(SessionIdentity{7})), 0u);
    EXPECT_EQ(current_shared_session(), nullptr);  // no session recording runs
    session_recording_on().store(true);
    ASSERT_TRUE(current_shared_session());
    EXPECT_EQ(current_shared_session()->owner, 7u);
    EXPECT_EQ(set_shared_session(nullptr), 7u);
    EXPECT_EQ(current_shared_session(), nullptr);
    session_recording_on().store(false);
}

}  // namespace
}  // namespace vantle
