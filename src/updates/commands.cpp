/*
 * Connects the update command names to the code that carries them out. The level 1 handlers return
 * a closure that fills in the reply, while the level 2 ones return their result directly. What a
 * handler needs from the shared state is copied out under the lock, and the lock is released
 * before the update code runs.
 */
#include "updates/commands.h"

#include "core/args.h"
#include "core/clock.h"
#include "updates/hand_off.h"
#include "updates/update_check.h"

namespace vantle::updates {

namespace {

CommandWork start_check_for_update(const json::Json& request, CommandContext& ctx) {
    const bool manual = arg_flag(request, "manual", false);
    bool beta = false;
    {
        auto st = lock_or_recover(*ctx.state);
        beta = st->settings.beta_channel;
    }
    // The closure captures these two values and not `ctx`, so it needs neither the lock nor the
    // context when it runs.
    return [beta, manual](CommandReply& reply) {
        auto checked = update_check(beta, manual);
        if (checked.ok())
            reply.ok(update_check_json(*checked));
        else
            reply.err(checked.error());
    };
}

// Nothing is fetched, handed off or counted: this platform sends the user to the
// download page.
CommandWork start_install_update(const json::Json&, CommandContext&) {
    return [](CommandReply& reply) { reply.err(install_update_refusal()); };
}

Result<json::Json> cmd_apply_staged_update(const json::Json& request, CommandContext& ctx) {
    const bool hidden = arg_flag(request, "hidden", false);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_wall().time_since_epoch()).count();
    // A wall clock before 1970 counts as 0 instead of wrapping to a huge time that would be past
    // the deadline.
    if (apply_deadline_passed(arg_value(request, "deadline_ms"), ms > 0 ? static_cast<std::uint64_t>(ms) : 0))
        return json::Json{{"applying", nullptr}, {"late", true}};
    bool auto_update = true, game_running = false;
    {
        auto st = lock_or_recover(*ctx.state);
        auto_update = st->settings.auto_update_on_launch;
        game_running = st->game.has_value();
    }
    VANTLE_ASSIGN_OR_RETURN(auto version, updater_apply_staged(auto_update, game_running, hidden));
    // `applying` is the version handed over, or null when nothing was; `late` appears just in the
    // reply above.
    return json::Json{{"applying", version ? json::Json(*version) : json::Json(nullptr)}};
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add_level1("check_for_update", start_check_for_update);
    table.add_level1("install_update", start_install_update);
    table.add_level2("apply_staged_update", cmd_apply_staged_update);
    table.add_level2("take_update_failure", [](const json::Json&, CommandContext&) -> Result<json::Json> {
        return read_update_failure();
    });
    table.add_level2("take_update_relaunch", [](const json::Json&, CommandContext&) -> Result<json::Json> {
        return take_update_relaunch();
    });
}

}  // namespace vantle::updates
