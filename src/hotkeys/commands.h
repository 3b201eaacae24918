// The hotkey commands: `hotkey_claims`, `spawn_hotkey_helper`, `arm_gamepad_capture`,
// `disarm_gamepad_capture` and `push_to_talk_degraded` (all answered inline).
#pragma once

#include "core/command_table.h"

namespace vantle::hotkeys {

// True when push-to-talk is on, a key is bound and no event tap can be made.
bool push_to_talk_degraded();

void register_commands(CommandTable& table);

}  // namespace vantle::hotkeys
