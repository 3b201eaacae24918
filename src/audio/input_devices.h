// What the audio page learns about the sound inputs around the recorder: the
// microphones the user can choose, and whether the microphone is really a virtual
// routing device or a routing program runs, either of which can feed desktop or game
// sound back into the microphone track. Both only read the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "util/result.h"

namespace vantle::audio {

// The input devices as [{"id": name, "name": name}] in the layer's order (devices
// without input, or whose name cannot be read, left out); [] without asking when
// microphone access is not authorised. Fails only when the device list cannot be read.
Result<json::Json> handle_list_input_devices(const platform::Platform& p);

// True when the lower-cased device name contains the mark of a virtual routing device.
bool is_virtual_mic_name(std::string_view name);

// {"listening": [], "programs": [labels of the routing programs running, in table
// order], "virtual_mic": the microphone's name when it is a routing device, else null}.
// The microphone is `microphone_device` when set and not empty, else the system's
// default input device. Never fails.
json::Json check_audio_routing(const platform::Platform& p, const platform::ProcessTable& processes,
                               const std::optional<std::string>& microphone_device);

}  // namespace vantle::audio
