// The daemon's clock for code that has no `platform::Clock` handed to it (log stamps,
// file names, ages of files, durations kept in tables). Start-up installs the chosen
// machine's clock, so in test-recorder mode these reads follow the simulated machine;
// before that, and in programs that install none, they read the system's clocks.
//
// Waits on a condition variable keep their own deadlines on std::chrono::steady_clock:
// the variable measures its time-out on that clock, whatever clock is installed here.
#pragma once

#include <ctime>
#include <memory>

#include "platform/clock.h"

namespace vantle {

platform::Clock::MonoTime now_mono();
platform::Clock::WallTime now_wall();
// `now_wall()` as a timespec (seconds and nanoseconds since the epoch).
timespec now_wall_timespec();

// Start-up: makes `clock` the one read above from now on (it stays alive until exit).
void install_clock(std::shared_ptr<const platform::Clock> clock);

}  // namespace vantle
