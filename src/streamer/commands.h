// The streamer mode commands: `streamer_status`, `streamer_marker_now`,
// `end_stream_session`.
#pragma once

#include "core/command_table.h"

namespace vantle::streamer {

void register_commands(CommandTable& table);

}  // namespace vantle::streamer
