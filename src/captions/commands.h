// The caption commands: `transcribe_clip` and `captions_install` (level 1, on workers),
// `captions_status`, `captions_cancel`, `get_clip_captions` and `set_clip_captions`
// (level 2, on the command thread).
#pragma once

#include "core/command_table.h"

namespace vantle::captions {

void register_commands(CommandTable& table);

}  // namespace vantle::captions
