/*
 * Connects the editor's command names to the functions that do the work, turning JSON requests
 * into plain arguments and results back into JSON. Short commands answer by returning their
 * result. Long ones have a start function that reads the request at once and returns either a
 * refusal or a closure, which later does the job and answers through the reply. Jobs that need
 * settings work on a copy taken under the state lock, so the lock is not held while an encoder
 * runs. Registration at the end ties each name to its function and level.
 */
#include "editing/commands.h"

#include "core/args.h"
#include "editing/backdrop.h"
#include "editing/export_clip.h"
#include "editing/export_job.h"
#include "editing/gif.h"
#include "editing/overlay_sequence.h"
#include "editing/previews.h"
#include "editing/recap.h"
#include "editing/trim_overwrite.h"
#include "library/clip_paths.h"
#include "library/thumbnails.h"
#include "editing/sticker_library.h"

namespace vantle::editing {

using json::Json;

namespace {

Result<Json> cmd_list_stickers(const Json&, CommandContext&) { return handle_list_stickers(); }

Result<Json> cmd_import_sticker(const Json& request, CommandContext&) {
    return handle_import_sticker(arg_text(request, "localPath"));
}

Result<Json> cmd_delete_sticker(const Json& request, CommandContext&) {
    // A failed deletion returns its error from here; success has nothing to report and answers
    // null.
    VANTLE_TRY(handle_delete_sticker(arg_text(request, "id")));
    return Json();
}

Result<Json> cmd_import_backdrop(const Json& request, CommandContext&) {
    return handle_import_backdrop(arg_text(request, "localPath"));
}

// Having no backdrop is not an error: the command succeeds with null.
Result<Json> cmd_backdrop_image(const Json&, CommandContext&) { return handle_backdrop_image(); }

Result<Json> cmd_clear_backdrop_image(const Json&, CommandContext&) {
    handle_clear_backdrop_image();
    return Json();
}

Result<Json> cmd_import_watermark(const Json& request, CommandContext&) {
    VANTLE_ASSIGN_OR_RETURN(std::string path, handle_import_watermark(arg_text(request, "localPath")));
    return Json(std::move(path));
}

Result<Json> cmd_clear_watermark(const Json&, CommandContext&) {
    handle_clear_watermark();
    return Json();
}

Result<Json> cmd_prepare_overlay_sequence(const Json& request, CommandContext&) {
    auto frames = read_overlay_frames(arg_value(request, "frames"));
    // Only a fault in the request's frames gets this prefix; an error from preparing the files
    // below is passed on in its own words.
    if (!frames.ok()) return Err("bad overlay frames: " + frames.error());
    VANTLE_ASSIGN_OR_RETURN(std::string list, prepare_overlay_sequence_files(*frames));
    return Json(std::move(list));
}

// What the editor's works read of the shared state: a settings copy and the encoder.
struct EditorInputs {
    Settings settings;
    std::string encoder_program;
};

// Both values are read under one lock, so they belong to the same moment, and the lock is released
// on return. Call it before the long part of a job and use the copy from then on.
EditorInputs editor_inputs(const StateHandle& state) {
    auto st = lock_or_recover(*state);
    return {clone_settings(st->settings), st->encoder_program};
}

void reply_result(CommandReply& reply, Result<Json> result) {
    if (result.ok())
        reply.ok(std::move(*result));
    else
        reply.err(result.error());
}

// The closure runs after this function has returned, so it owns the path text and a state handle
// instead of referring to the request or context. Settings are read inside it, which means the job
// sees them as they are when it starts, not when it was asked for. The peaks and recap jobs follow
// the same pattern.
CommandWork start_prepare_preview_tracks(const Json& request, CommandContext& ctx) {
    return [state = ctx.state, path = arg_text(request, "path")](CommandReply& reply) {
        const EditorInputs in = editor_inputs(state);
        reply_result(reply, build_preview_tracks(in.settings, in.encoder_program, path));
    };
}

CommandWork start_audio_peaks(const Json& request, CommandContext& ctx) {
    return [state = ctx.state, path = arg_text(request, "path"),
            buckets = arg_count(request, "buckets", 600)](CommandReply& reply) {
        const EditorInputs in = editor_inputs(state);
        reply_result(reply, audio_peaks_job(in.settings, in.encoder_program, path, buckets));
    };
}

CommandWork start_make_recap(const Json& request, CommandContext& ctx) {
    return [state = ctx.state, sink = ctx.sink, paths = arg_text_list(arg_value(request, "paths")),
            vertical = arg_flag(request, "vertical", false)](CommandReply& reply) {
        const EditorInputs in = editor_inputs(state);
        reply_result(reply, recap_build(in.settings, in.encoder_program, paths, vertical, *sink));
    };
}

// A thumbnail already made for this exact path text, or a clip that fails the gate,
// is answered without running the encoder program.
CommandWork start_get_clip_thumbnail(const Json& request, CommandContext& ctx) {
    std::string sent = arg_text(request, "path");
    {
        // The inner block ends the cache lock before the state lock is taken below, so the two are
        // never held together here. A hit is copied into the closure, since the entry may be
        // removed before the reply is made.
        ClipThumbnailCache& cache = clip_thumbnail_cache();
        std::lock_guard<std::mutex> lk(cache.mu);
        if (auto hit = cache.entries.find(sent); hit != cache.entries.end())
            return [data = hit->second](CommandReply& reply) { reply.ok(Json(data)); };
    }
    // Unlike the other jobs, this one reads the settings at the start, because the path check
    // needs them and a refused clip should not become a job at all.
    const EditorInputs in = editor_inputs(ctx.state);
    Result<std::string> resolved = resolve_selected_clip(in.settings, sent);
    if (!resolved.ok()) return RefusedWork{resolved.error()};
    // Two texts travel on: the resolved path names the clip to read, and the text as sent is the
    // cache's key. `sent` can be moved only now, after the lookup and the path check have used it.
    return [encoder = in.encoder_program, clip = std::move(*resolved), sent = std::move(sent)](CommandReply& reply) {
        auto thumb = clip_thumbnail_job(encoder, clip, sent);
        if (thumb.ok())
            reply.ok(Json(std::move(*thumb)));
        else
            reply.err(thumb.error());
    };
}

CommandWork start_overwrite_with_trim(const Json& request, CommandContext& ctx) {
    // A malformed request is refused here, before there is any job. The closure keeps the parsed
    // request, so the JSON is not needed later.
    auto parsed = read_overwrite_request(request);
    if (!parsed.ok()) return RefusedWork{parsed.error()};
    return [req = std::move(*parsed), state = ctx.state, sink = ctx.sink](CommandReply& reply) {
        auto done = overwrite_with_trim_task(req, state, sink);
        if (done.ok())
            reply.ok(Json(std::move(*done)));
        else
            reply.err(done.error());
    };
}

// The times first, then the crop, where a present null is refused too: a GIF is never
// "cropped to nothing".
CommandWork start_export_gif(const Json& request, CommandContext& ctx) {
    // These may refer into the request, so they are used only within this function; the closure
    // captures plain doubles. Whole numbers are accepted as well, 3 becoming 3.0, while a number
    // sent as text is refused.
    const Json& start = arg_value(request, "start_seconds");
    const Json& end = arg_value(request, "end_seconds");
    if (!start.is_number() || !end.is_number()) return RefusedWork{"export needs start_seconds and end_seconds"};
    std::optional<ExportCrop> crop;
    // A missing key and a null value differ here: without the key `crop` stays none and the export
    // goes ahead, but an explicit null is refused before the parser sees it.
    if (request.is_object() && request.contains("crop")) {
        const Json& value = request.at("crop");
        if (value.is_null()) return RefusedWork{"crop must be an object"};
        auto parsed = parse_export_crop(value);
        if (!parsed.ok()) return RefusedWork{parsed.error()};
        crop = *parsed;
    }
    return [state = ctx.state, path = arg_text(request, "source_path"), from = start.get<double>(),
            to = end.get<double>(), crop](CommandReply& reply) {
        const EditorInputs in = editor_inputs(state);
        reply_result(reply, export_gif_job(in.settings, in.encoder_program, path, from, to, crop));
    };
}

// Registered at level 2 so that it is answered on the command thread and need not wait for a
// worker that an export may be keeping busy.
Result<Json> cmd_cancel_export(const Json&, CommandContext&) { return Json(cancel_export_signal()); }

}  // namespace

// The level has to fit the function's shape: level 1 takes a start function that returns work for
// a worker, level 2 a function that returns its answer directly. Slow work at level 2 would hold
// up the command thread. The names are what requests are matched by, so renaming one breaks its
// callers.
void register_commands(CommandTable& table) {
    table.add_level1("prepare_preview_tracks", start_prepare_preview_tracks);
    table.add_level1("get_clip_thumbnail", start_get_clip_thumbnail);
    table.add_level1("audio_peaks", start_audio_peaks);
    table.add_level1("make_recap", start_make_recap);
    table.add_level1("overwrite_with_trim", start_overwrite_with_trim);
    table.add_level1("export_gif", start_export_gif);
    table.add_level2("list_stickers", cmd_list_stickers);
    table.add_level2("import_sticker", cmd_import_sticker);
    table.add_level2("delete_sticker", cmd_delete_sticker);
    table.add_level2("import_backdrop", cmd_import_backdrop);
    table.add_level2("backdrop_image", cmd_backdrop_image);
    table.add_level2("clear_backdrop_image", cmd_clear_backdrop_image);
    table.add_level2("import_watermark", cmd_import_watermark);
    table.add_level2("clear_watermark", cmd_clear_watermark);
    table.add_level2("prepare_overlay_sequence", cmd_prepare_overlay_sequence);
    table.add_level1("export_trimmed_clip", &start_export_trimmed_clip);
    table.add_level2("cancel_export", cmd_cancel_export);
}

}  // namespace vantle::editing
