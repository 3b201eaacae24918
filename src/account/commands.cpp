#include "account/commands.h"

#include "account/deep_link.h"
#include "core/args.h"
#include "web/auth_state.h"
#include "web/service_client.h"
#include "web/sign_in.h"
#include "web/stored_session.h"

namespace vantle::account {

namespace {

Result<json::Json> cmd_deep_link(const json::Json& request, CommandContext& ctx) {
    return deep_link(arg_text(request, "url"),
                     [&](std::string_view url) { web::auth_handle_callback_url(ctx.auth, ctx.sink, url); });
}

Result<json::Json> cmd_auth_sign_in(const json::Json&, CommandContext& ctx) {
    VANTLE_TRY(web::auth_begin_sign_in(ctx.auth, ctx.sink));
    return json::Json(nullptr);
}

Result<json::Json> cmd_auth_callback(const json::Json& request, CommandContext& ctx) {
    web::auth_handle_callback_url(ctx.auth, ctx.sink, arg_text(request, "url"));
    return json::Json(nullptr);
}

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

Result<json::Json> fetch_notifications_page(const json::Json&, const AuthHandle& auth, const SinkHandle& sink) {
    return web::api_request_value(*auth, *sink, web::ApiMethod::Get, "/api/notifications?per_page=20");
}

Result<json::Json> mark_notifications_read(const json::Json&, const AuthHandle& auth, const SinkHandle& sink) {
    VANTLE_TRY(web::api_send(*auth, *sink, web::ApiMethod::Post, "/api/notifications/read-all"));
    return json::Json(nullptr);
}

}  // namespace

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
}

}  // namespace vantle::account
