/*
 * Turns the system's window dictionaries into WindowInfo records and answers two questions from
 * them: who owns the frontmost real window, and whether a process shows one. Each question takes a
 * fresh list of on-screen windows and applies is_real_window itself, as the list also holds
 * overlays and tiny windows.
 */
#include "detection/window_list.h"

#include "platform/windows.h"
#include "platform/cf_values.h"

namespace vantle::capture {

using platform::cf_member;
using platform::cf_i64;
using platform::cf_f64;
using platform::cfstring_to_string;

namespace {

// The bounds dictionary as a rectangle: all four members present and numbers.
std::optional<platform::Rect> rect_of(const json::Json* b) {
    if (b == nullptr || !b->is_object()) return std::nullopt;
    auto x = cf_f64(cf_member(*b, "X"));
    auto y = cf_f64(cf_member(*b, "Y"));
    auto w = cf_f64(cf_member(*b, "Width"));
    auto h = cf_f64(cf_member(*b, "Height"));
    // One missing number drops the whole rectangle, and the caller then drops the window.
    if (!x || !y || !w || !h) return std::nullopt;
    return platform::Rect{*x, *y, *w, *h};
}

}  // namespace

bool is_real_window(const WindowInfo& w) {
    return w.layer == 0 && w.alpha > 0.0 && w.width >= 64.0 && w.height >= 64.0;
}

std::vector<WindowInfo> list_onscreen_windows(const platform::Platform& p, bool on_screen_only) {
    std::vector<WindowInfo> out;
    const std::uint32_t options =
        on_screen_only ? platform::kWindowListOptionOnScreenOnly | platform::kWindowListExcludeDesktopElements
                       : platform::kWindowListExcludeDesktopElements;
    auto list = p.windows->copy_window_info(options, platform::kNullWindowID);
    if (!list) return out;
    out.reserve(list->size());
    for (const auto& d : *list) {
        auto pid = cf_i64(cf_member(d, platform::kWindowOwnerPID));
        if (!pid) continue;
        auto r = rect_of(cf_member(d, platform::kWindowBounds));
        if (!r) continue;
        WindowInfo w;
        // A negative owner becomes 0, because the cast would turn it into a large, wrong process
        // id.
        w.owner_pid = *pid < 0 ? 0 : static_cast<std::uint32_t>(*pid);
        w.x = r->x;
        w.y = r->y;
        w.width = r->width;
        w.height = r->height;
        // A missing layer or alpha counts as an ordinary opaque window, so size alone then decides
        // whether it is real.
        w.layer = cf_i64(cf_member(d, platform::kWindowLayer)).value_or(0);
        w.alpha = cf_f64(cf_member(d, platform::kWindowAlpha)).value_or(1.0);
        w.owner_name = cfstring_to_string(cf_member(d, platform::kWindowOwnerName)).value_or("");
        w.window_name = cfstring_to_string(cf_member(d, platform::kWindowName)).value_or("");
        out.push_back(std::move(w));
    }
    return out;
}

// Relies on the system listing windows front to back, so the first real one is the frontmost.
std::optional<std::uint32_t> frontmost_window_pid(const platform::Platform& p) {
    for (const auto& w : list_onscreen_windows(p, true))
        if (is_real_window(w)) return w.owner_pid;
    return std::nullopt;
}

// Also true when the system gives no list at all.
bool has_no_visible_window(const platform::Platform& p, std::uint32_t pid) {
    for (const auto& w : list_onscreen_windows(p, true))
        if (w.owner_pid == pid && is_real_window(w)) return false;
    return true;
}

}  // namespace vantle::capture
