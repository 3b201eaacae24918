/*
 * Binds command names to the functions that answer them. Level 2 handlers work on the command
 * context and return their answer directly. Level 1 handlers return a piece of work instead, built
 * in nearly every case by session_worker around a function that gets the request and the auth and
 * sink handles; state_session_worker adds the daemon state for those that need it. The functions
 * themselves mostly pick arguments out of the request and pass them on, and a failure from the
 * call below becomes the command's failure.
 */
#include "account/commands.h"

#include "account/avatar.h"
#include "account/deep_link.h"
#include "account/profile.h"
#include "account/users.h"
#include "core/args.h"
#include "web/auth_state.h"
#include "web/service_client.h"
#include "web/sign_in.h"
#include "web/stored_session.h"

namespace vantle::account {

namespace {

// The callback refers to ctx, so it may be used only while this call runs.
Result<json::Json> cmd_deep_link(const json::Json& request, CommandContext& ctx) {
    return deep_link(arg_text(request, "url"),
                     [&](std::string_view url) { web::auth_handle_callback_url(ctx.auth, ctx.sink, url); });
}

// Null means that the sign-in was begun, not that the user is signed in. A failure to begin is the
// command's own failure.
Result<json::Json> cmd_auth_sign_in(const json::Json&, CommandContext& ctx) {
    VANTLE_TRY(web::auth_begin_sign_in(ctx.auth, ctx.sink));
    return json::Json(nullptr);
}

// Answers null however the URL is received, since no result of the handling is looked at here.
Result<json::Json> cmd_auth_callback(const json::Json& request, CommandContext& ctx) {
    web::auth_handle_callback_url(ctx.auth, ctx.sink, arg_text(request, "url"));
    return json::Json(nullptr);
}

// Turns a snapshot into JSON, so the answer shows the state at one moment and does not follow
// later changes.
Result<json::Json> cmd_auth_status(const json::Json&, CommandContext& ctx) {
    return web::auth_state_to_json(web::auth_state_snapshot(*ctx.auth));
}

Result<json::Json> cmd_auth_has_tokens(const json::Json&, CommandContext& ctx) {
    return json::Json(web::auth_tokens_present(*ctx.auth));
}

Result<json::Json> cmd_auth_cancel_sign_in(const json::Json&, CommandContext& ctx) {
    web::auth_cancel_pending(*ctx.auth, *ctx.sink);
    return json::Json(nullptr);
}

Result<json::Json> cmd_auth_sign_out(const json::Json&, CommandContext& ctx) {
    web::auth_drop_session(*ctx.auth, *ctx.sink);
    return json::Json(nullptr);
}

// Elevation exists only on Windows.
Result<json::Json> cmd_auth_is_elevated(const json::Json&, CommandContext&) { return json::Json(false); }

// Friends and notifications: the service's answers are passed through as they are.
Result<json::Json> fetch_friends_request(const json::Json&, const AuthHandle& auth, const SinkHandle& sink) {
    return web::api_request_value(*auth, *sink, web::ApiMethod::Get, "/api/me/friends");
}

// The size of 20 is fixed in the URL and no page argument is read, so a request gets the service's
// default page.
Result<json::Json> fetch_notifications_page(const json::Json&, const AuthHandle& auth, const SinkHandle& sink) {
    return web::api_request_value(*auth, *sink, web::ApiMethod::Get, "/api/notifications?per_page=20");
}

Result<json::Json> mark_notifications_read(const json::Json&, const AuthHandle& auth, const SinkHandle& sink) {
    // Only success or failure matters here; nothing from the service's answer reaches the caller.
    VANTLE_TRY(web::api_send(*auth, *sink, web::ApiMethod::Post, "/api/notifications/read-all"));
    return json::Json(nullptr);
}

// Page numbers keep the low 32 bits of a non-negative integer; anything else is page 1.
std::uint32_t page_arg(const json::Json& request) {
    // 4294967298 is 2^32 + 2 and so gives page 2, while a request without "page" gives 1.
    return static_cast<std::uint32_t>(arg_count(request, "page", 1));
}

// A web service work that also keeps what it learns of the account in the daemon state.
using StateSessionBody = Result<json::Json> (*)(const json::Json& request, const StateHandle& state,
                                                const AuthHandle& auth, const SinkHandle& sink);
// Adapts a four-argument body to the three arguments session_worker calls with. The state handle
// is copied out of ctx when the command arrives, so the work holds its own handle and needs no
// reference to ctx later. The handler built here is used once, for this request.
Level1Handler state_session_worker(StateSessionBody body) {
    return [body](const json::Json& request, CommandContext& ctx) -> CommandWork {
        return session_worker([body, state = ctx.state](const json::Json& r, const AuthHandle& auth,
                                                        const SinkHandle& sink) { return body(r, state, auth, sink); })(
            request, ctx);
    };
}

// Serves three commands and tells them apart by the request's "cmd" text, which is passed down
// with the page.
Result<json::Json> run_profile_command(const json::Json& request, const StateHandle& state, const AuthHandle& auth,
                                       const SinkHandle& sink) {
    return profile_request(*auth, *sink, arg_text(request, "cmd"), page_arg(request), state.get());
}

// Also shared by three commands through "cmd". Each passes the same arguments, and a request
// without "clipId", as for an avatar, passes 0.
Result<json::Json> edit_uploaded_clip(const json::Json& request, const AuthHandle& auth, const SinkHandle& sink) {
    return profile_edit_request(*auth, *sink, arg_text(request, "cmd"), arg_count(request, "clipId", 0),
                                arg_value(request, "patch"));
}

// The answer is built from the record the update returns, not from the request, so the UI gets
// what was kept. The state pointer is only lent, and the caller's handle must outlive the call.
Result<json::Json> save_custom_presence(const json::Json& request, const StateHandle& state, const AuthHandle& auth,
                                        const SinkHandle& sink) {
    VANTLE_ASSIGN_OR_RETURN(const Supporter kept,
                            custom_presence_update(*auth, *sink, arg_opt_text(request, "text"),
                                                   arg_opt_text(request, "buttonLabel"),
                                                   arg_opt_text(request, "buttonUrl"),
                                                   arg_opt_text(request, "largeImageText"), state.get()));
    return supporter_to_json(kept);
}

Result<json::Json> fetch_user_work(const json::Json& request, const AuthHandle& auth, const SinkHandle& sink) {
    return fetch_user_request(*auth, *sink, arg_text(request, "name"));
}

Result<json::Json> search_users_work(const json::Json& request, const AuthHandle& auth, const SinkHandle& sink) {
    return search_users_request(*auth, *sink, arg_text(request, "q"));
}

// Passes nothing but the name, so a request can't say which of the two follow states it wants.
Result<json::Json> toggle_follow_work(const json::Json& request, const AuthHandle& auth, const SinkHandle& sink) {
    return toggle_follow_request(*auth, *sink, arg_text(request, "name"));
}

Result<json::Json> fetch_user_clips_work(const json::Json& request, const AuthHandle& auth, const SinkHandle& sink) {
    return fetch_user_clips_page(*auth, *sink, arg_text(request, "name"), page_arg(request));
}

Result<json::Json> taggable_people_work(const json::Json& request, const AuthHandle& auth, const SinkHandle& sink) {
    return taggable_people_request(*auth, *sink, arg_text(request, "q"));
}

Result<json::Json> clips_in_work(const json::Json& request, const AuthHandle& auth, const SinkHandle& sink) {
    return clips_in_request(*auth, *sink, page_arg(request));
}

// The clip id is checked before any worker starts.
CommandWork cmd_leave_clip(const json::Json& request, CommandContext& ctx) {
    const json::Json& id = arg_value(request, "clipId");
    // Refuses a missing id, -1, 1.5 and the text "12" alike, all with the same message; 0 is
    // accepted.
    if (!id.is_number_unsigned()) return RefusedWork{"clipId missing"};
    const std::uint64_t clip_id = id.get<std::uint64_t>();
    // The id is captured by value, so the work uses the number checked above and does not read the
    // request again.
    return session_worker([clip_id](const json::Json&, const AuthHandle& auth, const SinkHandle& sink) {
        return leave_clip_request(*auth, *sink, clip_id);
    })(request, ctx);
}

Result<json::Json> upload_avatar_work(const json::Json& request, const AuthHandle& auth, const SinkHandle& sink) {
    // upload_avatar takes the sink before the auth state, the reverse of the request functions
    // above.
    VANTLE_ASSIGN_OR_RETURN(const std::string url, upload_avatar(arg_text(request, "localPath"), *sink, *auth));
    // The inner braces form a key and value pair, so this is an object with one key and not an
    // array.
    return json::Json{{"avatar_url", url}};
}

}  // namespace

// The names are what requests carry in "cmd", and they need not match the function names.
void register_commands(CommandTable& table) {
    table.add_level2("deep_link", &cmd_deep_link);
    table.add_level2("auth_status", &cmd_auth_status);
    table.add_level2("auth_has_tokens", &cmd_auth_has_tokens);
    table.add_level2("auth_cancel_sign_in", &cmd_auth_cancel_sign_in);
    table.add_level2("auth_sign_out", &cmd_auth_sign_out);
    table.add_level2("auth_is_elevated", &cmd_auth_is_elevated);
    table.add_level2("auth_sign_in", &cmd_auth_sign_in);
    table.add_level2("auth_callback", &cmd_auth_callback);
    table.add_level1("fetch_friends", session_worker(&fetch_friends_request));
    table.add_level1("fetch_notifications", session_worker(&fetch_notifications_page));
    table.add_level1("notifications_read_all", session_worker(&mark_notifications_read));
    // A name added to this loop must also be one that profile_request knows, because
    // run_profile_command forwards it unchecked. The same holds for the next loop and
    // profile_edit_request.
    for (const char* name : {"profile_me", "profile_my_clips", "profile_referral"})
        table.add_level1(name, state_session_worker(&run_profile_command));
    for (const char* name : {"profile_update_clip", "profile_delete_clip", "profile_delete_avatar"})
        table.add_level1(name, session_worker(&edit_uploaded_clip));
    table.add_level1("update_custom_rpc", state_session_worker(&save_custom_presence));
    table.add_level1("fetch_user", session_worker(&fetch_user_work));
    table.add_level1("search_users", session_worker(&search_users_work));
    table.add_level1("toggle_follow", session_worker(&toggle_follow_work));
    table.add_level1("fetch_user_clips", session_worker(&fetch_user_clips_work));
    table.add_level1("taggable_people", session_worker(&taggable_people_work));
    table.add_level1("clips_in", session_worker(&clips_in_work));
    // Registered without a wrapper because it is a level 1 handler itself: it calls session_worker
    // only after its check has passed.
    table.add_level1("leave_clip", &cmd_leave_clip);
    table.add_level1("profile_upload_avatar", session_worker(&upload_avatar_work));
}

}  // namespace vantle::account
