#include "integrations/discord/webhook_commands.h"

#include "core/args.h"
#include "core/runtime.h"
#include "core/state.h"
#include "integrations/discord/webhook.h"
#include "settings/record.h"

namespace vantle::discord {

namespace {

// The settings are copied on the command thread (they decide which clip folders
// `clipPath` may name); the post runs on the worker.
CommandWork cmd_post_to_discord_webhook(const json::Json& request, CommandContext& ctx) {
    Settings settings;
    {
        auto st = lock_or_recover(*ctx.state);
        settings = clone_settings(st->settings);
    }
    return [settings = std::move(settings), webhook = arg_text(request, "webhookUrl"),
            title = arg_text(request, "title"), share = arg_text(request, "shareUrl"),
            clip = arg_opt_text(request, "clipPath")](CommandReply& reply) {
        const Status posted = poll_discord_post_task(settings, webhook, title, share, clip);
        if (posted.ok()) reply.ok(json::Json(true));
        else reply.err(posted.error());
    };
}

}  // namespace

void register_webhook_commands(CommandTable& table) {
    table.add_level1("post_to_discord_webhook", &cmd_post_to_discord_webhook);
}

}  // namespace vantle::discord
