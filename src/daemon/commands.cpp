#include "daemon/commands.h"

#include "daemon/channel.h"

namespace vantle::daemon {

namespace {

Result<json::Json> cmd_status(const json::Json&, CommandContext& ctx) {
    return status_snapshot(*ctx.state);
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add_level2("status", &cmd_status);
}

}  // namespace vantle::daemon
