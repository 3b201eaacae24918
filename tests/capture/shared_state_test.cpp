/*
 * Covers three independent pieces of the capture state: a gate that opens once per period, the
 * reporting of capture errors to the event sink and the log, and the question whether a chosen
 * target still exists. They run on a manual clock, a recording sink and a simulated machine, so no
 * real time or screen is involved.
 */
#include "capture/shared_state.h"

#include <gtest/gtest.h>

#include "capture/sim_fixture.h"
#include "capture/sim_helpers.h"
#include "platform/clock.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using json::Json;
using vantle::testing::EventRecorder;
using vantle::testing::log_lines_with;
using vantle::testing::SimMachine;

TEST(RateGate, OncePerPeriod) {
    platform::ManualClock clock;
    RateCell cell;
    EXPECT_TRUE(allow_once_per(cell, clock, 600));
    // 599 s and then 999 ms more make 599.999 s, still closed; the last millisecond reaches
    // exactly 600 s and opens the gate. Refused calls do not restart the period, or that call
    // would be refused too.
    clock.advance(599s);
    EXPECT_FALSE(allow_once_per(cell, clock, 600));
    clock.advance(999ms);
    EXPECT_FALSE(allow_once_per(cell, clock, 600));
    clock.advance(1ms);
    EXPECT_TRUE(allow_once_per(cell, clock, 600));
    EXPECT_FALSE(allow_once_per(cell, clock, 600));
}

TEST(CaptureError, ShownOnceWithTheFirstLineOfItsDetails) {
    EventRecorder sink;
    std::optional<std::string> last;
    // Decides whether a message is new by comparing it with the last one. Details play no part, so
    // the second "Encoder failing" is dropped although its details differ.
    auto remember = [&](const std::string& m) {
        if (last == m) return false;
        last = m;
        return true;
    };
    report_capture_error_with(remember, sink, "Encoder failing", std::string("pipe broke\r\nmore lines\n"));
    report_capture_error_with(remember, sink, "Encoder failing", std::string("again"));
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "capture-error");
    EXPECT_EQ(sink.events[0].second,
              (Json{{"message", "Encoder failing"}, {"details", "pipe broke\r\nmore lines\n"}}));
    // The event carries the details whole, while the log line stops before the first line break,
    // carriage return included.
    EXPECT_EQ(log_lines_with("capture: error shown: Encoder failing (pipe broke)").size(), 1u);

    report_capture_error_with(remember, sink, "Window gone", std::nullopt);
    EXPECT_EQ(sink.events.back().second, (Json{{"message", "Window gone"}, {"details", nullptr}}));
    // Details equal to the message are not repeated in brackets in the log.
    report_capture_error_with(remember, sink, "Same text", std::string("Same text"));
    EXPECT_EQ(log_lines_with("capture: error shown: Same text").size(), 1u);
    EXPECT_EQ(log_lines_with("capture: error shown: Same text (").size(), 0u);
    // 400 characters of details are cut to 300 in the log line.
    report_capture_error_with(remember, sink, "Long", std::string(400, 'x'));
    EXPECT_EQ(log_lines_with("capture: error shown: Long (" + std::string(300, 'x') + ")").size(), 1u);
    EXPECT_EQ(sink.events.size(), 4u);
}

TEST(CaptureTargets, StillThere) {
    SimMachine m;
    m.procs->add(77, 1, "game");
    platform::sim::WindowSpec w;
    w.fixed_pid = 5;
    w.number = 321;
    m.world->add_window(w);
    const auto& p = *m.platform;
    EXPECT_TRUE(capture_target_exists(p, CaptureTarget::game(77)));
    EXPECT_FALSE(capture_target_exists(p, CaptureTarget::game(78)));
    EXPECT_TRUE(capture_target_exists(p, CaptureTarget::monitor(1)));
    EXPECT_FALSE(capture_target_exists(p, CaptureTarget::monitor(2)));
    // A target without an id counts as gone, for displays and for windows alike.
    EXPECT_FALSE(capture_target_exists(p, CaptureTarget::monitor(std::nullopt)));
    EXPECT_TRUE(capture_target_exists(p, CaptureTarget::hwnd(321)));
    EXPECT_FALSE(capture_target_exists(p, CaptureTarget::hwnd(322)));
    EXPECT_FALSE(capture_target_exists(p, CaptureTarget::hwnd(std::nullopt)));
}

}  // namespace
}  // namespace vantle::capture
