/*
 * Makes the three kinds of content filter. Each function sets the kind and only the fields that go
 * with it, leaving the rest at their defaults, so a reader must look at the kind first.
 */
#include "platform/screen_capture.h"

namespace vantle::platform {

ContentFilter ContentFilter::display_excluding_windows(const SCDisplay& display,
                                                       std::vector<std::uint32_t> windows) {
    ContentFilter f;
    f.kind = Kind::DisplayExcludingWindows;
    f.display_id = display.display_id;
    f.excluded_windows = std::move(windows);
    return f;
}

ContentFilter ContentFilter::display_excluding_applications(
    const SCDisplay& display, std::vector<SCRunningApplication> applications,
    std::vector<std::uint32_t> excepting_windows) {
    ContentFilter f;
    f.kind = Kind::DisplayExcludingApplications;
    f.display_id = display.display_id;
    f.excluded_applications = std::move(applications);
    f.excepted_windows = std::move(excepting_windows);
    return f;
}

// Keeps only the window's number: later changes to the SCWindow do not reach the filter.
ContentFilter ContentFilter::desktop_independent_window(const SCWindow& window) {
    ContentFilter f;
    f.kind = Kind::DesktopIndependentWindow;
    f.window_id = window.window_id;
    return f;
}

}  // namespace vantle::platform
