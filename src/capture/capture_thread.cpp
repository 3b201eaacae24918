#include "capture/capture_thread.h"

#include <atomic>

namespace vantle::capture {

namespace {
std::atomic<bool> g_active{false};
}

void run_capture_thread(CaptureJob) {}
Status spawn_capture_thread(CaptureJob) { return Err("capture runs are not built yet"); }
void set_capture_active_flag(bool active) { g_active.store(active); }
bool capture_active_flag() { return g_active.load(); }

}  // namespace vantle::capture
