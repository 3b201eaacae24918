/*
 * Fills the command table with three lambdas that forward to the streamer lifecycle functions; the
 * status command reads the context's state, and none looks at its JSON arguments.
 */
#include "streamer/commands.h"

#include "streamer/lifecycle.h"

namespace vantle::streamer {

void register_commands(CommandTable& table) {
    table.add_level2("streamer_status", [](const json::Json&, CommandContext& ctx) -> Result<json::Json> {
        return streamer_status_json(*ctx.state);
    });
    // Waits up to 2 s for the engine's answer.
    table.add_level2("streamer_marker_now", [](const json::Json&, CommandContext&) -> Result<json::Json> {
        // A failed request becomes the command's own error; success answers JSON null.
        if (auto st = streamer_request_marker(MomentSource::Manual); !st.ok()) return Err(st.error());
        return json::Json(nullptr);
    });
    table.add_level2("end_stream_session", [](const json::Json&, CommandContext&) -> Result<json::Json> {
        return streamer_end_session();
    });
}

}  // namespace vantle::streamer
