// Process-wide switches of screen capture that several threads read without a lock.
#pragma once

#include <atomic>

namespace vantle::capture {

// Leave the program's own application out of display captures. True at start-up;
// capture control and the settings apply copy `screen_hide_vantle` into it.
std::atomic<bool>& hide_own_app();

}  // namespace vantle::capture
