/*
 * Lists the active displays with their bounds in points and their size in pixels, and works out
 * which display a window is on and how many pixels a point covers there. The main display comes
 * first in the list, which makes it the fallback of the window lookup.
 */
#include "capture/displays.h"

#include <algorithm>

namespace vantle::capture {

std::vector<DisplayInfo> list_displays(const platform::Platform& p) {
    std::vector<DisplayInfo> out;
    auto ids = p.displays->active_display_list(16);
    if (!ids) return out;
    const std::uint32_t main_id = p.displays->main_display_id();
    for (std::uint32_t id : *ids) {
        DisplayInfo d;
        const auto b = p.displays->display_bounds(id);
        d.x = b.x;
        d.y = b.y;
        d.width = b.width;
        d.height = b.height;
        d.id = id;
        const auto px = p.displays->display_mode_pixel_size(id).value_or(p.displays->display_pixels(id));
        d.pixel_width = static_cast<std::uint32_t>(px.width);
        d.pixel_height = static_cast<std::uint32_t>(px.height);
        d.main = id == main_id;
        d.builtin = p.displays->display_is_builtin(id);
        out.push_back(d);
    }
    if (out.size() >= 2)
        std::stable_sort(out.begin(), out.end(),
                         [](const DisplayInfo& a, const DisplayInfo& b) { return a.main && !b.main; });
    return out;
}

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged.
const DisplayInfo* display_of_window(double x, double y, double width, double height,
                                     const std::vector<DisplayInfo>& displays) {
    if (displays.empty()) return nullptr;
    const double cx = x + width / 2.0;
    const double cy = y + height / 2.0;
    // Right and bottom edges are exclusive, so with displays at 0 to 1920 and 1920 to 3840 a
    // centre at 1920 belongs to the second alone.
    for (const auto& d : displays)
        if (cx >= d.x && cx < d.x + d.width && cy >= d.y && cy < d.y + d.height) return &d;
    return &displays.front();
}

double window_scale(const DisplayInfo* display) {
    if (display == nullptr) return 2.0;
    return display_scale(*display);
}

double display_scale(const DisplayInfo& d) {
    // 3024 pixels over 1512 points give 2.0; a width of 0 gives 1.0 instead of a division by zero.
    return d.width > 0 ? static_cast<double>(d.pixel_width) / d.width : 1.0;
}

}  // namespace vantle::capture
