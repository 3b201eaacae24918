// What the X server says about its monitors and top-level windows, read in batches
// (every request of a batch is sent before the first reply is awaited).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/x11/connection.h"
#include "platform/linux/x11/window_kinds.h"
#include "platform/screen_capture.h"

namespace vantle::platform::x11 {

struct Monitor {
    std::uint32_t id = 0;  // the monitor's name atom (never 0); 1 for a screen without monitors
    Rect bounds;           // pixels = points
    bool primary = false;
    bool builtin = false;  // a laptop panel (eDP, LVDS, DSI)
};

// RandR's active monitors, the primary one first; the whole screen as one monitor when
// RandR lists none.
std::vector<Monitor> monitors(Connection& c);

struct TopWindow {
    xcb_window_t id = 0;
    std::uint32_t pid = 0;  // 0: neither the window nor the server names its process
    std::string title;
    WindowKind kind = WindowKind::Normal;
    double alpha = 1.0;
    Rect bounds;            // root coordinates
    bool viewable = false;  // mapped (and its parents too)
};

// The top-level windows front to back: the window manager's stacking list, else the
// root's children that are mapped (no window manager). A window that bypasses the
// manager (override-redirect) is listed only when it is viewable, covers a monitor
// whole, names no kind other than a normal window's and its process is known: a game's
// full screen as SDL 1.2 and some engines make it, a normal window in its place in the
// stacking order. Menus, tooltips, notifications and the like that bypass the manager
// are left out.
std::vector<TopWindow> top_windows(Connection& c);

// For each of `windows`, the root's child that holds it: itself when it is one, else the
// frame a window manager put it in (looked for a few levels up); 0 when it is gone or
// lies deeper. `root_children`: the root's children as just read; the walk up stops at
// one of them without asking the server.
std::vector<xcb_window_t> top_level_of(Connection& c, std::span<const xcb_window_t> windows,
                                       std::span<const xcb_window_t> root_children);

// One window's geometry in root coordinates; none when it is gone.
std::optional<Rect> window_bounds(Connection& c, xcb_window_t w);

}  // namespace vantle::platform::x11
