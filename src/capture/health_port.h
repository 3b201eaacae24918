// Capture counts the troubles it sees (a stall with the game in front, a frozen
// picture) against the running game's capture-health row. That table belongs to
// health reporting, a layer above capture, which installs the counter at start-up;
// until then nothing is counted.
#pragma once

#include <functional>

namespace vantle::capture {

enum class CaptureTrouble { Stall, Frozen };

// Installs the counter (nullptr removes it).
void set_capture_trouble_counter(std::function<void(CaptureTrouble)> counter);
// Counts one trouble through the installed counter, if any.
void count_capture_trouble(CaptureTrouble what);

}  // namespace vantle::capture
