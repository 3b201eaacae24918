// The commands of the clip save and of unfinished sessions.
//
// Level 2 (answered inline): `save`, and `get_status`, whose status object reads the
// capture through the save's neighbours and clock. Level 1 (each answers from its own
// `vantled-command` worker): `list_unfinished_sessions`, `recover_session` and
// `discard_session` (argument "sessionId"); each copies the settings (and for a
// recovery the name template and the encoder program) under the state lock and works
// without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/command_table.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// `save`: asks for a manual clip (`seconds`, a count, low 32 bits taken; absent, not a
// count or 0: the default length) and answers {"queued": true} whatever the entry
// decided (a refusal arrives as `clip-save-failed`).
Result<json::Json> cmd_save(const json::Json& request, CommandContext& ctx);

// `get_status`: the live recording status object.
Result<json::Json> cmd_get_status(const json::Json& request, CommandContext& ctx);

// The status object, built while the caller holds the state lock.
json::Json build_status_object(const DaemonState& st, std::chrono::steady_clock::time_point now);

// The share of time the frame-rate gate discarded over the last minute, in percent
// (capped at 100), from samples of the running total. `total` none (capture idle)
// empties the window. None until the oldest sample is 10 s old.
std::optional<float> discard_percentage(std::optional<std::uint64_t> total,
                                        std::chrono::steady_clock::time_point now);

namespace pipeline_commands_testing {
void reset_discard_window();
}

// Level 1.
CommandWork start_list_unfinished_sessions(const json::Json& request, CommandContext& ctx);
CommandWork start_recover_session(const json::Json& request, CommandContext& ctx);
CommandWork start_discard_session(const json::Json& request, CommandContext& ctx);

namespace pipeline {
void register_commands(CommandTable& table);
}

}  // namespace vantle
