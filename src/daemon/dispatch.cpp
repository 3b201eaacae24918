/*
 * Looks each command name up in one shared table. A level-1 handler runs on the caller's thread
 * only to return the work, which then moves to a worker, while a level-2 handler's result is the
 * reply itself.
 */
#include "daemon/dispatch.h"

#include <string>

#include "daemon/workers.h"

namespace vantle {

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        register_all_commands(t);
        return t;
    }();
    return table;
}

bool start_level1(std::string_view name, const json::Json& request, const RequestId& id,
                  CommandContext& ctx) {
    const Level1Handler* handler = command_table().find_level1(name);
    if (!handler) return false;
    CommandWork work = (*handler)(request, ctx);
    // A handler refuses by returning a RefusedWork: the error goes out here without a worker, and
    // true still means the name was found.
    if (const RefusedWork* refused = work.target<RefusedWork>()) {
        reply_err(*ctx.writer, id, refused->message);
        return true;
    }
    spawn_command_worker(ctx.writer, id, std::move(work));
    return true;
}

Result<json::Json> handle_command(std::string_view name, const json::Json& request,
                                  CommandContext& ctx) {
    if (const Level2Handler* handler = command_table().find_level2(name))
        return (*handler)(request, ctx);
    return Err("unknown command: " + std::string(name));
}

}  // namespace vantle
