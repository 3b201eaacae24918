// The voice command `voice_test` (level 1, on a worker).
#pragma once

#include "core/command_table.h"

namespace vantle::voice {

void register_commands(CommandTable& table);

}  // namespace vantle::voice
