#include "capture/control.h"

#include "events.h"

namespace vantle::capture {

Status start_game_capture(const StateHandle&, const std::shared_ptr<EventSink>&, bool) {
    return Err("capture control is not built yet");
}
Status stop_game_capture(const StateHandle&) { return Ok(); }
Status restart_capture(const StateHandle&, const std::shared_ptr<EventSink>&) {
    return Err("capture control is not built yet");
}
Settings recorder_config_from_settings(const Settings& settings) { return settings; }
void emit_game_stopped(EventSink& sink, const DetectedGame& game) {
    (void)sink.emit("game-stopped", detected_game_json(game));
}

}  // namespace vantle::capture
