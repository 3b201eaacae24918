// Time and queues of the simulated machine.
//
// `SimClock` is the machine's clock. Running on real time it is the system's steady
// clock (plus a wall-clock offset that a test can jump); on manual time it only moves
// when told, and moving it fires every timer that falls due, in order, each one's work
// finished before the next fires, so a whole run is deterministic.
//
// `SimQueue` is a serial dispatch queue: one thread running posted tasks in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/screen_capture.h"

namespace vantle::platform::sim {

// A one-time signal that some posted work has finished.
class Latch {
public:
    void open();
    void wait();
    bool is_open() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};
using LatchRef = std::shared_ptr<Latch>;

class SimQueue final : public DispatchQueue {
public:
    explicit SimQueue(std::string label);
    ~SimQueue() override;
    SimQueue(const SimQueue&) = delete;
    SimQueue& operator=(const SimQueue&) = delete;

    const std::string& label() const override { return label_; }
    // Runs the task on the queue's thread after the tasks posted before it; the latch
    // opens when it has run. An exception that escapes a task is logged as a panic.
    LatchRef post(std::function<void()> task);
    // Tasks posted and not yet finished.
    std::size_t pending() const;

private:
    struct State;
    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

class SimClock final : public Clock {
public:
    explicit SimClock(bool manual_time);
    ~SimClock() override;
    SimClock(const SimClock&) = delete;
    SimClock& operator=(const SimClock&) = delete;

    MonoTime now() const override;
    WallTime wall_now() const override;
    // Real time: sleeps. Manual time: advances.
    void sleep_for(std::chrono::nanoseconds d) const override;

    bool manual() const { return manual_; }
    // Manual time: moves the clock by `d`, firing due timers in order (a timer's work
    // has finished before the next timer fires). Real time: sleeps.
    void advance(std::chrono::nanoseconds d) const;
    // Moves the wall clock only (a wake from sleep).
    void wall_jump(std::chrono::nanoseconds d);

    // Calls `fire` at `due` on the timer thread (real time) or inside `advance`
    // (manual time). `fire` must not block: it posts work and returns the latch of
    // that work (or null), which manual time waits for.
    using Fire = std::function<LatchRef()>;
    void schedule(MonoTime due, Fire fire) const;

private:
    struct Core;
    bool manual_;
    std::shared_ptr<Core> core_;
};

}  // namespace vantle::platform::sim
