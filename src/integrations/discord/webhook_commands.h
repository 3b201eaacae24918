// The Discord webhook command: `post_to_discord_webhook`.
#pragma once

#include "core/command_table.h"

namespace vantle::discord {

void register_webhook_commands(CommandTable& table);

}  // namespace vantle::discord
