#include "platform/linux/x11/window_kinds.h"

#include <cstring>
#include <limits>

namespace vantle::platform::x11 {

namespace {

// The window server's levels for these kinds.
constexpr std::int64_t kDesktopLayer = std::numeric_limits<std::int32_t>::min() + 20;
constexpr std::int64_t kFloatingLayer = 3;
constexpr std::int64_t kDockLayer = 20;
constexpr std::int64_t kNotificationLayer = 25;
constexpr std::int64_t kPopupMenuLayer = 101;
constexpr std::int64_t kTooltipLayer = 200;
constexpr std::int64_t kDraggedLayer = 500;

struct KindName {
    const char* atom;
    WindowKind kind;
};
constexpr KindName kKindNames[] = {
    {"_NET_WM_WINDOW_TYPE_NORMAL", WindowKind::Normal},
    {"_NET_WM_WINDOW_TYPE_DIALOG", WindowKind::Normal},
    {"_NET_WM_WINDOW_TYPE_SPLASH", WindowKind::Normal},
    {"_NET_WM_WINDOW_TYPE_DESKTOP", WindowKind::Desktop},
    {"_NET_WM_WINDOW_TYPE_DOCK", WindowKind::Dock},
    {"_NET_WM_WINDOW_TYPE_TOOLBAR", WindowKind::Floating},
    {"_NET_WM_WINDOW_TYPE_UTILITY", WindowKind::Floating},
    {"_NET_WM_WINDOW_TYPE_MENU", WindowKind::Floating},
    {"_NET_WM_WINDOW_TYPE_NOTIFICATION", WindowKind::Notification},
    {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", WindowKind::PopupMenu},
    {"_NET_WM_WINDOW_TYPE_POPUP_MENU", WindowKind::PopupMenu},
    {"_NET_WM_WINDOW_TYPE_COMBO", WindowKind::PopupMenu},
    {"_NET_WM_WINDOW_TYPE_TOOLTIP", WindowKind::Tooltip},
    {"_NET_WM_WINDOW_TYPE_DND", WindowKind::Dragged},
};

}  // namespace

std::int64_t layer_of(WindowKind kind) {
    switch (kind) {
        case WindowKind::Normal: return 0;
        case WindowKind::Desktop: return kDesktopLayer;
        case WindowKind::Floating: return kFloatingLayer;
        case WindowKind::Dock: return kDockLayer;
        case WindowKind::Notification: return kNotificationLayer;
        case WindowKind::PopupMenu: return kPopupMenuLayer;
        case WindowKind::Tooltip: return kTooltipLayer;
        case WindowKind::Dragged: return kDraggedLayer;
    }
    return 0;
}

WindowKind kind_of(Connection& c, const xcb_get_property_reply_t* r) {
    if (!r || r->format != 32 || r->type != XCB_ATOM_ATOM) return WindowKind::Normal;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r));
    const int n = xcb_get_property_value_length(r) / 4;
    // In the window's order of preference: the first kind known here counts.
    for (int i = 0; i < n; ++i)
        for (const auto& k : kKindNames)
            if (atoms[i] != XCB_ATOM_NONE && atoms[i] == c.atom(k.atom)) return k.kind;
    return WindowKind::Normal;
}

double alpha_of(const xcb_get_property_reply_t* r) {
    if (!r || r->format != 32 || r->type != XCB_ATOM_CARDINAL || xcb_get_property_value_length(r) < 4) return 1.0;
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_property_value(r), 4);
    return double(v) / double(0xffffffffu);
}

}  // namespace vantle::platform::x11
