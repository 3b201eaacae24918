// What the user can record besides a game: the connected displays and the application
// windows on screen, as the target picker lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/window_wait.h"
#include "json/reader.h"
#include "platform/platform.h"
#include "util/result.h"

namespace vantle::capture {

struct ListedMonitor {
    std::string id;    // the display number in decimal
    std::string name;  // "Display " and the 1-based position
    std::optional<std::string> model;
    std::uint32_t display_id = 0;
    std::uint32_t width = 0, height = 0;  // points, rounded
    std::int32_t left = 0, top = 0;       // global points, rounded
    bool primary = false;
    bool under_cursor = false;
};

struct ListedWindow {
    std::string id;     // the window number in decimal
    std::string title;  // cleaned, at most 120 characters
    std::string exe;    // the owning process's name
    std::uint32_t window_number = 0;
    std::uint32_t pid = 0;
    std::uint32_t width = 0, height = 0;
    bool minimized = false;
};

struct ScreenTargets {
    std::vector<ListedMonitor> monitors;
    std::vector<ListedWindow> windows;
    bool portal = false;
    bool regions = true;
};

ScreenTargets collect_screen_targets(const platform::Platform& p);
json::Json screen_targets_to_json(const ScreenTargets& t);
std::vector<ListedMonitor> list_display_targets(const platform::Platform& p);
// The display whose id is exactly `id`; else "That display is no longer connected.".
Result<ListedMonitor> find_display_target(const platform::Platform& p, std::string_view id);
// One window by number, when it is there and capturable (the list's size, title and
// own-process filters do not apply).
std::optional<ListedWindow> find_window_target(const platform::Platform& p, std::int64_t number);

// Layer 0, not fully transparent, and not one of the system's own surfaces.
bool is_capturable_window(const WindowEntry& w);
// Invisible format characters (soft hyphen, zero-width space, bidi marks, ...).
bool is_invisible_format_char(char32_t c);
// Removes invisible format characters and U+200C/U+200D, then trims white space.
std::string clean_display_title(std::string_view title);

// The reply of the `screen_targets` command.
json::Json screen_targets_reply(const platform::Platform& p);

}  // namespace vantle::capture
