#include "stats/commands.h"

#include "core/state.h"
#include "library/clip_paths.h"
#include "stats/hours.h"
#include "stats/reports.h"
#include "stats/settings_backup.h"
#include "stats/streak.h"
#include "web/auth_state.h"

namespace vantle::stats {

namespace {

using json::Json;

// A level-1 command whose work talks to the web service and reads the shared state:
// the work runs to its end on the command's own worker thread.
Level1Handler service_state_worker(
    std::function<Result<Json>(const StateHandle&, web::AuthShared&, EventSink&)> body) {
    return [body = std::move(body)](const Json&, CommandContext& ctx) -> CommandWork {
        return [body, state = ctx.state, auth = ctx.auth, sink = ctx.sink](CommandReply& reply) {
            auto r = body(state, *auth, *sink);
            if (r.ok()) reply.ok(std::move(r).value());
            else reply.err(r.error());
        };
    };
}

Result<Json> cmd_get_hours(const Json&, CommandContext&) { return hours_summary_json(hours_summary()); }

Result<Json> cmd_get_streak(const Json&, CommandContext& ctx) {
    std::filesystem::path folder;
    {
        auto st = lock_or_recover(*ctx.state);
        folder = clip_folder_or_default(st->settings);
    }
    return streak_summary_json(streak_compute(folder));
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add_level2("get_hours", &cmd_get_hours);
    table.add_level2("get_streak", &cmd_get_streak);
    table.add_level1("sync_hours", service_state_worker(&hours_task));
    table.add_level1("sync_clip_days", service_state_worker(&streak_task));
    register_backup_commands(table);
    register_report_commands(table);
}

}  // namespace vantle::stats
