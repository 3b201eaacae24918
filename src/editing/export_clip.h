// `export_trimmed_clip`: a new MP4 beside the clip with every edit of the request, made
// on the command's worker; and `cancel_export`, which stops the export registered last.
#pragma once

#include <string>

#include "core/command_table.h"
#include "editing/export_request.h"

namespace vantle::editing {

// The worker's whole task; sends the request's one reply through `reply`.
void export_trimmed_clip_task(ExportRequest request, const StateHandle& state, const SinkHandle& sink,
                              CommandReply& reply);

// The level-1 handler: reads the request on the command thread (a bad one is refused
// at once) and hands the task to a worker.
CommandWork start_export_trimmed_clip(const json::Json& request, CommandContext& ctx);

// Sends the event with `text` as its JSON string payload.
void emit_event_text(EventSink& sink, std::string_view name, const std::string& text);

}  // namespace vantle::editing
