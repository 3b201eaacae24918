/*
 * Forwards the daemon core's calls to capture control, the app index and the encoder lists,
 * keeping no state of its own.
 */
#include "capture/capture_service.h"

#include "capture/control.h"
#include "detection/installed_apps.h"
#include "encoder/encoder_lists.h"
#include "core/log.h"

namespace vantle::capture {

// The installed apps that declare the games category, cached for a minute.
json::Json RealCaptureService::index_installed_apps() {
    return detection::installed_apps_json(detection::installed_apps_cached());
}

Status RealCaptureService::start_game_capture(const StateHandle& state, const SinkHandle& sink, bool restart) {
    return capture::start_game_capture(state, sink, restart);
}

void RealCaptureService::stop_game_capture(const StateHandle& state, const SinkHandle&) {
    // The interface returns nothing here, so a failed stop shows only in the log.
    if (auto r = capture::stop_game_capture(state); !r.ok()) write_log_line("capture: stop failed: " + r.error());
}

// The `vantle::` prefix is needed: unqualified, the name would find this method and recurse.
void RealCaptureService::mark_encoder_failed(std::string_view name) { vantle::mark_encoder_failed(name); }

}  // namespace vantle::capture
