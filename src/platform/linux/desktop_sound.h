// The sound of the desktop machine: fills the three sound members of a `Platform`
// (`audio`, `audio_devices`, `media_access`). Exactly one implementation is linked: the
// sound server's, or the stand-in without sound.
#pragma once

#include "platform/platform.h"

namespace vantle::platform::linux_desktop {

// Sets `p.audio`, `p.audio_devices` and `p.media_access`, and logs once at start-up
// what sound the machine has. Called once, while the desktop machine is built.
void fill_desktop_sound(Platform& p);

}  // namespace vantle::platform::linux_desktop
