// The `screen_targets` command: the displays and windows the user can record.
#pragma once

#include "core/command_context.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle::capture {

// A level-2 handler (no arguments).
Result<json::Json> cmd_screen_targets(const json::Json& request, CommandContext& ctx);

}  // namespace vantle::capture
