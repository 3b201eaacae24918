#pragma once

#include "platform/platform.h"

// The desktop machine's sound (taps, devices, the microphone permission) set on `p`.
namespace vantle::platform { void fill_desktop_sound(Platform& p); }
