// The system window list as plain records, for the frontmost-window and visibility
// questions of the supervisor, the save refusals, the input recording and game
// detection. A real window is one of layer 0, alpha above 0, at least 64 × 64 points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vantle::capture {

struct WindowInfo {
    std::string owner_name;
    std::string window_name;
    std::int64_t layer = 0;
    double alpha = 1.0;
    double x = 0, y = 0, width = 0, height = 0;
    std::uint32_t owner_pid = 0;
};

// Every window (or the on-screen ones), in the system's order; entries without an
// integer owner or without complete bounds are left out.
std::vector<WindowInfo> list_onscreen_windows(const platform::Platform& p, bool on_screen_only);
// The owner of the frontmost real on-screen window.
std::optional<std::uint32_t> frontmost_window_pid(const platform::Platform& p);
// True unless the process shows a real on-screen window.
bool has_no_visible_window(const platform::Platform& p, std::uint32_t pid);
bool is_real_window(const WindowInfo& w);

}  // namespace vantle::capture
