// The camera commands: `list_cameras`, `camera_preview_frame` and `camera_preview_stop`
// (level 2, answered inline) and `camera_preview_start` (level 1: opening a camera may
// take up to 10 s, which the command loop does not wait for).
#pragma once

#include "core/command_table.h"

namespace vantle::webcam {

void register_commands(CommandTable& table);

}  // namespace vantle::webcam
