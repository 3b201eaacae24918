// A screen target resolved and ready to capture: a display, a region of one, or a
// window, as screen recording keeps it in the daemon state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantle {

struct ScreenRegion {
    std::uint32_t x = 0, y = 0, w = 0, h = 0;  // points from the display's top-left corner
    bool operator==(const ScreenRegion&) const = default;
};

struct ScreenTarget {
    enum class Kind : std::uint8_t { Monitor = 0, Region = 1, Window = 2 };
    Kind kind = Kind::Monitor;
    std::string id;                  // display id text (monitor, region) or window id text
    std::string name;                // display name; window title, or process name when empty
    std::optional<std::string> app;  // window's process name (window only, when not empty)
    std::uint32_t display_id = 0;    // monitor and region
    std::uint64_t window_number = 0; // window
    std::optional<ScreenRegion> region;
    std::uint32_t width = 0, height = 0;  // nominal size in points
    std::uint32_t pid = 0;                // window's owner; 0 otherwise
    bool record = false;                  // keep everything until stopped
    bool operator==(const ScreenTarget&) const = default;
};

}  // namespace vantle
