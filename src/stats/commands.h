// The commands of play hours, the clip streak, the settings backup and the reports to
// the web service (feedback, bug reports with diagnostics).
#pragma once

#include "core/command_table.h"

namespace vantle::stats {

void register_commands(CommandTable& table);

}  // namespace vantle::stats
