/*
 * Lists, recovers and discards sessions left unfinished, on request and at start-up. The three
 * command handlers copy what they need out of the request and the context, then answer from a
 * command worker through its reply. Each takes its copy of the settings under the state lock and
 * works on the sessions with the lock released. The start-up path lists on its caller's thread,
 * then prunes leftover spill folders.
 */
#include "daemon/session_commands.h"

#include <fmt/format.h>

#include "core/args.h"
#include "pipeline/recovery.h"
#include "buffer/spill.h"
#include "library/clip_paths.h"
#include "buffer/unfinished_sessions.h"
#include "daemon/workers.h"
#include "core/event_sink.h"
#include "core/log.h"

namespace vantle {

using json::Json;

namespace {

// Returns a clone, since the guard goes at the end of this call and a reference would then be read
// without the lock.
Settings settings_of(const StateHandle& state) {
    auto st = lock_or_recover(*state);
    return clone_settings(st->settings);
}

}  // namespace

void start_list_unfinished_sessions(const Json&, const RequestId& id, CommandContext& ctx) {
    StateHandle state = ctx.state;
    spawn_command_worker(ctx.writer, id, [state](CommandReply& reply) {
        const Settings settings = settings_of(state);
        reply.ok(unfinished_sessions_json(find_unfinished_sessions(settings)));
    });
}

void start_recover_session(const Json& request, const RequestId& id, CommandContext& ctx) {
    // Copied out before the worker starts: the worker owns its id and handles and touches neither
    // `request` nor `ctx`, which are only references here.
    const std::string session_id = arg_text(request, "sessionId");
    StateHandle state = ctx.state;
    SinkHandle sink = ctx.sink;
    spawn_command_worker(ctx.writer, id, [state, sink, session_id](CommandReply& reply) {
        std::optional<Settings> settings;
        std::string name_template, encoder;
        {
            // One lock for all three values, so a settings save cannot fall between them and mix
            // old with new.
            auto st = lock_or_recover(*state);
            settings.emplace(clone_settings(st->settings));
            name_template = st->settings.clip_filename_template;
            encoder = st->encoder_program;
        }
        auto r = recover_unfinished_session(*settings, encoder, name_template, session_id, sink.get());
        if (r.ok()) reply.ok(Json{{"path", *r}});
        else reply.err(r.error());
    });
}

void start_discard_session(const Json& request, const RequestId& id, CommandContext& ctx) {
    const std::string session_id = arg_text(request, "sessionId");
    StateHandle state = ctx.state;
    spawn_command_worker(ctx.writer, id, [state, session_id](CommandReply& reply) {
        const Settings settings = settings_of(state);
        auto r = discard_unfinished_session(settings, session_id);
        // Success has no value to give, so the reply carries a default-built Json.
        if (r.ok()) reply.ok(Json());
        else reply.err(r.error());
    });
}

void announce_unfinished_sessions(const StateHandle& state, const SinkHandle& sink) {
    const Settings settings = settings_of(state);
    const auto sessions = find_unfinished_sessions(settings);
    if (!sessions.empty()) {
        write_log_line(fmt::format("session: {} unfinished session(s) can be recovered", sessions.size()));
        // Without a sink the log line is the only notice. A failed emit is dropped, so the prune
        // below still runs.
        if (sink) (void)sink->emit("unfinished-session", unfinished_sessions_json(sessions));
    }
    // The buffers never prune (they start spilling under their locks): the leftovers of
    // dead runs that no listed session needs go here, off every lock.
    for (const auto& folder : output_folders(settings)) spill_sessions_prune(folder / kBufferFolderName);
}

void RealBufferService::scan_unfinished_sessions(const StateHandle& state, const SinkHandle& sink) {
    announce_unfinished_sessions(state, sink);
}

}  // namespace vantle
