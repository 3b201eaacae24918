// The parent watch: the daemon ends when the process that started it (the desktop
// user interface) is gone, even while its standard input is still open.
#pragma once

#include <sys/types.h>

#include <functional>

#include "platform/clock.h"

namespace vantle {

inline constexpr const char* PARENT_GONE_LINE = "vantled: the shell that started it is gone; exiting";

// Reads the parent process id and, when it is 2 or more, starts the detached thread
// "parent-watch" (2 MiB stack) on it. A thread that cannot be started is ignored.
void start_parent_watch();

// The thread body: checks every 2 seconds; once the parent id differs from `watched`,
// logs PARENT_GONE_LINE and ends the process at once with status 0 (no shutdown steps).
[[noreturn]] void parent_watch(pid_t watched);

// The checks alone: sleeps 2 seconds on `clock`, then reads the parent, until the parent
// differs from `watched`; then returns.
void wait_for_parent_change(pid_t watched, const platform::Clock& clock,
                            const std::function<pid_t()>& read_parent);

}  // namespace vantle
