// The health commands of the command channel.
#pragma once

#include "core/command_table.h"

namespace vantle::health {

// `page_booted`.
void register_commands(CommandTable& table);

}  // namespace vantle::health
