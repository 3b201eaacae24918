// Hands a web address or a folder to the user's desktop: the system browser for a link,
// the file manager for a folder.
#pragma once

#include <chrono>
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

// Opens `target` as `open_externally` does and waits for the opener to end, at most
// `bound`. An opener still running then counts as a success (xdg-open can hand the
// address to a browser that it then runs in the foreground); the reaper collects it
// when it ends. Errors: "open: {reason}" when it cannot be started or waited for (the
// reasons above), "open exited with {status}" when it ended unsuccessfully, the status
// reading "exit status: 3" or "signal: 9".
Status open_and_wait(const std::string& target, std::chrono::milliseconds bound);

}  // namespace vantle::platform
