#include "encoder/probe_step.h"

#include <signal.h>

namespace vantle {

void DroppableStep::hold_child(pid_t pid) {
    // Watched by its process descriptor, opened while the child cannot have been reaped
    // yet: the kill reaches that child alone, never a process that took its number later.
    auto watch = platform::ExitWatch::open(pid);
    std::lock_guard lock(mu_);
    if (!watch.ok()) return;
    if (dropped_) {
        (void)watch->signal(SIGKILL);
        return;
    }
    child_ = std::move(*watch);
}

void DroppableStep::let_go_child() {
    std::lock_guard lock(mu_);
    child_ = platform::ExitWatch();
}

bool DroppableStep::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

bool DroppableStep::keep_unless_dropped(const std::function<void()>& keep) {
    std::lock_guard lock(mu_);
    if (dropped_) return false;
    keep();
    return true;
}

void DroppableStep::drop() {
    std::lock_guard lock(mu_);
    dropped_ = true;
    if (child_.valid()) (void)child_.signal(SIGKILL);
    child_ = platform::ExitWatch();
}

}  // namespace vantle
