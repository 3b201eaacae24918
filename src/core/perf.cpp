/*
 * Collects wall time per stage and event counts in process-wide atomics and turns them into a text
 * report once per interval. Instrumented code adds to the counters from whatever thread it runs
 * on; the reporter sleeps, swaps the counters with zero and divides by the measured length of the
 * window. PerfStageTimer consults the switch itself, whereas perf_add_stage_time() and
 * perf_count_frame() add without checking it.
 */
#include "core/perf.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "core/clock.h"
#include "util/fd_io.h"

namespace vantle {

namespace {

// Indexed by the PerfStage value, so the order must follow the enum; a swapped pair would still
// compile and mislabel the report. The same holds for kFrameNames and PerfFrameCounter.
constexpr std::array<const char*, PERF_STAGE_COUNT> kStageNames = {
    "readback: CopyResource+Map", "readback: row copy",      "downscale (CPU)",
    "black-frame check",          "BGRA->NV12",              "pipe write",
    "ring buffer push",           "gpu copy into pool",      "encoder submit (real)",
    "encoder submit (CFR dup)",   "waiting for a frame",
};

constexpr std::array<const char*, PERF_FRAME_COUNTER_COUNT> kFrameNames = {
    "delivered by WGC",     "dropped by fps gate",     "submitted to encoder",
    "CFR duplicates",       "encoded frames out",      "DROPPED: pool exhausted",
    "gpu handles received", "gpu handles recycled",
};

// The longest single sleep; longer intervals are slept in pieces so that no duration
// overflows (an interval may be up to 2^64-1 seconds).
constexpr std::uint64_t kSleepPieceSecs = 86'400;

struct Counters {
    std::array<std::atomic<std::uint64_t>, PERF_STAGE_COUNT> stages{};
    std::array<std::atomic<std::uint64_t>, PERF_FRAME_COUNTER_COUNT> frames{};
};

Counters& counters() {
    static Counters* c = new Counters;  // lives until the process ends
    return *c;
}

// An interval of 200,000 seconds is slept as 86,400 + 86,400 + 27,200.
void sleep_whole_interval(const platform::Clock& clock, std::uint64_t secs) {
    while (secs > 0) {
        const std::uint64_t piece = std::min(secs, kSleepPieceSecs);
        clock.sleep_for(std::chrono::seconds(static_cast<std::int64_t>(piece)));
        secs -= piece;
    }
}

}  // namespace

bool perf_switch_value(const char* value) {
    if (value == nullptr) return false;
    const std::string_view v(value);
    return v == "1" || v == "yes" || v == "true";
}

bool perf_enabled() {
    static const bool on = perf_switch_value(std::getenv("VANTLE_PERF"));
    return on;
}

std::uint64_t perf_interval_value(const char* value) {
    if (value == nullptr) return PERF_DEFAULT_INTERVAL_SECS;
    std::string_view v(value);
    // Drops one plus sign only: "+30" gives 30, while "++30" meets a non-digit in the loop and
    // gives the default.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return PERF_DEFAULT_INTERVAL_SECS;
    std::uint64_t n = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : v) {
        if (c < '0' || c > '9') return PERF_DEFAULT_INTERVAL_SECS;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks that n * 10 + digit fits without computing it. At the last digit of
        // 18446744073709551616, n is 1844674407370955161 and (kMax - 6) / 10 is one less, so the
        // default is returned; with a final 5 the value still fits.
        if (n > (kMax - digit) / 10) return PERF_DEFAULT_INTERVAL_SECS;
        n = n * 10 + digit;
    }
    return n == 0 ? PERF_DEFAULT_INTERVAL_SECS : n;
}

std::uint64_t perf_report_interval() {
    return perf_interval_value(std::getenv("VANTLE_PERF_INTERVAL"));
}

void perf_add_stage_time(PerfStage stage, std::uint64_t nanos) {
    // Relaxed order is enough because the counters guard no other data; only the sums must be
    // exact.
    counters().stages[static_cast<std::size_t>(stage)].fetch_add(nanos, std::memory_order_relaxed);
}

void perf_count_frame(PerfFrameCounter counter) {
    counters().frames[static_cast<std::size_t>(counter)].fetch_add(1, std::memory_order_relaxed);
}

// The switch is kept in on_ so that the destructor uses start_ only when it was set here.
PerfStageTimer::PerfStageTimer(PerfStage stage) : stage_(stage), on_(perf_enabled()) {
    if (on_) start_ = now_mono();
}

PerfStageTimer::~PerfStageTimer() {
    if (!on_) return;
    const auto elapsed = now_mono() - start_;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // The whole duration is added when the stage ends, so a stage that spans a report counts
    // entirely in the later window.
    perf_add_stage_time(stage_, ns > 0 ? static_cast<std::uint64_t>(ns) : 0);
}

// Each swap is atomic, but together they are not one snapshot: an update made meanwhile lands in
// this window or the next, never in both.
PerfWindow perf_take_window() {
    PerfWindow w;
    auto& c = counters();
    for (std::size_t i = 0; i < PERF_STAGE_COUNT; ++i)
        w.stages[i] = c.stages[i].exchange(0, std::memory_order_relaxed);
    for (std::size_t i = 0; i < PERF_FRAME_COUNTER_COUNT; ++i)
        w.frames[i] = c.frames[i].exchange(0, std::memory_order_relaxed);
    return w;
}

std::string perf_on_line(std::uint64_t interval_secs) {
    return fmt::format(
        "[vantle/perf] instrumentation ON, reporting every {}s (CPU figures are per "
        "wall-second; 1000 ms/s == one full core)",
        interval_secs);
}

// `w` is the window length in seconds and must not be 0. With w = 5, a stage total of
// 1,500,000,000 ns and 300 submitted frames, ms is 1500, shown as 300.0 ms/s and 5.00 ms/frame.
std::vector<std::string> perf_report_lines(double w, const PerfWindow& win) {
    std::vector<std::string> out;
    std::string rule;
    for (int i = 0; i < 22; ++i) rule += "\u2500";
    out.push_back(fmt::format("[vantle/perf] \u2500\u2500 {:.1f}s window {}", w, rule));
    // The process's CPU time is not sampled.
    const double cpu_ms_per_s = 0.0;
    out.push_back(fmt::format("[vantle/perf] PROCESS CPU {:7.1f} ms/s  ({:.1f}% of one core)",
                              cpu_ms_per_s, cpu_ms_per_s / 10.0));
    out.push_back("[vantle/perf]   per-thread CPU:");
    out.push_back("[vantle/perf]   per-stage WALL time (not CPU \u2014 see module docs):");
    // Index 2 is SubmittedToEncoder; indexes 0 and 1 below are DeliveredByWgc and
    // DroppedByFpsGate.
    const double submitted = static_cast<double>(win.frames[2]);
    for (std::size_t i = 0; i < PERF_STAGE_COUNT; ++i) {
        // Stages without time are left out, while the frame counters further down are printed even
        // at zero.
        if (win.stages[i] == 0) continue;
        const double ms = static_cast<double>(win.stages[i]) / 1'000'000.0;
        const double per_frame = win.frames[2] == 0 ? 0.0 : ms / submitted;
        out.push_back(fmt::format("[vantle/perf]     {:<28} {:7.1f} ms/s  ({:5.2f} ms/frame)",
                                  kStageNames[i], ms / w, per_frame));
    }
    out.push_back("[vantle/perf]   frames:");
    for (std::size_t k = 0; k < PERF_FRAME_COUNTER_COUNT; ++k) {
        out.push_back(fmt::format("[vantle/perf]     {:<28} {:6}  ({:5.1f}/s)", kFrameNames[k],
                                  win.frames[k], static_cast<double>(win.frames[k]) / w));
    }
    // With 600 delivered and 150 dropped frames this reports 25%; the check avoids dividing by
    // zero.
    if (win.frames[0] != 0) {
        const double g =
            static_cast<double>(win.frames[1]) / static_cast<double>(win.frames[0]) * 100.0;
        out.push_back(fmt::format("[vantle/perf]     gate discarded {:.0f}% of delivered frames", g));
    }
    return out;
}

namespace perf_testing {

void run_reporter(std::uint64_t interval_secs, const platform::Clock& clock,
                  const std::function<void(const std::string&)>& out, std::size_t windows) {
    out(perf_on_line(interval_secs));
    for (std::size_t n = 0; n < windows; ++n) {
        const auto t0 = clock.now();
        sleep_whole_interval(clock, interval_secs);
        const auto t1 = clock.now();
        // Rates use the measured time because a sleep can overrun the interval; the floor of 0.001
        // keeps the division finite if the clock did not advance.
        const double w = std::max(std::chrono::duration<double>(t1 - t0).count(), 0.001);
        // The first window also holds whatever was counted before the reporter started.
        const PerfWindow win = perf_take_window();
        for (const auto& line : perf_report_lines(w, win)) out(line);
    }
}

}  // namespace perf_testing

void perf_reporter(std::uint64_t interval_secs) {
    perf_testing::run_reporter(interval_secs, *platform::system_clock(), write_stderr_line,
                               std::numeric_limits<std::size_t>::max());
    while (true) ::pause();  // not reached: the loop above runs for the life of the process
}

}  // namespace vantle
