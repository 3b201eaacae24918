// First steps: the record's routines and the tap that fills it.
#include "stats/first_steps.h"

#include <gtest/gtest.h>

#include "core/tap_sink_fixture.h"

namespace vantle {
namespace {

using json::Json;

class FirstStepsTapTest : public testing::TapTest {
protected:
    void SetUp() override {
        TapTest::SetUp();
        reset_first_steps_for_tests();
        stats::register_event_taps();
    }
    void TearDown() override {
        reset_first_steps_for_tests();
        TapTest::TearDown();
    }
};

TEST_F(FirstStepsTapTest, FirstStepsCloseAfterTheFourth) {
    event_mirrors().first_steps_open = true;
    {
        auto& slot = first_steps_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        slot.record = FirstSteps{true, {"first_start", "first_game", "first_clip"}, {}};
    }
    (void)sink->emit("clip-saved", "/x.mp4");  // already done: nothing changes
    EXPECT_TRUE(event_mirrors().first_steps_open);
    (void)sink->emit("share-completed", Json::object());
    EXPECT_FALSE(event_mirrors().first_steps_open);
    auto& slot = first_steps_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    EXPECT_EQ(slot.record->done.back(), "first_share");
    EXPECT_TRUE(slot.record->waiting.empty());  // sharing health is off
}

TEST(FirstStepsRoutines, NormaliseAndRecord) {
    std::vector<std::string> done = {"first_clip", "bogus", "first_clip", "first_game"};
    first_steps_keep_known(done);
    dedup_adjacent(done);
    EXPECT_EQ(done, (std::vector<std::string>{"first_clip", "first_game"}));

    FirstSteps r{false, {}, {}};
    EXPECT_FALSE(first_steps_record(r, "first_start", true));
    EXPECT_TRUE(first_steps_all_done(r));
    r.counted = true;
    EXPECT_TRUE(first_steps_record(r, "first_start", true));
    EXPECT_FALSE(first_steps_record(r, "first_start", true));
    EXPECT_EQ(r.waiting, std::vector<std::string>{"first_start"});
    EXPECT_FALSE(first_steps_all_done(r));
}

}  // namespace
}  // namespace vantle
