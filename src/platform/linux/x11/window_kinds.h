// What kind of window a top-level window is (`_NET_WM_WINDOW_TYPE`), the layer that
// kind sits at, and how opaque the window is (`_NET_WM_WINDOW_OPACITY`).
//
// Layers follow the window server's convention the daemon reads: application windows
// at 0, the desktop far below, panels, menus, notifications and tooltips above, so
// none of those is ever the frontmost application window or a window to record.
#pragma once

#include <cstdint>

#include "platform/linux/x11/connection.h"

namespace vantle::platform::x11 {

enum class WindowKind {
    Normal,        // also dialogs, splash screens and windows that name no kind
    Desktop,       // the desktop's background (icons, wallpaper)
    Floating,      // toolbars, utility palettes, torn-off menus
    Dock,          // docks and panels
    Notification,  // notification bubbles
    PopupMenu,     // drop-down and pop-up menus, combo box lists
    Tooltip,
    Dragged,       // what a drag and drop carries
};

// The layer of a window of that kind.
std::int64_t layer_of(WindowKind kind);

// The kind a `_NET_WM_WINDOW_TYPE` property reply names (its first kind known here);
// Normal without one.
WindowKind kind_of(Connection& c, const xcb_get_property_reply_t* type_reply);

// The opacity a `_NET_WM_WINDOW_OPACITY` property reply gives, 0.0 to 1.0
// (0xffffffff is opaque); 1.0 without one.
double alpha_of(const xcb_get_property_reply_t* opacity_reply);

}  // namespace vantle::platform::x11
