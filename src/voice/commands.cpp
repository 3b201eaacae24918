/*
 * Registers `voice_test`, whose returned work relays the voice test's result or error to the
 * reply.
 */
#include "voice/commands.h"

#include "voice/listener.h"

namespace vantle::voice {

namespace {

CommandWork start_voice_test(const json::Json&, CommandContext& ctx) {
    // Copies `ctx.state` so the work holds no reference to `ctx`.
    return [state = ctx.state](CommandReply& reply) {
        auto result = handle_voice_test(state);
        if (result.ok())
            reply.ok(std::move(*result));
        else
            reply.err(result.error());
    };
}

}  // namespace

void register_commands(CommandTable& table) { table.add_level1("voice_test", start_voice_test); }

}  // namespace vantle::voice
