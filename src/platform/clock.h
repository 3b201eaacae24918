// The one clock interface: every timer and time-out reads an injected Clock, so long
// waits are tested with a manual clock.
#pragma once

#include <chrono>
#include <memory>

namespace vantle::platform {

class Clock {
public:
    using MonoTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    virtual MonoTime now() const = 0;       // monotonic
    virtual WallTime wall_now() const = 0;  // wall clock
    virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

// The real clocks of the machine.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told; sleep_for advances it by the asked time.
class ManualClock : public Clock {
public:
    ManualClock();
    MonoTime now() const override;
    WallTime wall_now() const override;
    void sleep_for(std::chrono::nanoseconds d) const override;
    void advance(std::chrono::nanoseconds d);          // moves both clocks
    void jump_wall(std::chrono::nanoseconds d);        // wall clock only
private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace vantle::platform
