// The two command dispatchers. Level 1 takes the long commands (each answers through
// its own worker) and `quit`; every other name goes to level 2, which answers quick
// commands inline on the main thread.
#pragma once

#include <functional>
#include <string_view>

#include "daemon/channel.h"
#include "core/command_context.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// A level-1 handler reads its arguments on the main thread and sends the request's
// one reply itself (inline or from a worker).
using Level1Handler =
    std::function<void(const json::Json& request, const RequestId& id, CommandContext& ctx)>;
// Finds the level-1 handler of a name (`quit` is handled by the loop itself).
const Level1Handler* find_level1(std::string_view name);

// The level-2 dispatcher: a JSON value for the reply's data, or the error text.
Result<json::Json> handle_command(std::string_view name, const json::Json& request,
                                  CommandContext& ctx);

}  // namespace vantle
