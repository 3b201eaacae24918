// Hands a web address or a folder to the user's desktop: the system browser for a link,
// the file manager for a folder.
#pragma once

#include <string>

#include "util/result.h"

namespace vantle::platform {

// Opens `target` (an http(s) address or an absolute path) with the desktop's default
// handler, `xdg-open` found along PATH (tests put a fake one first), and returns once it
// has started; the opener is not waited for. The opener gets the daemon's environment,
// since it must reach the user's session (display, session bus). Errors: "No program to
// open links was found (xdg-open)." when PATH holds none; the system's text when it
// cannot be started; "Nothing to open." for an empty target or one starting with "-"
// (it would be read as an option).
Status open_externally(const std::string& target);

}  // namespace vantle::platform
