#include "daemon/parent_watch.h"

#include <unistd.h>

#include <chrono>

#include "core/log.h"
#include "util/threads.h"

namespace vantle {

namespace {
constexpr auto kCheckEvery = std::chrono::seconds(2);
}  // namespace

void wait_for_parent_change(pid_t watched, const platform::Clock& clock,
                            const std::function<pid_t()>& read_parent) {
    do {
        clock.sleep_for(kCheckEvery);  // the system clock resumes a sleep cut by a signal
    } while (read_parent() == watched);
}

void parent_watch(pid_t watched) {
    wait_for_parent_change(watched, *platform::system_clock(), [] { return ::getppid(); });
    write_log_line(PARENT_GONE_LINE);
    ::_exit(0);
}

void start_parent_watch() {
    const pid_t parent = ::getppid();
    // 0 or 1: started by init, or the parent is already gone; nothing to watch.
    if (parent < 2) return;
    auto t = spawn_named_thread("parent-watch", [parent] { parent_watch(parent); });
    if (t.ok()) t->detach();
}

}  // namespace vantle
