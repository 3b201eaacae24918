// Keeping a running capture in line with the world while handing over its frames: once
// a second the target is checked, a game's capture moves to the window the game shows
// in place of the recorded one (its full screen) and back, a resized window reconfigures
// the stream and a changed hide-own-app switch swaps the display filter; every 5 seconds the HDR
// parameters are refreshed, or a running 8-bit stream switches to HDR when its display
// starts showing HDR content. A target that is gone or a stream that stopped ends the
// capture with `SessionEnded`.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "capture/stream.h"

namespace vantle::capture {

// The capture has ended; told apart from other errors by its type.
struct SessionEnded {
    static constexpr const char* kMessage = "capture session ended (window closed or display state changed)";
};
struct NoFrame {};

using NextFrame = std::variant<NoFrame, CapturedFrame, SessionEnded>;

// The next frame: waits about 100 ms for one (plus the periodic checks); without a
// stream it sleeps 33 ms and hands over nothing.
NextFrame next_frame(ScreenSession& s);
// The display of the current capture (for a window, the display it is on).
std::optional<std::uint32_t> capture_display_id(ScreenSession& s);

}  // namespace vantle::capture
