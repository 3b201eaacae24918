// Release-health counters: the switch, the compact file, the four-version limit, the
// reading rules and the hooks that count encoders.
#include "health/release_health.h"

#include <gtest/gtest.h>

#include <limits>

#include "capture/encoder_failures.h"
#include "encoder/encoder_lists.h"
#include "health/event_taps.h"
#include "health/health_fixture.h"

namespace vantle {
namespace {

using testing::HealthHomeTest;

// The text of a row whose counters are all zero, with the members in the order they are written.
// It checks that zero counters are written out and not left off.
constexpr const char* kZeroRow =
    R"({"starts":0,"page_boots":0,"saves":0,"save_failures":0,"capture_starts":0,"capture_errors":0,)"
    R"("update_staged":0,"update_applied":0,"update_installed":0,"update_waited_game":0,)"
    R"("update_landed":0,"update_failed":0,"encoder_fallbacks":0,"encoders":{}})";

class ReleaseHealthTest : public HealthHomeTest {};

TEST_F(ReleaseHealthTest, CountsOnlyWhileSharingIsOnAndWritesCompactRows) {
    release_health_add(&ReleaseCounts::starts);  // never switched on
    // Adding while the switch is off must not even create the file, so its absence is the check
    // here.
    EXPECT_FALSE(exists("release-health.json"));

    release_health_switch(true);
    release_health_add(&ReleaseCounts::starts);
    EXPECT_EQ(file("release-health.json"),
              std::string(R"({"0.7.51":{"starts":1,"page_boots":0,"saves":0,"save_failures":0,"capture_starts":0,)"
                          R"("capture_errors":0,"update_staged":0,"update_applied":0,"update_installed":0,)"
                          R"("update_waited_game":0,"update_landed":0,"update_failed":0,"encoder_fallbacks":0,)"
                          R"("encoders":{}}})"));

    // Only the first page boot of a run counts; update counters and encoder labels.
    count_page_boot();
    count_page_boot();
    release_health_bump(UpdateCounter::update_landed);
    release_health_add("ffmpeg/libx264");
    release_health_add("ffmpeg/libx264");
    // Read back from disk and not from the table, so each check covers the adding, the writing and
    // the reading together.
    auto rows = read_release_health(file("release-health.json"));
    ASSERT_EQ(rows.count("0.7.51"), 1u);
    EXPECT_EQ(rows["0.7.51"].page_boots, 1u);
    EXPECT_EQ(rows["0.7.51"].update_landed, 1u);
    EXPECT_EQ(rows["0.7.51"].encoders, (std::map<std::string, std::uint32_t>{{"ffmpeg/libx264", 2}}));

    // Off deletes the file; on again starts from an empty table.
    release_health_switch(false);
    EXPECT_FALSE(exists("release-health.json"));
    release_health_add(&ReleaseCounts::saves);
    EXPECT_FALSE(exists("release-health.json"));
    release_health_switch(true);
    release_health_add(&ReleaseCounts::saves);
    rows = read_release_health(file("release-health.json"));
    // The 1 counted before the switch went off must not come back: switching off drops the table
    // in memory as well as the file.
    EXPECT_EQ(rows["0.7.51"].starts, 0u);
    EXPECT_EQ(rows["0.7.51"].saves, 1u);
}

TEST_F(ReleaseHealthTest, PageBootSeenWhileOffNeverCountsInThatRun) {
    // Uses up the run's single page boot although sharing is off. The call after the switch is
    // then the second of the run and leaves page_boots at 0. The starts counter is added so that
    // there is a row to read.
    count_page_boot();
    release_health_switch(true);
    count_page_boot();
    release_health_add(&ReleaseCounts::starts);
    EXPECT_EQ(read_release_health(file("release-health.json"))["0.7.51"].page_boots, 0u);
}

TEST_F(ReleaseHealthTest, KeepsFourVersionsAndSaturates) {
    std::map<std::string, ReleaseCounts> old;
    for (const char* v : {"0.7.48", "0.7.49", "0.7.50", "0.7.9"}) old[v].starts = 1;
    // Written before the switch goes on, because switching on is what loads the rows of earlier
    // runs from the file.
    ASSERT_TRUE(write_file_atomic(config / "release-health.json", release_health_text(old)).ok());
    release_health_switch(true);
    // Adds a fifth version, 0.7.51, to the four from the file. The row that sorts first as text is
    // dropped: the order is 0.7.48, 0.7.49, 0.7.50, 0.7.51, 0.7.9, so 0.7.48 goes.
    release_health_add(&ReleaseCounts::starts);
    auto rows = read_release_health(file("release-health.json"));
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows.count("0.7.48"), 0u);  // 0.7.9 sorts after 0.7.51 and stays
    EXPECT_EQ(rows.count("0.7.9"), 1u);

    {
        auto& t = release_health_table();
        // The inner braces free the mutex before the next release_health_add, which works on the
        // same table. A std::mutex must not be locked twice by one thread.
        std::lock_guard<std::mutex> lk(t.mu);
        t.versions["0.7.51"].saves = std::numeric_limits<std::uint32_t>::max();
    }
    // One more than 4,294,967,295 would wrap to 0 in 32 bits; the counter has to stay at its
    // maximum.
    release_health_add(&ReleaseCounts::saves);
    EXPECT_EQ(read_release_health(file("release-health.json"))["0.7.51"].saves,
              std::numeric_limits<std::uint32_t>::max());
}

TEST(ReleaseHealthFile, ReadingRules) {
    // A row may be an array read by position, in the order of the written members: 1 is starts, 2
    // is page_boots, 3 is saves, and the counters past its end stay 0. In an object row the order
    // is free and unknown members are skipped.
    auto rows = read_release_health(R"( {"0.7.50":[1,2,3], "x":{"saves":4,"other":"skipped"}} )");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows["0.7.50"].starts, 1u);
    EXPECT_EQ(rows["0.7.50"].page_boots, 2u);
    EXPECT_EQ(rows["0.7.50"].saves, 3u);
    EXPECT_EQ(rows["0.7.50"].capture_starts, 0u);
    EXPECT_EQ(rows["x"].saves, 4u);
    // One wrong value empties the whole result, not just its row. The list covers repeated
    // members, negative, fractional and null counts, 4294967296 (one more than 32 bits hold), text
    // after the closing brace, and a top level that is not an object.
    for (const char* bad : {R"({"v":{"saves":1,"saves":2}})", R"({"v":{"saves":-1}})", R"({"v":{"saves":1.5}})",
                            R"({"v":{"saves":null}})", R"({"v":{"saves":4294967296}})",
                            R"({"v":{"encoders":{"a":1,"a":1}}})", R"({"v":{}} x)", R"([])", "not json"})
        EXPECT_TRUE(read_release_health(bad).empty()) << bad;
    EXPECT_EQ(release_health_text({}), "{}");
    EXPECT_EQ(release_health_text({{"v", {}}}), std::string(R"({"v":)") + kZeroRow + "}");
}

TEST_F(ReleaseHealthTest, EncoderHooksCountLabelsAndFirstFallbacks) {
    // Registering the tap also hooks the encoder start counter, which is why this test and the
    // next one unhook it at their end.
    health::register_release_health_tap();
    event_mirrors().release_health = true;
    release_health_switch(true);
    capture::count_encoder_start("videotoolbox/h264");
    capture::count_encoder_start("openh264/software");
    mark_encoder_failed("ffmpeg/h264_nvenc");
    mark_encoder_failed("ffmpeg/h264_nvenc");  // already listed: not a new fallback
    auto row = read_release_health(file("release-health.json"))["0.7.51"];
    // Not every label is kept as given: "videotoolbox/h264" is counted under "other", while
    // "openh264/software" keeps its own name.
    EXPECT_EQ(row.encoders, (std::map<std::string, std::uint32_t>{{"openh264/software", 1}, {"other", 1}}));
    EXPECT_EQ(row.encoder_fallbacks, 1u);
    // The hook and the list of failed encoders live outside the fixture, and its TearDown does not
    // reset them. Left in place, "ffmpeg/h264_nvenc" would still be listed and a later first
    // failure would not count.
    capture::set_encoder_start_counter(nullptr);
    encoder_lists_testing::reset();
}

TEST_F(ReleaseHealthTest, EventsCountSavesAndCaptures) {
    health::register_release_health_tap();
    release_health_switch(true);
    (void)sink->emit("clip-saved", "/x.mp4");
    (void)sink->emit("clip-save-failed", "x");
    (void)sink->emit("game-started", nullptr);
    (void)sink->emit("capture-error", "x");
    (void)sink->emit("status", nullptr);
    auto row = read_release_health(file("release-health.json"))["0.7.51"];
    // Five events were sent, but "status" belongs to no counter, so the sum is 4. The sum alone
    // would also hold if one counter took several events, hence the separate check of saves.
    EXPECT_EQ(row.saves + row.save_failures + row.capture_starts + row.capture_errors, 4u);
    EXPECT_EQ(row.saves, 1u);
    capture::set_encoder_start_counter(nullptr);
    encoder_lists_testing::reset();
}

}  // namespace
}  // namespace vantle
