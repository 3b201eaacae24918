// The screenshot gallery's commands: `list_screenshots` (level 1, on a worker) and
// `delete_screenshot`, `rename_screenshot` (level 2).
#pragma once

#include "core/command_table.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

CommandWork start_list_screenshots(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_delete_screenshot(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_rename_screenshot(const json::Json& request, CommandContext& ctx);

}  // namespace vantle
