/*
 * Turns the clip library's JSON requests into calls on library functions and their results into
 * JSON replies. The `start_` functions read the arguments and return a closure that does the slow
 * part and fills the reply later, while the `cmd_` functions finish in one call and return a value
 * or an error. Both kinds take a snapshot of the shared daemon settings first, so a settings
 * change during the work does not reach them halfway through. `register_commands` binds the
 * command names to these handlers at the end.
 */
#include "library/commands.h"

#include <cmath>

#include "core/args.h"
#include "library/bin_commands.h"
#include "library/cam_meta.h"
#include "library/clip_actions.h"
#include "library/clip_list.h"
#include "library/clip_paths.h"
#include "library/folder_commands.h"
#include "library/game_names.h"
#include "library/import_job.h"
#include "library/import_scan.h"
#include "library/rename.h"
#include "library/screenshots.h"
#include "util/text.h"

namespace vantle {

using json::Json;

namespace {

// The guard lives until the copy is built, so no other thread can change the settings halfway
// through it. The caller then works on its own snapshot without holding the lock.
Settings settings_copy(CommandContext& ctx) {
    auto st = lock_or_recover(*ctx.state);
    return clone_settings(st->settings);
}

struct FolderAndOrder {
    fs::path clip_folder;
    ClipDateFormat order;
};

// Spares handlers that need just these two values a copy of the whole settings. Both are read
// under one lock, so folder and date order belong to the same state of the settings.
FolderAndOrder clip_folder_and_order(CommandContext& ctx) {
    auto st = lock_or_recover(*ctx.state);
    return {clip_folder_or_default(st->settings), st->settings.clip_name_date_format};
}

}  // namespace

// Folders and date order are fixed when the request arrives, not when the work runs; a settings
// change in between shows up in the next listing.
CommandWork start_list_clips(const Json&, CommandContext& ctx) {
    std::vector<fs::path> folders;
    ClipDateFormat order;
    {
        // The inner block ends the lock before the closure is built, so the scan runs without it.
        auto st = lock_or_recover(*ctx.state);
        folders = output_folders(st->settings);
        order = st->settings.clip_name_date_format;
    }
    // Everything is captured by value: the closure runs after this function has returned, so it
    // must hold no reference to `ctx` or to the locals.
    return [folders = std::move(folders), order](CommandReply& reply) {
        // Thousands of records: written as text, not through a value tree.
        reply.ok_text(list_clips_text(folders, order));
    };
}

// Unlike `start_list_clips`, this reads the settings inside the work, so the listing uses the
// folder and date order in force when the work begins.
CommandWork start_list_moments(const Json& request, CommandContext& ctx) {
    std::optional<std::string> session = arg_opt_text(request, "session");
    // The handle is copied so that the closure can reach the state without keeping a reference to
    // `ctx`.
    StateHandle state = ctx.state;
    return [state, session = std::move(session)](CommandReply& reply) {
        fs::path folder;
        ClipDateFormat order;
        {
            // The lock covers just these two reads; holding it during the listing would block
            // other users of the state.
            auto st = lock_or_recover(*state);
            folder = clip_folder_or_default(st->settings);
            order = st->settings.clip_name_date_format;
        }
        reply.ok(list_moments_json(folder, order, session));
    };
}

// The screenshot gallery: the list on a worker, delete and rename inline.
CommandWork start_list_screenshots(const Json&, CommandContext& ctx) {
    fs::path clip_folder;
    std::optional<fs::path> shots;
    std::vector<std::string> custom_names;
    {
        auto st = lock_or_recover(*ctx.state);
        clip_folder = clip_folder_or_default(st->settings);
        // A blank setting counts as unset: "  " trims to "" and leaves `shots` empty, while "
        // /a/shots " gives "/a/shots". The text is copied within the same expression because the
        // trimmed view points into a temporary.
        const std::string dir(text::trim(text::lossy_utf8(st->settings.screenshot_dir)));
        if (!dir.empty()) shots = fs::path(dir);
        for (const CustomGame& g : st->settings.custom_games) custom_names.push_back(g.name);
    }
    return [clip_folder = std::move(clip_folder), shots = std::move(shots),
            custom_names = std::move(custom_names)](CommandReply& reply) {
        // Starting from an array makes an empty gallery answer `[]` and not null.
        Json list = Json::array();
        for (const ScreenshotRecord& r : list_screenshot_records(clip_folder, shots, custom_names))
            list.push_back(screenshot_record_json(r));
        reply.ok(std::move(list));
    };
}

// A failure leaves early with the helper's error; success has nothing to tell, so its value is
// null.
Result<Json> cmd_delete_screenshot(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    VANTLE_TRY(handle_delete_screenshot(s, arg_text(request, "path"), *ctx.sink));
    return Json();
}

Result<Json> cmd_rename_screenshot(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    VANTLE_ASSIGN_OR_RETURN(const std::string path,
                            handle_rename_screenshot(s, arg_text(request, "path"), arg_text(request, "newTitle")));
    return Json(path);
}

// `import_scan` and `import_scan_folder`: one folder given as `dir`, or every recorder's
// default folders.
CommandWork start_import_scan(const Json& request, CommandContext& ctx) {
    std::optional<std::string> dir;
    // A `dir` that is not a string, such as null or a number, counts as not given and leads to the
    // default folders. The text is copied out, as the closure must not depend on `request`.
    if (const Json& d = arg_value(request, "dir"); d.is_string()) dir = d.get<std::string>();
    const fs::path clip_folder = clip_folder_and_order(ctx).clip_folder;
    return [dir = std::move(dir), clip_folder](CommandReply& reply) {
        auto result = import_scan_result(dir, clip_folder);
        if (result.ok())
            reply.ok(std::move(*result));
        else
            reply.err(result.error());
    };
}

// `import_clips`: the picks are read before anything starts; a request that does not
// read is answered with the reader's message.
CommandWork start_import_clips(const Json& request, CommandContext& ctx) {
    auto picks = read_picks(arg_value(request, "picks"));
    if (!picks.ok()) {
        // A start function can return nothing but work, so even an early failure has to travel as
        // a closure whose one job is to send the message.
        return [message = "bad import request: " + picks.error()](CommandReply& reply) { reply.err(message); };
    }
    // Just the exact text "move" selects moving; any other text, "Move" included, means a copy.
    const ImportMode mode = arg_text(request, "mode") == "move" ? ImportMode::Move : ImportMode::Copy;
    Settings settings;
    std::string encoder;
    {
        // The encoder program sits in the state beside the settings, so `settings_copy` would not
        // be enough. Reading both under one lock keeps them from the same moment.
        auto st = lock_or_recover(*ctx.state);
        settings = clone_settings(st->settings);
        encoder = st->encoder_program;
    }
    return [settings = std::move(settings), encoder = std::move(encoder), picks = std::move(*picks), mode,
            sink = ctx.sink](CommandReply& reply) {
        auto result = import_clips_task(settings, encoder, picks, mode, *sink);
        if (result.ok())
            reply.ok(std::move(*result));
        else
            reply.err(result.error());
    };
}

// Without `on` the flag is false, so a caller that wants the star set has to send it.
Result<Json> cmd_set_clip_starred(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    VANTLE_TRY(handle_set_clip_starred(s, arg_text(request, "path"), arg_flag(request, "on", false)));
    return Json();
}

// Without a typed name `game` stays empty and nothing is reported. A typed name is resolved first:
// " Chess " unknown to the site lookup becomes "Chess", and if one of two clips could be set, the
// reply is set 1, failed 1, game "Chess".
Result<Json> cmd_set_clip_game(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    const std::vector<std::string> paths = arg_text_list(arg_value(request, "paths"));
    const std::optional<std::string> typed = arg_opt_text(request, "game");
    std::optional<std::string> game;
    if (typed) game = resolve_game_name_input(*typed);
    const SetGameCounts counts = set_game_on_clips(s, paths, game, nullptr);
    // Reporting waits until at least one clip was changed. `*game` holds a value here, because a
    // set `typed` means it was filled above.
    if (typed && counts.set >= 1) start_game_report_thread(s, paths, *game);
    // A blank typed name resolves to "" and is answered as null, the same as no name at all.
    return Json{{"set", counts.set},
                {"failed", counts.failed},
                {"game", game && !game->empty() ? Json(*game) : Json()}};
}

// Here the flag defaults to true, so a request with just a path marks the moment as reviewed.
Result<Json> cmd_set_moment_reviewed(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    return handle_set_moment_reviewed(s, arg_text(request, "path"), arg_flag(request, "reviewed", true));
}

Result<Json> cmd_get_clip_cam(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    return handle_get_clip_cam(s, arg_text(request, "path"));
}

Result<Json> cmd_set_cam_placement(const Json& request, CommandContext& ctx) {
    // The placement is read before the path is looked at.
    auto placement = parse_cam_placement(arg_value(request, "placement"));
    // When both placement and path are bad, the caller therefore gets this message and not one
    // about the path.
    if (!placement.ok()) return Err("invalid camera placement: " + placement.error());
    const Settings s = settings_copy(ctx);
    return handle_set_cam_placement(s, arg_text(request, "path"), *placement);
}

// The requested path is first resolved against the settings, and the probe sees just the resolved
// clip. An error in either step ends the command.
Result<Json> cmd_probe_clip(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(s, arg_text(request, "path")));
    VANTLE_ASSIGN_OR_RETURN(const ClipProbe probe, probe_clip_file(fs::path(clip)));
    return clip_probe_json(probe);
}

Result<Json> cmd_get_clip_duration(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    VANTLE_ASSIGN_OR_RETURN(const double secs, handle_get_clip_duration(s, arg_text(request, "path")));
    // JSON has no number for NaN or infinity, so such a duration is answered as null, still as a
    // success.
    return std::isfinite(secs) ? Json(secs) : Json();
}

Result<Json> cmd_get_clip_inputs(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    return handle_get_clip_inputs(s, arg_text(request, "path"));
}

// Clips that could not be moved do not make the command fail; they are listed inside the
// successful reply.
Result<Json> cmd_reorganize_clips(const Json&, CommandContext& ctx) {
    const FolderAndOrder f = clip_folder_and_order(ctx);
    return reorganize_result_json(reorganize_clip_folder(f.clip_folder, f.order));
}

Result<Json> cmd_get_storage_stats(const Json&, CommandContext& ctx) {
    const FolderAndOrder f = clip_folder_and_order(ctx);
    return storage_stats_json(clip_storage_stats(f.clip_folder, f.order));
}

Result<Json> cmd_clip_folder_note(const Json& request, CommandContext& ctx) {
    const std::string given = arg_text(request, "path");
    // A blank path falls back to the configured clip folder below. `given` must stay a named
    // variable, since the trimmed view points into it.
    std::string folder(text::trim(given));
    if (folder.empty()) folder = clip_folder_and_order(ctx).clip_folder.native();
    return folder_note_json(detect_cloud_folder(fs::path(folder)));
}

Result<Json> cmd_rename_clip(const Json& request, CommandContext& ctx) {
    const Settings s = settings_copy(ctx);
    VANTLE_ASSIGN_OR_RETURN(const std::string path,
                            handle_rename_clip(s, arg_text(request, "path"), arg_text(request, "newTitle")));
    return Json(path);
}

namespace library {

// Level 1 entries take functions that return work, level 2 entries functions that return a result,
// so a handler's signature decides its list. `import_scan` and `import_scan_folder` share one
// handler, which tells them apart by `dir` alone.
void register_commands(CommandTable& table) {
    table.add_level1("list_clips", &start_list_clips);
    table.add_level1("list_moments", &start_list_moments);
    table.add_level1("list_recycled", &start_list_recycled);
    table.add_level1("empty_recycled", &start_empty_recycled);
    table.add_level1("restore_recycled", &start_restore_recycled);
    table.add_level1("retention_preview", &start_retention_preview);
    table.add_level1("list_screenshots", &start_list_screenshots);
    table.add_level1("import_scan", &start_import_scan);
    table.add_level1("import_scan_folder", &start_import_scan);
    table.add_level1("import_clips", &start_import_clips);
    table.add_level2("delete_clip", &cmd_delete_clip);
    table.add_level2("delete_screenshot", &cmd_delete_screenshot);
    table.add_level2("rename_screenshot", &cmd_rename_screenshot);
    table.add_level2("undo_delete", &cmd_undo_delete);
    table.add_level2("clip_folder_note", &cmd_clip_folder_note);
    table.add_level2("get_clip_cam", &cmd_get_clip_cam);
    table.add_level2("get_clip_duration", &cmd_get_clip_duration);
    table.add_level2("get_clip_inputs", &cmd_get_clip_inputs);
    table.add_level2("get_storage_stats", &cmd_get_storage_stats);
    table.add_level2("probe_clip", &cmd_probe_clip);
    table.add_level2("rename_clip", &cmd_rename_clip);
    table.add_level2("reorganize_clips", &cmd_reorganize_clips);
    table.add_level2("set_cam_placement", &cmd_set_cam_placement);
    table.add_level2("set_clip_game", &cmd_set_clip_game);
    table.add_level2("set_clip_starred", &cmd_set_clip_starred);
    table.add_level2("set_moment_reviewed", &cmd_set_moment_reviewed);
}

}  // namespace library

}  // namespace vantle
