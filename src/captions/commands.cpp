/*
 * Binds the caption commands to their handlers: arguments come out of the JSON request, settings
 * are copied from the shared state under its lock, and a result or error goes back as the reply.
 * The two long commands return a closure that runs later, so they capture what it needs by value;
 * the others finish at once. Reading and editing captions resolve the requested path through one
 * shared gate before they touch a file beside the clip.
 */
#include "captions/commands.h"

#include "captions/document.h"
#include "captions/install.h"
#include "captions/job.h"
#include "captions/store.h"
#include "core/args.h"
#include "library/clip_paths.h"

namespace vantle::captions {

using json::Json;

namespace {

struct CaptionInputs {
    Settings settings;
    std::string encoder_program;
};

CaptionInputs caption_inputs(const StateHandle& state) {
    // The lock ends with this function, so callers do their slow work on copies without holding
    // the state.
    auto st = lock_or_recover(*state);
    return {clone_settings(st->settings), st->encoder_program};
}

Result<std::string> gated_clip(CommandContext& ctx, const Json& request) {
    const Settings settings = caption_inputs(ctx.state).settings;
    return resolve_selected_clip(settings, arg_text(request, "path"));
}

void reply_result(CommandReply& reply, Result<Json> result) {
    if (result.ok())
        reply.ok(std::move(*result));
    else
        reply.err(result.error());
}

CommandWork start_transcribe_clip(const Json& request, CommandContext& ctx) {
    // The arguments are read now, but the settings only when the work runs, so a change made in
    // between still counts.
    return [state = ctx.state, path = arg_text(request, "path"), language = arg_opt_text(request, "language"),
            model = arg_opt_text(request, "model")](CommandReply& reply) {
        const CaptionInputs in = caption_inputs(state);
        reply_result(reply, handle_transcribe_clip(in.settings, in.encoder_program, path, language, model));
    };
}

CommandWork start_captions_install(const Json& request, CommandContext& ctx) {
    std::string model = arg_opt_text(request, "model").value_or("base");
    return [sink = ctx.sink, model = std::move(model)](CommandReply& reply) {
        reply_result(reply, handle_captions_install(*sink, model));
    };
}

Result<Json> cmd_captions_status(const Json&, CommandContext&) { return handle_captions_status(); }

Result<Json> cmd_captions_cancel(const Json&, CommandContext&) { return handle_captions_cancel(); }

Result<Json> cmd_get_clip_captions(const Json& request, CommandContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(std::string clip, gated_clip(ctx, request));
    VANTLE_ASSIGN_OR_RETURN(std::optional<CaptionsDoc> doc, read_captions_doc(clip));
    // A null reply means the clip has no captions, which the caller can tell from a failed read.
    if (!doc) return Json(nullptr);
    return captions_doc_full_reply(*doc);
}

Result<Json> cmd_set_clip_captions(const Json& request, CommandContext& ctx) {
    VANTLE_ASSIGN_OR_RETURN(std::string clip, gated_clip(ctx, request));
    // Shape first, then content: an empty list passes both, so an edit can clear the words.
    auto words = json::from_value<std::vector<Word>>(arg_value(request, "words"), &read_words);
    if (!words.ok()) return Err("The captions are not in the expected shape.");
    VANTLE_ASSIGN_OR_RETURN(std::vector<Word> kept, validate_caption_words(*words));
    // An edit keeps what the transcription it edits said; a first edit has neither.
    CaptionsDoc doc{1, "und", "edited", std::move(kept)};
    // An earlier file that is missing or cannot be read does not stop the edit; the defaults above
    // then stand.
    if (auto earlier = read_captions_doc(clip); earlier.ok() && *earlier) {
        doc.language = (*earlier)->language;
        doc.model = (*earlier)->model;
    }
    VANTLE_TRY(write_captions_doc(clip, doc));
    // The reply carries the trimmed and rounded words, which may differ from those sent.
    return captions_doc_reply(doc);
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add_level1("transcribe_clip", start_transcribe_clip);
    table.add_level1("captions_install", start_captions_install);
    table.add_level2("captions_status", cmd_captions_status);
    table.add_level2("captions_cancel", cmd_captions_cancel);
    table.add_level2("get_clip_captions", cmd_get_clip_captions);
    table.add_level2("set_clip_captions", cmd_set_clip_captions);
}

}  // namespace vantle::captions
