// The commands of delete with undo (`delete_clip`, `undo_delete`: level 2), the recycle
// bin (`list_recycled`, `empty_recycled`, `restore_recycled`: level 1, on a copy of the
// settings taken when the command arrives) and `retention_preview` (level 1).
#pragma once

#include "core/command_table.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

CommandWork start_list_recycled(const json::Json& request, CommandContext& ctx);
CommandWork start_empty_recycled(const json::Json& request, CommandContext& ctx);
CommandWork start_restore_recycled(const json::Json& request, CommandContext& ctx);
CommandWork start_retention_preview(const json::Json& request, CommandContext& ctx);

Result<json::Json> cmd_delete_clip(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_undo_delete(const json::Json& request, CommandContext& ctx);

}  // namespace vantle
