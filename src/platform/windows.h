// The window server's list of windows.
//
// Each window comes as a dictionary of loosely typed values, exactly as the window
// server hands it over: a key may be missing or hold a value of another kind, and the
// daemon's readers decide what to make of that. A dictionary is a JSON object here
// (numbers, texts, booleans and nested dictionaries); an element of the list may even
// be something other than a dictionary.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "json/reader.h"

namespace vantle::platform {

// Option bits of a window-list query.
inline constexpr std::uint32_t kWindowListOptionAll = 0;
inline constexpr std::uint32_t kWindowListOptionOnScreenOnly = 1;
inline constexpr std::uint32_t kWindowListOptionOnScreenAboveWindow = 2;
inline constexpr std::uint32_t kWindowListOptionOnScreenBelowWindow = 4;
inline constexpr std::uint32_t kWindowListOptionIncludingWindow = 8;
inline constexpr std::uint32_t kWindowListExcludeDesktopElements = 16;
inline constexpr std::uint32_t kNullWindowID = 0;

// Keys of a window dictionary.
inline constexpr const char* kWindowOwnerName = "kCGWindowOwnerName";
inline constexpr const char* kWindowName = "kCGWindowName";
inline constexpr const char* kWindowBounds = "kCGWindowBounds";  // {"X","Y","Width","Height"}
inline constexpr const char* kWindowLayer = "kCGWindowLayer";
inline constexpr const char* kWindowAlpha = "kCGWindowAlpha";
inline constexpr const char* kWindowNumber = "kCGWindowNumber";
inline constexpr const char* kWindowOwnerPID = "kCGWindowOwnerPID";
inline constexpr const char* kWindowIsOnscreen = "kCGWindowIsOnscreen";

class WindowServer {
public:
    virtual ~WindowServer() = default;
    // The window list, front to back, for the options and the window they are relative
    // to; none when the window server gives no list.
    virtual std::optional<std::vector<json::Json>> copy_window_info(
        std::uint32_t options, std::uint32_t relative_to_window) const = 0;
};

}  // namespace vantle::platform
