/*
 * Checks the performance figures from switch to printed report. Stage times and frame counts
 * gather in process-wide counters, `perf_take_window` hands them over and zeroes them, and
 * `perf_report_lines` turns a window and its length in seconds into text. The reporter joins these
 * steps, printing one opening line and then a report per interval. Tests that use the counters
 * take a window first, to throw away what earlier tests left.
 */
#include "core/perf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle {
namespace {

using ::testing::ElementsAre;

TEST(PerfSwitch, OnlyExactOneYesTrue) {
    for (const char* on : {"1", "yes", "true"}) EXPECT_TRUE(perf_switch_value(on)) << on;
    // Neither case nor surrounding whitespace is forgiven, so a value with a trailing newline
    // leaves the switch off.
    for (const char* off : {"on", "YES", "True", "0", "", " 1", "1 ", "yes\n"})
        EXPECT_FALSE(perf_switch_value(off)) << off;
    EXPECT_FALSE(perf_switch_value(nullptr));
}

TEST(PerfInterval, WholePositiveSecondsElseFive) {
    // One leading plus and leading zeros are accepted, as is the largest 64-bit value. One more
    // than that overflows and falls back to 5 rather than wrapping to 0 or sticking at the
    // maximum.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"1", 1},    {"+7", 7},    {"0030", 30},  {"18446744073709551615", 18446744073709551615ull},
        {"0", 5},    {"-1", 5},    {"1.5", 5},    {"", 5},
        {"+", 5},    {"++1", 5},   {" 2", 5},     {"2s", 5},
        {"abc", 5},  {"18446744073709551616", 5},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(perf_interval_value(text), want) << text;
    EXPECT_EQ(perf_interval_value(nullptr), 5u);
}

TEST(PerfReport, IdleWindowLayout) {
    EXPECT_EQ(perf_on_line(5),
              "[vantle/perf] instrumentation ON, reporting every 5s (CPU figures are per "
              "wall-second; 1000 ms/s == one full core)");
    EXPECT_THAT(
        perf_report_lines(5.0004, PerfWindow{}),
        ElementsAre(
            "[vantle/perf] \u2500\u2500 5.0s window "
            "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
            "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500",
            "[vantle/perf] PROCESS CPU     0.0 ms/s  (0.0% of one core)",
            "[vantle/perf]   per-thread CPU:",
            "[vantle/perf]   per-stage WALL time (not CPU \u2014 see module docs):",
            "[vantle/perf]   frames:",
            "[vantle/perf]     delivered by WGC                  0  (  0.0/s)",
            "[vantle/perf]     dropped by fps gate               0  (  0.0/s)",
            "[vantle/perf]     submitted to encoder              0  (  0.0/s)",
            "[vantle/perf]     CFR duplicates                    0  (  0.0/s)",
            "[vantle/perf]     encoded frames out                0  (  0.0/s)",
            "[vantle/perf]     DROPPED: pool exhausted           0  (  0.0/s)",
            "[vantle/perf]     gpu handles received              0  (  0.0/s)",
            "[vantle/perf]     gpu handles recycled              0  (  0.0/s)"));
}

TEST(PerfReport, StageRowsAndGateLine) {
    PerfWindow w;
    w.stages[static_cast<std::size_t>(PerfStage::ReadbackRowCopy)] = 250'000'000;  // 250 ms
    w.stages[static_cast<std::size_t>(PerfStage::WaitingForFrame)] = 1'500'000'000;
    // Slots 0, 1 and 2 are delivered, dropped by the gate and submitted. Over 2 s, 250 ms gives
    // 125 ms/s, and over the 45 submitted frames 5.56 ms each; the gate share is 15 of 60, or 25%.
    w.frames[0] = 60;
    w.frames[1] = 15;
    w.frames[2] = 45;
    const auto lines = perf_report_lines(2.0, w);
    // The 13 lines of an idle window, plus two stage rows and the gate line.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[4], "[vantle/perf]     readback: row copy             125.0 ms/s  ( 5.56 ms/frame)");
    EXPECT_EQ(lines[5], "[vantle/perf]     waiting for a frame            750.0 ms/s  (33.33 ms/frame)");
    EXPECT_EQ(lines[7], "[vantle/perf]     delivered by WGC                 60  ( 30.0/s)");
    EXPECT_EQ(lines[15], "[vantle/perf]     gate discarded 25% of delivered frames");

    // Without submitted frames the per-frame figure is 0; a half percent rounds to even.
    PerfWindow v;
    v.stages[0] = 1'000'000;
    v.frames[0] = 8;
    // 1 of 8 is 12.5%, printed as 12.
    v.frames[1] = 1;
    const auto more = perf_report_lines(1.0, v);
    EXPECT_EQ(more[4], "[vantle/perf]     readback: CopyResource+Map       1.0 ms/s  ( 0.00 ms/frame)");
    EXPECT_EQ(more.back(), "[vantle/perf]     gate discarded 12% of delivered frames");
}

TEST(PerfCounters, WindowTakesAndResets) {
    (void)perf_take_window();
    perf_add_stage_time(PerfStage::PipeWrite, 10);
    perf_add_stage_time(PerfStage::PipeWrite, 5);
    perf_count_frame(PerfFrameCounter::EncodedFramesOut);
    perf_count_frame(PerfFrameCounter::EncodedFramesOut);
    PerfWindow w = perf_take_window();
    EXPECT_EQ(w.stages[static_cast<std::size_t>(PerfStage::PipeWrite)], 15u);
    EXPECT_EQ(w.frames[static_cast<std::size_t>(PerfFrameCounter::EncodedFramesOut)], 2u);
    // The second take finds zeros, so a frame is reported in one window only.
    EXPECT_EQ(perf_take_window().frames, PerfWindow{}.frames);
}

TEST(PerfReporter, OnLineThenOneReportPerInterval) {
    (void)perf_take_window();
    // With a manual clock the windows come out at 3.0 s without depending on real time.
    platform::ManualClock clock;
    std::vector<std::string> lines;
    perf_count_frame(PerfFrameCounter::DeliveredByWgc);
    perf_testing::run_reporter(3, clock, [&](const std::string& l) { lines.push_back(l); }, 2);
    ASSERT_EQ(lines.size(), 1u + 2 * 13 + 1);  // the first window also has the gate line
    EXPECT_EQ(lines[0], perf_on_line(3));
    EXPECT_THAT(lines[1], ::testing::StartsWith("[vantle/perf] \u2500\u2500 3.0s window "));
    EXPECT_EQ(lines[6], "[vantle/perf]     delivered by WGC                  1  (  0.3/s)");
    // The gate line appears as soon as a frame was delivered, even at 0%. The second window has no
    // delivered frame and so lacks it; its lines start at index 15, which puts its first counter
    // at 20.
    EXPECT_EQ(lines[14], "[vantle/perf]     gate discarded 0% of delivered frames");
    EXPECT_EQ(lines[20], "[vantle/perf]     delivered by WGC                  0  (  0.0/s)");
}

}  // namespace
}  // namespace vantle
