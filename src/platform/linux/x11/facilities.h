// The X11 facilities' makers (inside the backend; the machine uses x11.h).
#pragma once

#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/x11.h"

namespace vantle::platform::x11 {

std::shared_ptr<DisplayServer> make_displays(std::shared_ptr<Session> session);
std::shared_ptr<WindowServer> make_windows(std::shared_ptr<Session> session, std::shared_ptr<ProcessTable> processes);
std::shared_ptr<ScreenCaptureKit> make_capture(std::shared_ptr<Session> session,
                                               std::shared_ptr<ProcessTable> processes,
                                               std::shared_ptr<SystemInfo> system);
std::shared_ptr<EventTapSystem> make_event_taps(std::shared_ptr<Session> session, HeldKeys held_keys);

}  // namespace vantle::platform::x11
