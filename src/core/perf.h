// Performance counters along the capture and encoding path, switched on with
// VANTLE_PERF, and the reporter that prints them to standard error.
//
// With the switch off an instrumentation point costs one check of an already-read flag:
// no clock is read and no counter is touched.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace vantle {

// Accumulated wall time per stage (nanoseconds), in report order.
enum class PerfStage : std::uint8_t {
    ReadbackCopyMap,
    ReadbackRowCopy,
    DownscaleCpu,
    BlackFrameCheck,
    BgraToNv12,
    PipeWrite,
    RingBufferPush,
    GpuCopyIntoPool,
    EncoderSubmitReal,
    EncoderSubmitCfrDup,
    WaitingForFrame,
};
inline constexpr std::size_t PERF_STAGE_COUNT = 11;

// Event counters, in report order.
enum class PerfFrameCounter : std::uint8_t {
    DeliveredByWgc,
    DroppedByFpsGate,
    SubmittedToEncoder,
    CfrDuplicates,
    EncodedFramesOut,
    DroppedPoolExhausted,
    GpuHandlesReceived,
    GpuHandlesRecycled,
};
inline constexpr std::size_t PERF_FRAME_COUNTER_COUNT = 8;

inline constexpr std::uint64_t PERF_DEFAULT_INTERVAL_SECS = 5;

// The switch, read from VANTLE_PERF at the first call and never again.
bool perf_enabled();
// The rule for the switch's value: exactly "1", "yes" or "true" (null: unset).
bool perf_switch_value(const char* value);

// The report interval from VANTLE_PERF_INTERVAL.
std::uint64_t perf_report_interval();
// The rule: an optional "+" then decimal digits, within 64 bits and not 0; anything
// else (null, empty, a sign, a point, zero, overflow) gives 5.
std::uint64_t perf_interval_value(const char* value);

// Counter updates (relaxed atomic adds). Callers call them only when perf_enabled().
void perf_add_stage_time(PerfStage stage, std::uint64_t nanos);
void perf_count_frame(PerfFrameCounter counter);

// Measures one stage from construction to destruction when the switch is on.
class PerfStageTimer {
public:
    explicit PerfStageTimer(PerfStage stage);
    ~PerfStageTimer();
    PerfStageTimer(const PerfStageTimer&) = delete;
    PerfStageTimer& operator=(const PerfStageTimer&) = delete;

private:
    PerfStage stage_;
    bool on_;
    std::chrono::steady_clock::time_point start_;
};

// The counters of one report window.
struct PerfWindow {
    std::array<std::uint64_t, PERF_STAGE_COUNT> stages{};
    std::array<std::uint64_t, PERF_FRAME_COUNTER_COUNT> frames{};
};

// Swaps every counter with 0 (stages first, then frames) and gives the old values.
PerfWindow perf_take_window();

// "[vantle/perf] instrumentation ON, reporting every {interval}s (...)".
std::string perf_on_line(std::uint64_t interval_secs);
// The report of one window of `window_secs` seconds, one text per line (no line feeds).
std::vector<std::string> perf_report_lines(double window_secs, const PerfWindow& window);

// The body of the thread "vantle-perf": the on line, then one report per interval on
// standard error, forever.
[[noreturn]] void perf_reporter(std::uint64_t interval_secs);

namespace perf_testing {
// The reporter's loop for `windows` reports on `clock`, writing lines to `out`.
void run_reporter(std::uint64_t interval_secs, const platform::Clock& clock,
                  const std::function<void(const std::string&)>& out, std::size_t windows);
}  // namespace perf_testing

}  // namespace vantle
