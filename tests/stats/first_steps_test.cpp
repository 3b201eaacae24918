// First steps: the record's routines and the tap that fills it.
#include "stats/first_steps.h"

#include <gtest/gtest.h>

#include "core/tap_sink_fixture.h"
#include "health/health_fixture.h"

namespace vantle {
namespace {

using json::Json;

// The tests drive one process-wide first-steps record in three ways: by emitting events that a
// registered tap turns into steps, by calling the normalising and marking routines on plain
// values, and by loading `first-steps.json` from a test folder. The record sits in a slot behind a
// mutex, while the `first_steps_open` mirror tells whether steps are still to be gathered. As both
// outlive a test, the tap fixture resets the record before registering the taps and again
// afterwards.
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
    // The record is put into the slot by hand below, without `load_first_steps`, so the mirror has
    // to be raised by hand as well.
    event_mirrors().first_steps_open = true;
    {
        // The braces release the mutex before the events are emitted: the tap works on this same
        // record, and a `std::mutex` must not be locked twice by one thread.
        auto& slot = first_steps_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        slot.record = FirstSteps{true, {"first_start", "first_game", "first_clip"}, {}};
    }
    (void)sink->emit("clip-saved", "/x.mp4");  // already done: nothing changes
    EXPECT_TRUE(event_mirrors().first_steps_open);
    (void)sink->emit("share-completed", Json::object());
    // Three steps were stored; the share adds `first_share` as the fourth, and completing the set
    // lowers the mirror.
    EXPECT_FALSE(event_mirrors().first_steps_open);
    auto& slot = first_steps_slot();
    // This lock ends with the test body, so it is free again when `TearDown` resets the record.
    std::lock_guard<std::mutex> lk(slot.mu);
    EXPECT_EQ(slot.record->done.back(), "first_share");
    EXPECT_TRUE(slot.record->waiting.empty());  // sharing health is off
}

TEST(FirstStepsRoutines, NormaliseAndRecord) {
    std::vector<std::string> done = {"first_clip", "bogus", "first_clip", "first_game"};
    // Filtering has to come first, because `dedup_steps` joins adjacent repeats: without "bogus"
    // the two `first_clip` entries touch and become one, whereas the other order would leave both.
    keep_known_steps(done);
    dedup_steps(done);
    EXPECT_EQ(done, (std::vector<std::string>{"first_clip", "first_game"}));

    FirstSteps r{false, {}, {}};
    // An uncounted record takes no steps and passes as finished, so an installation that is not
    // counted never shows as open.
    EXPECT_FALSE(mark_first_step(r, "first_start", true));
    EXPECT_TRUE(first_steps_all_done(r));
    r.counted = true;
    // The result tells whether the step was new. The third argument also puts a new step on the
    // waiting list, and the repeat below adds no second entry.
    EXPECT_TRUE(mark_first_step(r, "first_start", true));
    EXPECT_FALSE(mark_first_step(r, "first_start", true));
    EXPECT_EQ(r.waiting, std::vector<std::string>{"first_start"});
    EXPECT_FALSE(first_steps_all_done(r));
}

}  // namespace
}  // namespace vantle

namespace vantle {
namespace {

class FirstStepsFileTest : public testing::HealthHomeTest {};

TEST_F(FirstStepsFileTest, ANewInstallStartsCountedAndTheFileIsCompact) {
    event_mirrors().share_health = true;
    load_first_steps(true);
    EXPECT_EQ(file("first-steps.json"), R"({"counted":true,"done":["first_start"],"waiting":["first_start"]})");
    EXPECT_TRUE(event_mirrors().first_steps_open);

    // With the file gone, the next load takes the new-install path again; with health sharing off
    // the step is done but does not wait.
    std::filesystem::remove(config / "first-steps.json");
    event_mirrors().share_health = false;
    load_first_steps(true);
    EXPECT_EQ(file("first-steps.json"), R"({"counted":true,"done":["first_start"],"waiting":[]})");

    std::filesystem::remove(config / "first-steps.json");
    // Without a file and without a new install the record is written as uncounted, which closes
    // the mirror the earlier loads had opened.
    load_first_steps(false);
    EXPECT_EQ(file("first-steps.json"), R"({"counted":false,"done":[],"waiting":[]})");
    EXPECT_FALSE(event_mirrors().first_steps_open);
}

TEST_F(FirstStepsFileTest, AStoredRecordIsReadLeniently) {
    // Missing members read as false or empty; unknown names and adjacent repeats go.
    ASSERT_TRUE(write_file_atomic(config / "first-steps.json",
                                  R"({"done":["first_game","bogus","first_game","first_game"],"counted":true})")
                    .ok());
    // Passing true adds no `first_start` here, since a stored record wins over the new-install
    // flag; the normalised form is written back.
    load_first_steps(true);
    EXPECT_EQ(file("first-steps.json"), R"({"counted":true,"done":["first_game"],"waiting":[]})");

    // The two `first_game` entries are not adjacent, so both stay and the file keeps its text.
    const std::string kept = R"({"counted":true,"done":["first_game","first_clip","first_game"],"waiting":[]})";
    ASSERT_TRUE(write_file_atomic(config / "first-steps.json", kept).ok());
    load_first_steps(false);
    EXPECT_EQ(file("first-steps.json"), kept);

    // An array is read by position: counted, then done, with the absent waiting list taken as
    // empty.
    ASSERT_TRUE(write_file_atomic(config / "first-steps.json", R"([true,["first_start"]])").ok());
    load_first_steps(false);
    auto& slot = first_steps_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    EXPECT_TRUE(slot.record->counted);
    EXPECT_EQ(slot.record->done, std::vector<std::string>{"first_start"});

}

TEST_F(FirstStepsFileTest, AnUnreadableRecordIsReplacedAndNotCounted) {
    // A repeated key makes the whole record unreadable, even though both values agree.
    ASSERT_TRUE(write_file_atomic(config / "first-steps.json", R"({"counted":true,"counted":true})").ok());
    load_first_steps(false);
    EXPECT_EQ(file("first-steps.json"), R"({"counted":false,"done":[],"waiting":[]})");
}

}  // namespace
}  // namespace vantle
