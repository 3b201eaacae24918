/*
 * Defines three commands and enters them in the command table: one reports the daemon's state, one
 * sends made-up events so that the notices can be seen, and one opens the configuration folder.
 * Each gets the request and the context and returns JSON or an error text. They keep nothing
 * between calls.
 */
#include "daemon/commands.h"

#include <filesystem>

#include "core/args.h"
#include "core/event_sink.h"
#include "core/folders.h"
#include "daemon/channel.h"
#include "platform/opener.h"
#include "util/text.h"

namespace vantle::daemon {

namespace {

// Takes no lock, since status_snapshot locks the state itself.
Result<json::Json> cmd_status(const json::Json&, CommandContext& ctx) {
    return status_snapshot(*ctx.state);
}

// The UI's notices, fired by hand while it is developed.
Result<json::Json> cmd_debug_fire_toast(const json::Json& request, CommandContext& ctx) {
    const std::string kind = arg_text(request, "kind");
    std::string game(text::trim(arg_text(request, "game")));
    if (game.empty()) game = "Test Game";
    EventSink& sink = *ctx.sink;
    if (kind == "failed") {
        (void)sink.emit("clip-save-failed", "Debug: pretend the save failed.");
    } else if (kind == "ready") {
        (void)sink.default_query();
        // Same order as when a running game is captured at start: mark the overlay, show it, then
        // announce the game.
        sink.mark_overlay_shown();
        sink.overlay_show();
        (void)sink.emit("game-started", json::Json{{"name", game}, {"executable", "debug.exe"}});
    } else if (kind == "saved") {
        (void)sink.emit("clip-saved", game + " 2026.01.01 - 12.00.00.mp4");
    } else if (kind == "stalled") {
        emit_capture_stalled(sink, "Couldn't capture " + game + "'s window - no frames in 12s." +
                                       std::string(26, ' ') +
                                       "Try borderless / windowed mode in the game's video settings.");
    } else if (kind == "elevation") {
        (void)sink.emit("elevation-required", game);
    } else if (kind == "screenshot") {
        (void)sink.emit("screenshot-saved", json::Json{{"path", ""},
                                                       {"filename", game + " 2026.01.01 - 12.00.00.png"},
                                                       {"game", game}});
    } else {
        // An unknown or missing kind ends here with nothing emitted.
        return Err("Unknown toast kind: " + kind);
    }
    return json::Json{{"fired", kind}};
}

Result<json::Json> cmd_debug_open_config_dir(const json::Json&, CommandContext&) {
    auto dir = config_dir_path();
    if (!dir.ok()) return Err("No config directory.");
    std::error_code ec;
    // An existing folder is no error, so this works both on the first run and later. With the
    // error code passed in, a failure is returned as a reply instead of thrown.
    std::filesystem::create_directories(*dir, ec);
    if (ec) return Err(ec.message());
    if (auto st = platform::open_externally(dir->string()); !st.ok())
        return Err("open config dir: " + st.error());
    return json::Json(nullptr);
}

}  // namespace

// The names are what a request carries in "cmd". They must be unique across the whole table, as a
// name registered twice stops the start.
void register_commands(CommandTable& table) {
    table.add_level2("status", &cmd_status);
    table.add_level2("debug_fire_toast", &cmd_debug_fire_toast);
    table.add_level2("debug_open_config_dir", &cmd_debug_open_config_dir);
}

}  // namespace vantle::daemon
