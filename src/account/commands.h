// The account's commands: `deep_link`, the sign-in commands, friends and notifications.
#pragma once

#include "core/command_table.h"

namespace vantle::account {

void register_commands(CommandTable& table);

}  // namespace vantle::account
