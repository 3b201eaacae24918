// Capture health and release health follow events: game sessions, capture errors,
// black frames, saves. Start-up registers the two taps; they are separate so that
// the first-steps tap can run between them, as it always has.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantle {

// Trimmed display name; none when empty, longer than 80 characters or holding a
// control character.
std::optional<std::string> clean_display_name(std::string_view s);
// The capture-health game key: trimmed, ASCII lower-cased, 5..120 bytes, ending in
// ".exe", no control character and none of \ / * ? " < > |.
std::optional<std::string> lowercase_nonempty(std::string_view s);

namespace health {

// Registers the capture-health tap (game sessions, errors and black frames against
// the game's row) and installs capture's counter of stalls and frozen pictures.
void register_capture_health_tap();
// Registers the release-health tap (saves, failed saves, capture starts and errors
// of this version).
void register_release_health_tap();

}  // namespace health
}  // namespace vantle
