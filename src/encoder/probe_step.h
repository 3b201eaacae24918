// A step of the run's encoder probe that another thread may drop. The probe runs its
// steps at a low priority, which the programs it starts inherit and which a process
// cannot raise again: a recording that needs the encoder choice never waits for such a
// step, it drops it and does the step itself. The step tells its child program while it
// runs, so the one who drops it ends that child at once, and keeps what it found only
// when it was not dropped.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>

#include "platform/processes.h"

namespace vantle {

class DroppableStep {
public:
    // The child the step runs now, ended at once when the step is dropped (already, or
    // later while it is held).
    void hold_child(pid_t pid);
    void let_go_child();
    bool dropped() const;
    // Runs `keep` unless the step was dropped, and no drop comes meanwhile; whether it ran.
    bool keep_unless_dropped(const std::function<void()>& keep);
    // Kills the child held, if any; nothing the step finds is kept after this.
    void drop();

private:
    mutable std::mutex mu_;
    bool dropped_ = false;
    platform::ExitWatch child_;
};

}  // namespace vantle
