// From the user's pick to something capture can record: a `Choice` (from a request or
// remembered in `screen_last`) becomes a `ScreenTarget` once its display or window is
// found to be there and a region is found usable; and a target as the events and
// replies describe it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/screen_target.h"
#include "json/reader.h"
#include "platform/platform.h"
#include "core/settings_enums.h"
#include "util/result.h"

namespace vantle::capture {

inline constexpr const char* kDisplayGone = "That display is no longer connected.";
inline constexpr const char* kWindowClosed = "That window is closed.";
inline constexpr const char* kRegionUnusable =
    "That part of the display is too small or off its edge. Draw it again.";

// A decimal integer that fits in a signed 64-bit value, with an optional leading "+"
// or "-"; nothing else (no spaces, no sign alone).
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// Resolves a choice against the displays and windows that are there now. With
// `check_pid`, a window must still belong to process `pid` (a remembered window whose
// number was reused by another program counts as closed). Errors are the three user
// sentences above. The target's `record` is false.
Result<ScreenTarget> resolve_screen_target(const platform::Platform& p, const Choice& choice, bool check_pid,
                                           std::uint32_t pid);

// {"kind","id","name","width","height","record"} plus "app" when the target has one
// and "region" [x, y, w, h] for a region.
json::Json capture_target_json(const ScreenTarget& t);

// How log lines name a target: the display's name; "<display> <w>x<h>" for a region;
// `window "<title>" of <app>` ("?" for a missing app) for a window.
std::string screen_target_description(const ScreenTarget& t);

}  // namespace vantle::capture
