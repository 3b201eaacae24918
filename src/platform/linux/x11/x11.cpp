#include "platform/linux/x11/x11.h"

#include "core/log.h"
#include "platform/linux/x11/facilities.h"

namespace vantle::platform::x11 {

Facilities make_facilities(std::shared_ptr<ProcessTable> processes, std::shared_ptr<SystemInfo> system,
                           HeldKeys held_keys) {
    auto session = std::make_shared<Session>();
    Facilities f;
    f.missing = session->why_not();
    if (f.missing.empty())
        write_log_line("platform: X display " + display_name() + " (windows, capture, keys)");
    else
        write_log_line("platform: no X display (" + f.missing + "); nothing can be captured");
    f.displays = make_displays(session);
    f.windows = make_windows(session, processes);
    f.screen_capture = make_capture(session, processes, std::move(system));
    f.event_taps = make_event_taps(session, std::move(held_keys));
    return f;
}

}  // namespace vantle::platform::x11
