/*
 * Provides the real clock and a hand-moved one behind the same interface. The real one reads the
 * system's clocks and blocks the calling thread to sleep. The manual one keeps both its times
 * under one mutex, and sleeping on it moves them forward at once instead of waiting.
 */
#include "platform/clock.h"

#include <mutex>
#include <thread>

namespace vantle::platform {

namespace {

class SystemClock final : public Clock {
public:
    MonoTime now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    void sleep_for(std::chrono::nanoseconds d) const override {
        if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
    }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

struct ManualClock::State {
    std::mutex m;
    MonoTime mono;
    WallTime wall;
};

ManualClock::ManualClock() : s_(std::make_shared<State>()) {
    // Fixed starting points keep tests deterministic: the monotonic clock starts one hour
    // after its epoch (so "an hour ago" is still a valid time point), the wall clock at
    // 2026-01-01 00:00:00 UTC.
    s_->mono = MonoTime(std::chrono::hours(1));
    s_->wall = WallTime(std::chrono::seconds(1'767'225'600));
}

Clock::MonoTime ManualClock::now() const {
    std::lock_guard lock(s_->m);
    return s_->mono;
}

Clock::WallTime ManualClock::wall_now() const {
    std::lock_guard lock(s_->m);
    return s_->wall;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) const {
    if (d <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(s_->m);
    s_->mono += d;
    // The cast drops what the wall clock's tick cannot hold: with microsecond ticks, 1,500 ns adds
    // 1 µs here but the full 1,500 ns to the monotonic time.
    s_->wall += std::chrono::duration_cast<WallTime::duration>(d);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(s_->m);
    s_->mono += d;
    s_->wall += std::chrono::duration_cast<WallTime::duration>(d);
}

// Only the wall time moves, so a jump of minus one hour leaves spans measured with now()
// unchanged.
void ManualClock::jump_wall(std::chrono::nanoseconds d) {
    std::lock_guard lock(s_->m);
    s_->wall += std::chrono::duration_cast<WallTime::duration>(d);
}

}  // namespace vantle::platform
