/*
 * Registers the hotkey commands as thin lambdas that turn arguments and results into JSON. The
 * work and the shared state lie in the claims, gamepad and tap code they call.
 */
#include "hotkeys/commands.h"

#include "audio/mic_chain.h"
#include "core/args.h"
#include "core/command_context.h"
#include "core/folders.h"
#include "hotkeys/claims.h"
#include "hotkeys/gamepad.h"
#include "hotkeys/tap.h"

namespace vantle::hotkeys {

using json::Json;

// Reads live values on each call, so the answer can change between two calls. With no key bound a
// missing tap does not matter, and the answer is false.
bool push_to_talk_degraded() {
    return audio::mic_live_config().push_to_talk.load() && audio::push_to_talk_key().bound.load() &&
           tap_status() == TAP_NONE;
}

void register_commands(CommandTable& table) {
    table.add_level2("hotkey_claims", [](const Json& request, CommandContext&) -> Result<Json> {
        // Starts as an array, so a shortcut nobody claims answers `[]` and not null.
        Json names = Json::array();
        for (auto& n : hotkey_claims_report(arg_text(request, "hotkey"))) names.push_back(std::move(n));
        return names;
    });
    table.add_level2("spawn_hotkey_helper", [](const Json&, CommandContext&) -> Result<Json> {
        // Both paths refuse; this one comes first so that test-recorder mode gets its own message.
        if (test_recorder_root()) return Err("A test recorder does not use the elevated helper.");
        return Err("hotkey helper is Windows-only");
    });
    table.add_level2("arm_gamepad_capture", [](const Json&, CommandContext& ctx) -> Result<Json> {
        // The reply only confirms the arming. The button arrives later through the sink as a
        // `gamepad-captured` event.
        gamepad_capture_arm(ctx.sink);
        return Json{{"armed", true}};
    });
    table.add_level2("disarm_gamepad_capture", [](const Json&, CommandContext&) -> Result<Json> {
        gamepad_capture_disarm();
        return Json{{"armed", false}};
    });
    table.add_level2("push_to_talk_degraded",
                     [](const Json&, CommandContext&) -> Result<Json> { return Json(push_to_talk_degraded()); });
}

}  // namespace vantle::hotkeys
