// Changing the recorded sounds (desktop, game, microphone, the chosen microphone) while
// a recording runs: the audio capture is stopped and started again with the new
// sources, without touching the video capture. The rings survive when the keep length
// is unchanged and are replaced otherwise.
#pragma once

#include <memory>

#include "core/state.h"
#include "platform/platform.h"

namespace vantle {
class EventSink;
}

namespace vantle::capture {

// Called by the settings save while a capture runs and the sources changed. The old
// audio capture is fully stopped (outside the state lock) before the new one starts;
// nothing is reopened when the capture stopped or changed meanwhile. Always succeeds.
void reopen_audio_on_settings_change(const StateHandle& state, const std::shared_ptr<EventSink>& sink);
void reopen_audio_on_settings_change(const platform::Platform& platform, const StateHandle& state,
                                     const std::shared_ptr<EventSink>& sink);

}  // namespace vantle::capture
