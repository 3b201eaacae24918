// The detector's debug traces: with `VANTLE_DETECT_DEBUG` set to "1", "yes" or "true"
// the detector explains its choices on standard error (never in the program log).
#pragma once

#include <string_view>

namespace vantle::detection {

// Read from the environment on first use and never again.
bool detect_debug();

// Writes one trace line to standard error when `detect_debug()` holds.
void debug_line(std::string_view text);

}  // namespace vantle::detection
