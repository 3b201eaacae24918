// The desktop machine: the platform bundle for a real Linux desktop. X11 for displays,
// windows, capture and keys; the sound server for sound (see desktop_sound.h); the
// process table, system facts, clock and GPU counters of this machine. There is no
// camera and no face detector here; gamepads are the real devices.
#pragma once

#include <memory>

#include "platform/linux/x11/x11.h"
#include "platform/platform.h"

namespace vantle::platform::linux_desktop {

struct DesktopOptions {
    // The hotkeys the event tap keeps from the game while they are bound.
    x11::HeldKeys held_keys;
};

// Builds the bundle and logs, once, what is missing (no X display, no sound server).
std::shared_ptr<Platform> make_desktop_machine(DesktopOptions options);

}  // namespace vantle::platform::linux_desktop
