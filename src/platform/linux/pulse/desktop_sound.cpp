// The desktop machine's sound: the user's sound server through the PulseAudio protocol.
#include "platform/linux/desktop_sound.h"

#include <fmt/format.h>

#include "core/log.h"
#include "platform/linux/pulse/pulse_sound.h"

namespace vantle::platform {

// Opens the connection to the user's sound server and puts one shared PulseSound behind the
// platform's capture, devices and media access. The object is installed even when no server
// answered, and audio_backend then reads "none". A clock already in `p` is used for it.
void fill_desktop_sound(Platform& p) {
    pulse::PulseOptions options;
    options.clock = p.clock ? p.clock : system_clock();
    auto sound = pulse::PulseSound::open(std::move(options));
    if (sound->connected())
        write_log_line(fmt::format("platform: sound through {}", sound->server_description()));
    else
        write_log_line(fmt::format("platform: no sound server ({}); no sound can be recorded until one runs",
                                   sound->connect_error().value_or("not connected")));
    p.audio = sound;
    p.audio_devices = sound;
    p.media_access = sound;
    p.audio_backend = sound->connected() ? "pulseaudio" : "none";
}

}  // namespace vantle::platform
