// The active displays, and which display a window is on.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace vantle::capture {

struct DisplayInfo {
    double x = 0, y = 0, width = 0, height = 0;  // bounds, global points
    std::uint32_t id = 0;
    std::uint32_t pixel_width = 0;
    std::uint32_t pixel_height = 0;
    bool main = false;
    bool builtin = false;
};

// At most 16 active displays, main display first (the others in the system's order);
// empty when the system refuses the query.
std::vector<DisplayInfo> list_displays(const platform::Platform& p);

// The display containing the centre of the window (left and top edges inclusive), else
// the first display; null with no displays.
const DisplayInfo* display_of_window(double x, double y, double width, double height,
                                     const std::vector<DisplayInfo>& displays);
// Pixels per point of a window on `display`; 2.0 when there is no display at all.
double window_scale(const DisplayInfo* display);
// Pixels per point of a display.
double display_scale(const DisplayInfo& d);

}  // namespace vantle::capture
