/*
 * Turns JSON requests into calls on the recorder, the screen recording and the pinned game, and
 * wraps each outcome as a JSON reply. A handler checks its arguments first, then acts through the
 * shared state and event sink in its context, and an error from a capture call becomes the
 * handler's own result. The handlers become reachable once `register_commands` has put them in the
 * table.
 */
#include "capture/commands.h"

#include "capture/control.h"
#include "capture/screen_choice.h"
#include "capture/screen_recording.h"
#include "capture/screen_targets.h"
#include "core/args.h"
#include "core/log.h"
#include "detection/pinned.h"
#include "platform/platform.h"

namespace vantle {

namespace {

// A non-negative integer under `key`, whatever its size.
std::optional<std::uint64_t> opt_count(const json::Json& request, std::string_view key) {
    // Reads the key twice with different fallbacks: a missing key gives 0 then 1, so the results
    // differ and the answer is nullopt, while a real 0 gives 0 both times and is kept.
    const std::uint64_t a = arg_count(request, key, 0);
    if (a != arg_count(request, key, 1)) return std::nullopt;
    return a;
}

json::Json one_member(const char* key, json::Json value) {
    json::Json j = json::Json::object();
    j[key] = std::move(value);
    return j;
}

}  // namespace

Result<json::Json> cmd_start_capture(const json::Json&, CommandContext& ctx) {
    // The temporary lock ends with this statement, before `recorder_start` gets the same state.
    // The flag stays cleared even if the start fails.
    lock_or_recover(*ctx.state)->user_stopped = false;
    VANTLE_TRY(capture::recorder_start(ctx.state, ctx.sink));
    return one_member("started", true);
}

Result<json::Json> cmd_stop_capture(const json::Json&, CommandContext& ctx) {
    write_log_line("capture: stopped by the user");
    bool screen_recording = false;
    {
        // Scoped so the lock is released before either stop call below is handed the state.
        auto st = lock_or_recover(*ctx.state);
        screen_recording = !st->game && st->screen;
    }
    if (screen_recording) {
        VANTLE_TRY(capture::stop_screen_recording(ctx.state, ctx.sink, "user"));
    } else {
        VANTLE_TRY(capture::recorder_stop(ctx.state));
        // Reached only when `recorder_stop` succeeded; stopping a screen recording leaves the flag
        // alone.
        lock_or_recover(*ctx.state)->user_stopped = true;
    }
    return one_member("stopped", true);
}

Result<json::Json> cmd_screen_toggle(const json::Json& request, CommandContext& ctx) {
    std::optional<Choice> target;
    if (const json::Json& value = arg_value(request, "target"); !value.is_null()) {
        auto choice = choice_from_value(value);
        if (!choice.ok()) return Err("Not a screen to record: " + choice.error());
        target = std::move(choice).value();
    }
    auto mode = capture::ScreenMode::Keep;
    // Without a mode the choice stays `Keep`; any word other than exactly "record" means `Replay`.
    if (const auto word = arg_opt_text(request, "mode"))
        mode = *word == "record" ? capture::ScreenMode::Record : capture::ScreenMode::Replay;
    VANTLE_ASSIGN_OR_RETURN(const bool on, capture::start_screen_recording(ctx.state, ctx.sink, target, mode));
    return json::Json(on);
}

Result<json::Json> cmd_session_toggle(const json::Json&, CommandContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(const bool on, capture::run_session_toggle(ctx.state, ctx.sink));
    return json::Json(on);
}

Result<json::Json> cmd_set_active_game(const json::Json& request, CommandContext&) {
    const auto count = opt_count(request, "pid");
    // Keeps the low 32 bits, so 4294967301 becomes 5. A missing pid stores 0, as an explicit 0
    // does, but only the missing one is answered with null.
    const auto pid = static_cast<std::uint32_t>(count.value_or(0) & 0xFFFFFFFFu);
    // Game detection and the supervisor read the pin; the re-detect flag makes the
    // supervisor look again at its next pass.
    detection::pinned_game_pid.store(pid);
    // Set after the pin, so a pass that sees the flag also finds the new pid.
    detection::redetect_requested.store(true);
    return one_member("pinned", count ? json::Json(pid) : json::Json(nullptr));
}

Result<json::Json> cmd_set_window_corners(const json::Json& request, CommandContext&) {
    const auto hwnd = arg_opt_text(request, "hwnd");
    if (!hwnd || !capture::parse_signed_decimal(*hwnd)) return Err("hwnd required");
    const auto pref = opt_count(request, "pref");
    if (!pref || *pref < 1 || *pref > 3) return Err("pref must be 1, 2 or 3");
    return json::Json(nullptr);
}

namespace capture {

Result<json::Json> cmd_screen_targets(const json::Json&, CommandContext&) {
    return screen_targets_reply(*platform::current_platform());
}

void register_commands(CommandTable& table) {
    table.add_level2("screen_targets", &cmd_screen_targets);
    table.add_level2("screen_toggle", &cmd_screen_toggle);
    table.add_level2("session_toggle", &cmd_session_toggle);
    table.add_level2("set_active_game", &cmd_set_active_game);
    table.add_level2("set_window_corners", &cmd_set_window_corners);
    table.add_level2("start_capture", &cmd_start_capture);
    table.add_level2("stop_capture", &cmd_stop_capture);
}

}  // namespace capture

}  // namespace vantle
