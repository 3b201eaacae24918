/*
 * Turns sharing requests from the command table into calls on the upload, people and unshare code,
 * and their results into replies. Handlers that wait on the network return work, which answers
 * later through the CommandReply; the others do their local work at once and return the answer.
 * The work copies the context's handles and the argument values it needs, so it never refers back
 * to the request or the context.
 */
#include "sharing/commands.h"

#include "core/args.h"
#include "core/state.h"
#include "library/clip_paths.h"
#include "library/share_sidecar.h"
#include "sharing/clip_people.h"
#include "sharing/share_clip.h"
#include "sharing/share_request.h"
#include "sharing/unshare.h"
#include "sharing/upload_registry.h"
#include "web/guest_share.h"

namespace vantle::sharing {

namespace {

// The lock ends with the return, so callers look paths up on disk without holding the shared
// state.
Settings settings_copy(CommandContext& ctx) {
    auto st = lock_or_recover(*ctx.state);
    return clone_settings(st->settings);
}

// The request is read on the command thread: a bad one is refused before any work.
CommandWork cmd_share_clip(const json::Json& request, CommandContext& ctx) {
    auto share = share_request_arg(arg_value(request, "request"));
    if (!share.ok()) return RefusedWork{share.error()};
    return [share = std::move(share).value(), state = ctx.state, auth = ctx.auth, uploads = ctx.uploads,
            sink = ctx.sink](CommandReply& reply) {
        auto r = share_clip_task(share, state, auth, uploads, sink);
        if (r.ok()) reply.ok(share_completed_payload(*r));
        else reply.err(r.error());
    };
}

CommandWork cmd_unshare_clip(const json::Json& request, CommandContext& ctx) {
    return [path = arg_text(request, "path"), state = ctx.state, auth = ctx.auth, sink = ctx.sink](CommandReply& reply) {
        const Status done = share_delete(*sink, *state, *auth, path);
        if (done.ok()) reply.ok(json::Json(nullptr));
        else reply.err(done.error());
    };
}

CommandWork cmd_verify_share(const json::Json& request, CommandContext& ctx) {
    return [path = arg_text(request, "path"), state = ctx.state, auth = ctx.auth, sink = ctx.sink](CommandReply& reply) {
        const auto verdict = shares_verify(*sink, *state, *auth, path);
        if (verdict.ok()) reply.ok(json::Json{{"shared", verdict->shared}, {"verified", verdict->verified}});
        else reply.err(verdict.error());
    };
}

// `people` is read strictly, before any work: a list of texts, possibly empty.
CommandWork cmd_clip_people(const json::Json& request, CommandContext& ctx) {
    std::optional<std::vector<std::string>> people;
    // Two command names share this handler, so the name in the request decides: for
    // `get_clip_people` the list stays absent and the work reads, for `set_clip_people` it is
    // present and the work replaces.
    if (arg_text(request, "cmd") == "set_clip_people") {
        const json::Json& list = arg_value(request, "people");
        if (!list.is_array()) return RefusedWork{"people must be a list of names"};
        // Done before the loop so that an empty list stays distinct from no list: [] must send a
        // replacement without names, and would otherwise turn into a read.
        people.emplace();
        for (const json::Json& name : list) {
            if (!name.is_string()) return RefusedWork{"people must be a list of names"};
            people->push_back(name.get<std::string>());
        }
    }
    return [path = arg_text(request, "path"), people = std::move(people), state = ctx.state, auth = ctx.auth,
            sink = ctx.sink](CommandReply& reply) {
        auto answer = clip_people_request(*sink, *state, *auth, path, people);
        if (answer.ok()) reply.ok(std::move(answer).value());
        else reply.err(answer.error());
    };
}

CommandWork cmd_guest_share_info(const json::Json&, CommandContext&) {
    return [](CommandReply& reply) {
        auto info = web::guest_share_info_fetch();
        if (info.ok()) reply.ok(web::guest_info_to_json(*info));
        else reply.err(info.error());
    };
}

// The path goes to the registry unresolved, because `share_clip` registers its upload under the
// request's own path text.
Result<json::Json> cmd_cancel_share(const json::Json& request, CommandContext& ctx) {
    return json::Json(cancel_share_path(*ctx.uploads, arg_text(request, "path")));
}

Result<json::Json> cmd_get_share_sidecar(const json::Json& request, CommandContext& ctx) {
    const Settings settings = settings_copy(ctx);
    auto clip = resolve_selected_clip(settings, arg_text(request, "path"));
    // A path that does not resolve and a clip without a record give the same null, so the reply
    // tells only record or no record.
    if (!clip.ok()) return json::Json(nullptr);
    const auto record = share_sidecar_read(*clip);
    if (!record) return json::Json(nullptr);
    return json::parse_json(json::dump(share_record_json(*record)));
}

// Only the local record changes. A failed write is the reply's error: the UI must not
// show a visibility the record does not hold.
Result<json::Json> cmd_set_share_visibility(const json::Json& request, CommandContext& ctx) {
    const Settings settings = settings_copy(ctx);
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, arg_text(request, "path")));
    const std::string visibility = arg_text(request, "visibility");
    // False means nothing was changed: the word is not one of the three exact spellings ("Public"
    // is not), there is no record, or the record already holds that value. A path that does not
    // resolve is an error instead.
    if (visibility != "public" && visibility != "unlisted" && visibility != "private") return json::Json(false);
    auto record = share_sidecar_read(clip);
    if (!record || record->visibility == visibility) return json::Json(false);
    record->visibility = visibility;
    VANTLE_TRY(share_sidecar_write(clip, *record));
    return json::Json(true);
}

}  // namespace

void register_commands(CommandTable& table) {
    // Level1 entries return work to run later and level2 entries return the answer itself, so a
    // handler's return type decides which call registers it.
    table.add_level1("share_clip", &cmd_share_clip);
    table.add_level1("guest_share_info", &cmd_guest_share_info);
    table.add_level1("unshare_clip", &cmd_unshare_clip);
    table.add_level1("verify_share", &cmd_verify_share);
    table.add_level1("get_clip_people", &cmd_clip_people);
    table.add_level1("set_clip_people", &cmd_clip_people);
    table.add_level2("cancel_share", &cmd_cancel_share);
    table.add_level2("get_share_sidecar", &cmd_get_share_sidecar);
    table.add_level2("set_share_visibility", &cmd_set_share_visibility);
}

}  // namespace vantle::sharing
