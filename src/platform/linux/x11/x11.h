// The desktop machine's X11 facilities: displays, windows, shareable content, window
// and display streams, and the keyboard and mouse event tap, all through XCB.
//
// Without an X display (DISPLAY unset, refused, or a server that does not answer in
// time) they answer as a machine with no screen does: no displays and no windows,
// screen capture refused, no event tap. The queries reconnect when the server comes
// back; a stream whose server went away ends with its error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/input_tap.h"
#include "platform/processes.h"
#include "platform/screen_capture.h"
#include "platform/system_info.h"
#include "platform/windows.h"

namespace vantle::platform::x11 {

// A key or mouse button the event tap holds from the applications while it is bound:
// a macOS key code, or with `button` the tap's mouse button number (2 middle, 3 back,
// 4 forward, ...), and the binding's modifier bits (control 1, option 2, shift 4,
// command 8).
struct HeldKey {
    std::uint16_t key_code = 0;
    std::uint8_t modifiers = 0;
    bool button = false;
    bool operator==(const HeldKey&) const = default;
};
// Read by the tap's run loop, often: must be cheap and must not block.
using HeldKeys = std::function<std::vector<HeldKey>()>;

struct Facilities {
    std::shared_ptr<DisplayServer> displays;
    std::shared_ptr<WindowServer> windows;
    std::shared_ptr<ScreenCaptureKit> screen_capture;
    std::shared_ptr<EventTapSystem> event_taps;
    // Empty when the X display answered; else why not.
    std::string missing;
};

// Connects to the X display named by DISPLAY. Never fails: a missing display is
// reported in `missing`, and each facility answers as described above.
Facilities make_facilities(std::shared_ptr<ProcessTable> processes, std::shared_ptr<SystemInfo> system,
                           HeldKeys held_keys);

}  // namespace vantle::platform::x11
