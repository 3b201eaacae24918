#include "core/services.h"

#include <mutex>

#include "pipeline/recovery.h"
#include "capture/capture_service.h"
#include "daemon/session_commands.h"
#include "detection/detection_service.h"

namespace vantle {

namespace {
std::mutex g_mu;
Services g_services;
bool g_installed = false;
}  // namespace

// Every subsystem the daemon runs: the real ones, and stand-ins for the others.
Services Services::build() {
    Services s = Services::not_built();
    s.capture = std::make_shared<capture::RealCaptureService>();
    s.detection = std::make_shared<detection::RealDetectionService>();
    s.buffer = std::make_shared<RealBufferService>();
    // The prune of leftover spill folders keeps what the unfinished sessions need; set
    // before anything spills.
    install_session_prune_hooks();
    return s;
}

const Services& services() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_installed) {
        g_services = Services::not_built();
        g_installed = true;
    }
    return g_services;
}

void install_services(Services s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_services = std::move(s);
    g_installed = true;
}

}  // namespace vantle
