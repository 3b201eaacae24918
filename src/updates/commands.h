// The update commands of the command channel.
#pragma once

#include "core/command_table.h"

namespace vantle::updates {

// `check_for_update`, `install_update` (level 1); `apply_staged_update`,
// `take_update_failure`, `take_update_relaunch` (level 2).
void register_commands(CommandTable& table);

}  // namespace vantle::updates
