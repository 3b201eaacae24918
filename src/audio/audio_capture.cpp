#include "audio/audio_capture.h"

namespace vantle::audio {

std::shared_ptr<AudioCapture> start_audio_capture(platform::Clock::MonoTime, std::uint32_t, bool, bool, bool,
                                                  const std::optional<std::string>&, std::optional<std::uint32_t>,
                                                  std::shared_ptr<EventSink>) {
    return nullptr;
}

void apply_audio_buffer_config(AudioTracks&, const Settings&) {}

}  // namespace vantle::audio
