#include "daemon/event_taps.h"

#include "audio/event_taps.h"
#include "detection/game_context.h"
#include "health/event_taps.h"
#include "integrations/local_api/event_streams.h"
#include "stats/first_steps.h"
#include "voice/event_taps.h"

namespace vantle {

// Taps run in the order they are registered: the streams hear of an event first, the
// chimes last.
void register_all_event_taps() {
    local_api::register_event_taps();
    health::register_capture_health_tap();
    stats::register_event_taps();
    health::register_release_health_tap();
    detection::register_event_taps();
    voice::register_event_taps();
    audio::register_event_taps();
}

}  // namespace vantle
