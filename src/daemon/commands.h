// The daemon's own commands: `status`.
#pragma once

#include "core/command_table.h"

namespace vantle::daemon {

void register_commands(CommandTable& table);

}  // namespace vantle::daemon
