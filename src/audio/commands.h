// The commands of the sound subsystem.
//
// The microphone page: `mic_test_record` and `mic_echo` (level 1, each on a worker of
// its own), `list_input_devices`, `start_mic_meter` and `stop_mic_meter` (level 2,
// answered inline).
#pragma once

#include "core/command_table.h"

namespace vantle::audio {

void register_commands(CommandTable& table);

}  // namespace vantle::audio
