// HDR capture: whether a stream runs in half float (tone-mapped to 8-bit) or in plain
// 8-bit, the display's extended-dynamic-range headroom, the tone-map parameters, and
// the process-wide latch that turns HDR off for good after a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace vantle::capture {

enum class HdrMode : std::uint8_t { Auto = 0, Forced = 1, Off = 2 };

struct Headroom {
    double current = 1.0;    // how far above SDR white the screen shows right now
    double potential = 1.0;  // how far it could
};

struct ToneMapParams {
    float exposure = 1.0f;
    float peak = 1.5f;  // the linear value that becomes full white
    float knee = 1.0f;  // highlights above it are compressed; 1.0: none
};

struct HdrState {
    bool on = false;
    ToneMapParams params;
};

// The latch: once set, no capture of this process uses HDR.
bool hdr_latched();
void set_hdr_latch();

// The mode for a capture on `display`: VANTLE_HDR "0" turns HDR off, "force" forces it
// (when allowed); otherwise HDR when the display shows EDR content above 1.05.
HdrMode choose_hdr_mode(const platform::Platform& p, std::optional<std::uint32_t> display,
                        bool allowed, bool supported);
// The headroom of the screen with that display number (none without the windowing
// toolkit, its screen class, or such a screen).
std::optional<Headroom> screen_headroom(const platform::Platform& p, std::uint32_t display);
ToneMapParams tone_map_params(bool forced, const std::optional<Headroom>& headroom);

// Debug forms for log lines: "Some(Headroom { current: 2.0, potential: 4.0 })", "None".
std::string headroom_debug(const std::optional<Headroom>& h);
std::string debug_f64(double v);

namespace hdr_testing {
// Clears the latch and forgets whether the windowing toolkit loaded.
void reset();
}  // namespace hdr_testing

}  // namespace vantle::capture
