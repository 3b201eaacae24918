// The account's commands: `deep_link`.
#pragma once

#include "core/command_table.h"

namespace vantle::account {

void register_commands(CommandTable& table);

}  // namespace vantle::account
