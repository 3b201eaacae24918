// Capture health and release health follow events: game sessions, capture errors,
// black frames, saves. Start-up registers the two taps; they are separate so that
// the first-steps tap can run between them, as it always has.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle {

namespace health {

// Registers the capture-health tap (game sessions, errors and black frames against
// the game's row) and installs capture's counter of stalls and frozen pictures.
void register_capture_health_tap();
// Registers the release-health tap (saves, failed saves, capture starts and errors
// of this version) and installs the counters of encoder starts and first fallbacks.
void register_release_health_tap();

}  // namespace health
}  // namespace vantle
