// One capture run: the thread that takes frames from the stream, keeps them at a
// constant frame rate, encodes them and hands them to the replay buffer.
#pragma once

#include "capture/capture_job.h"
#include "util/result.h"

namespace vantle::capture {

// The thread body; everything it reports goes through the shared state, the event
// sink and the log.
void run_capture_thread(CaptureJob job);

// Starts `run_capture_thread` on a detached thread (2 MiB stack). The error says why
// no thread could be started.
Status spawn_capture_thread(CaptureJob job);

// The process-wide capture-active flag; a change tells the hotkey supervisor.
void set_capture_active_flag(bool active);
bool capture_active_flag();

}  // namespace vantle::capture
