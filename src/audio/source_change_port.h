// Where the sound sources report that a device went away or the machine's device list
// changed. The capture supervisor, which decides when to reopen the sound, installs
// the port when it starts; until then the reports go nowhere.
//
// Reports come from device callbacks, so the port is two plain functions (no locks, no
// allocation to read them).
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace vantle::audio {

// The clock of the sound rules: whole milliseconds on the monotonic clock, plus 1, so
// that 0 always means "never". The microphone callback stamps its deliveries with it.
std::uint64_t reopen_clock_ms(platform::Clock::MonoTime t);

struct SourceChangePort {
    // A source lost its device: `sources` (SOURCE_* bits) ask for a reopen.
    void (*device_lost)(std::uint8_t sources, std::uint64_t now_ms) = nullptr;
    // The machine's device list changed.
    void (*device_list_changed)(std::uint64_t now_ms) = nullptr;
};

// Installs the port (an empty one drops the reports again).
void install_source_change_port(SourceChangePort port);

// Through the installed port.
void report_device_lost(std::uint8_t sources, std::uint64_t now_ms);
void report_device_list_changed(std::uint64_t now_ms);

}  // namespace vantle::audio
