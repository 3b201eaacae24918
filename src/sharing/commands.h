// The sharing commands: `share_clip`, `cancel_share`, `get_share_sidecar`,
// `set_share_visibility`, `guest_share_info`, `unshare_clip`, `verify_share`,
// `get_clip_people`, `set_clip_people`.
#pragma once

#include "core/command_table.h"

namespace vantle::sharing {

void register_commands(CommandTable& table);

}  // namespace vantle::sharing
