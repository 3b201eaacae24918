// The commands of delete with undo, the recycle bin and the retention preview.
#include "library/bin_commands.h"

#include "core/args.h"
#include "library/clip_paths.h"
#include "library/recycle.h"
#include "library/retention.h"
#include "library/trash.h"

namespace vantle {

using json::Json;

namespace {

// The bin's three commands share one work, which goes by the command's name.
CommandWork recycle_work(std::string command, const Json& request, CommandContext& ctx) {
    // `entryId`, else the request's `id` when that is text.
    std::string entry_id = request.contains("entryId") ? arg_text(request, "entryId") : arg_text(request, "id");
    // The settings are copied when the command arrives, under a lock held by a temporary that is
    // gone before the work runs. Later changes to the settings do not reach this work.
    return [command = std::move(command), entry_id = std::move(entry_id), settings = clone_settings(lock_or_recover(*ctx.state)->settings),
            sink = ctx.sink](CommandReply& reply) {
        // Two names are matched and any other falls through to the restore, so the start functions
        // must spell them exactly as here.
        if (command == "list_recycled") return reply.ok(list_recycled_json(settings));
        if (command == "empty_recycled") return reply.ok(Json(empty_recycled(settings)));
        if (auto restored = restore_recycled(settings, entry_id, *sink); !restored.ok())
            return reply.err(restored.error());
        // Success carries no data, so the reply is a null value.
        reply.ok(Json());
    };
}

}  // namespace

CommandWork start_list_recycled(const Json& request, CommandContext& ctx) {
    return recycle_work("list_recycled", request, ctx);
}
CommandWork start_empty_recycled(const Json& request, CommandContext& ctx) {
    return recycle_work("empty_recycled", request, ctx);
}
CommandWork start_restore_recycled(const Json& request, CommandContext& ctx) {
    return recycle_work("restore_recycled", request, ctx);
}

CommandWork start_retention_preview(const Json& request, CommandContext& ctx) {
    const auto days = arg_opt_u32(request, "retention_days");
    const auto budget = arg_opt_u32(request, "max_disk_usage_gb");
    // Unlike the bin commands, this keeps the state and reads the settings when the work runs;
    // only the two request values are fixed on arrival.
    return [days, budget, state = ctx.state](CommandReply& reply) {
        fs::path folder;
        std::uint32_t bin_days = 0;
        {
            // The block ends the lock before the preview is computed; only the folder and the
            // bin's days are taken under it.
            auto st = lock_or_recover(*state);
            folder = clip_folder_or_default(st->settings);
            bin_days = st->settings.recycle_days;
        }
        reply.ok(retention_preview_json(folder, bin_days, days, budget, static_cast<std::int64_t>(wall_seconds_now())));
    };
}

Result<Json> cmd_delete_clip(const Json& request, CommandContext& ctx) {
    // The lock ends with this statement, so the deletion works on the copy without holding the
    // state.
    const Settings s = clone_settings(lock_or_recover(*ctx.state)->settings);
    VANTLE_TRY(handle_delete_clip(s, arg_text(request, "path"), *ctx.sink));
    return Json();
}

Result<Json> cmd_undo_delete(const Json& request, CommandContext& ctx) {
    VANTLE_TRY(handle_undo_delete(arg_text(request, "token"), arg_text(request, "kind"), *ctx.sink));
    return Json();
}

}  // namespace vantle
