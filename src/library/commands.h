// The clip library's commands on the command channel.
//
// Level 1 (each answers from its own `vantled-command` worker): `list_clips`,
// `list_moments`. Level 2 (answered inline): the per-clip commands, the folder
// commands and `rename_clip`. Every handler copies what it needs out of the daemon
// state under the lock and works without it.
#pragma once

#include "core/command_table.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// Level 1.
CommandWork start_list_clips(const json::Json& request, CommandContext& ctx);
CommandWork start_list_moments(const json::Json& request, CommandContext& ctx);

// Level 2.
Result<json::Json> cmd_set_clip_starred(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_set_clip_game(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_set_moment_reviewed(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_get_clip_cam(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_set_cam_placement(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_probe_clip(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_get_clip_duration(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_get_clip_inputs(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_reorganize_clips(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_get_storage_stats(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_clip_folder_note(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_rename_clip(const json::Json& request, CommandContext& ctx);

namespace library {
void register_commands(CommandTable& table);
}

}  // namespace vantle
