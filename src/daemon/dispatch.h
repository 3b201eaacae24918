// The two command dispatchers over the daemon's command table. Level 1 starts the long
// commands, each on a worker of its own; every other name goes to level 2, which
// answers quick commands inline on the main thread. `quit` is the command loop's own.
#pragma once

#include <string_view>

#include "core/command_table.h"
#include "daemon/channel.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// Registers every subsystem's commands (daemon/wiring.cpp).
void register_all_commands(CommandTable& table);

// The daemon's table, built by `register_all_commands` on the first call. Start-up
// calls it before the command loop reads, so a name registered twice stops the daemon
// there.
const CommandTable& command_table();

// Starts the level-1 command `name` on its worker; false when `name` is not one.
bool start_level1(std::string_view name, const json::Json& request, const RequestId& id,
                  CommandContext& ctx);

// The level-2 dispatcher: a JSON value for the reply's data, or the error text
// ("unknown command: {name}" for a name nobody registered).
Result<json::Json> handle_command(std::string_view name, const json::Json& request,
                                  CommandContext& ctx);

}  // namespace vantle
