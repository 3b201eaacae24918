/*
 * Hands out the access token for requests to the service and renews it when needed.
 * `auth_access_token` first asks `without_renewal`; if that gives no answer, it takes
 * `refresh_gate`, asks again, sends the refresh token through `send_refresh` and acts on the
 * outcome. New tokens replace the held ones, a transient failure starts a cooldown, and a
 * permanent one ends the session. The gate is taken before `auth.mu`, and `auth.mu` is released
 * before network, storage or state calls. A sign-in or sign-out can therefore slip in during a
 * renewal, so the session is compared again before its tokens are changed.
 */
#include "web/access_token.h"

#include <fmt/format.h>

#include "util/fd_io.h"
#include "util/text.h"
#include "web/service_text.h"
#include "web/stored_session.h"
#include "web/test_hook.h"

namespace vantle::web {

using json::JsonIn;

namespace {

constexpr std::size_t kTokenReplyLimit = 256 * 1024;

Result<TokenResponse> read_token_response(JsonIn& in) {
    // The index passed to the callback follows the order of this list, so a new key must be added
    // here and in the switch together. A missing `scope` leaves the string empty, which
    // `tokens_from_response` later replaces with the full list.
    static const json::RecordSpec spec{"TokenResponse",
                                       {{"access_token", true},
                                        {"refresh_token", true},
                                        {"expires_in", true},
                                        {"scope", false}},
                                       false};
    TokenResponse r;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(r.access_token, json::read_string(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(r.refresh_token, json::read_string(e)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(r.expires_in, json::read_u64(e)); break; }
                default: { VANTLE_ASSIGN_OR_RETURN(r.scope, json::read_string(e)); break; }
            }
            return Ok();
        },
        nullptr));
    return r;
}

void auth_stderr(const std::string& line) { write_stderr_line("[vantle/auth] " + line); }

// True while the record still holds the session whose refresh token was sent: a
// sign-out or a new sign-in meanwhile must not be undone by this renewal's outcome.
bool still_same_session(const AuthShared& auth, std::string_view sent) {
    // Reads the tokens without locking, so the caller must already hold `auth.mu`.
    return auth.tokens && auth.tokens->refresh_token == sent;
}

// `transient` keeps the tokens and starts the cooldown; `permanent` means the refresh token itself
// was refused, so the session ends.
enum class RefreshKind { success, transient, permanent };

// `reply` is filled only on success and `cause` only on failure; the cause ends up in the error
// text given to the caller.
struct RefreshOutcome {
    RefreshKind kind = RefreshKind::transient;
    std::string cause;
    TokenResponse reply;
};

RefreshOutcome send_refresh(std::string_view refresh_token) {
    auto client = token_http_client();
    if (!client.ok()) return {RefreshKind::transient, "refresh network error: " + client.error(), {}};
    HttpRequest req;
    req.method = "POST";
    req.url = service_origin() + "/oauth/token";
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    req.headers.push_back({"Accept", "application/json"});
    req.body = refresh_form(refresh_token);
    req.max_body = kTokenReplyLimit;
    HttpResult res = client->send(req);
    // A failure in the `Send` stage has no status to judge. A later one does, so it falls through
    // and is classified by that status.
    if (!res.ok() && res.error().stage == HttpError::Stage::Send)
        return {RefreshKind::transient, "refresh network error: " + res.error().text, {}};
    const int status = res.ok() ? res.response().status : res.error().status;
    // When reading the answer failed, the body counts as empty. With a 2xx status it then fails to
    // parse and ends as transient, so the session is kept.
    const std::string body = res.ok() ? res.response().body : std::string();
    if (status >= 200 && status <= 299) {
        auto reply = token_response_read(body);
        if (!reply.ok()) return {RefreshKind::transient, "parse refresh response: " + reply.error(), {}};
        return {RefreshKind::success, {}, std::move(reply).value()};
    }
    const std::string detail = oauth_error_detail(body);
    std::string cause = "refresh failed (" + status_text(status) + ")";
    if (!detail.empty()) cause += ": " + detail;
    // Beside 401, the standard OAuth code `invalid_grant` is searched for in the whole body,
    // whatever its case. A 400 carrying it is permanent, while a 400 without it or a plain 503 is
    // transient.
    const bool permanent = status == 401 || text::ascii_lower(body).find("invalid_grant") != std::string::npos;
    return {permanent ? RefreshKind::permanent : RefreshKind::transient, std::move(cause), {}};
}

// What the held tokens give without a renewal: the token, an error, or none (renew).
std::optional<Result<std::string>> without_renewal(AuthShared& auth, std::uint64_t now) {
    std::lock_guard<std::mutex> lk(auth.mu);
    if (!auth.tokens) return Result<std::string>(Err("not signed in"));
    // Checked before the cooldown, so a token that is still good is handed out even while renewals
    // are paused. With an expiry of 10000, a call at 9699 gets the token (9999 < 10000) and one at
    // 9700 goes on to renewal.
    if (now + REFRESH_MARGIN < auth.tokens->expires_at) return Result<std::string>(auth.tokens->access_token);
    // The subtraction cannot wrap below zero because of this test. With the cooldown ending at
    // 1015, a call at 1001 reports 14s and one at 1015 may renew.
    if (now < auth.refresh_cooldown_until)
        return Result<std::string>(Err(fmt::format("refresh on cooldown for {}s", auth.refresh_cooldown_until - now)));
    return std::nullopt;
}

}  // namespace

Result<TokenResponse> token_response_read(std::string_view body) {
    return json::from_text(body, &read_token_response);
}

// The answer names no user, so the caller supplies it. An answer at 1000 with `expires_in` 3600
// gives an expiry of 4600, and with the margin the token is handed out up to 4299.
AuthTokens tokens_from_response(const TokenResponse& reply, std::optional<User> user, std::uint64_t now) {
    AuthTokens t;
    t.access_token = reply.access_token;
    t.refresh_token = reply.refresh_token;
    t.scope = reply.scope.empty() ? DEFAULT_SCOPE : reply.scope;
    t.user = std::move(user);
    t.expires_at = now + reply.expires_in;
    return t;
}

Result<HttpClient> token_http_client() {
    HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.total_timeout = std::chrono::seconds(30);
    auto c = make_http_client(o);
    if (!c) return Err("http client: libcurl could not start");
    return std::move(*c);
}

std::string refresh_form(std::string_view refresh_token) {
    // Every variable value is form-encoded, since a raw `&` or `+` in a token would change how the
    // form is read, and the scope list contains spaces.
    return "grant_type=refresh_token&refresh_token=" + text::form_encode(refresh_token) +
           "&client_id=" + text::form_encode(OAUTH_CLIENT_ID) + "&scope=" + text::form_encode(DEFAULT_SCOPE);
}

Result<User> fetch_me_user(std::string_view access_token) {
    VANTLE_ASSIGN_OR_RETURN(const HttpClient client, token_http_client());
    HttpRequest req;
    req.url = service_origin() + "/api/me";
    req.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
    req.headers.push_back({"Accept", "application/json"});
    HttpResult res = client.send(req);
    if (!res.ok() && res.error().stage == HttpError::Stage::Send) return Err("/api/me: " + res.error().text);
    const int status = res.ok() ? res.response().status : res.error().status;
    // The status is tested before the remaining transport errors, so a refusal whose body could
    // not be read is still reported by its status, with an empty body.
    if (status < 200 || status > 299) {
        const std::string body = res.ok() ? text::lossy_utf8(res.response().body) : std::string();
        return Err("/api/me (" + status_text(status) + "): " + body);
    }
    if (!res.ok()) return Err("parse /api/me: " + res.error().text);
    auto value = json::parse_json(res.response().body);
    if (!value.ok()) return Err("parse /api/me: " + value.error());
    // Points into `value` instead of copying, so `value` must outlive it. For {"user":{"id":7}} it
    // moves to the inner object; for {"id":7} it stays at the top.
    const json::Json* record = &*value;
    if (value->is_object() && value->contains("user")) record = &(*value)["user"];
    auto user = json::from_value(*record, &read_user);
    if (!user.ok()) return Err("decode user: " + user.error());
    return std::move(user).value();
}

Result<std::string> auth_access_token(AuthShared& auth, EventSink& events) {
    // The usual path: a valid token, a missing sign-in or a running cooldown is answered without
    // waiting at the gate.
    if (auto quick = without_renewal(auth, auth_unix_now(auth))) return std::move(*quick);

    std::lock_guard<std::mutex> gate(auth.refresh_gate);
    // Another caller may have renewed, signed out or begun a cooldown meanwhile.
    const std::uint64_t now = auth_unix_now(auth);
    if (auto quick = without_renewal(auth, now)) return std::move(*quick);
    // A copy, so that `auth.mu` is free during the request. The tokens are tested again because
    // the lock was released after `without_renewal`, and a sign-out may have come between.
    AuthTokens held;
    {
        std::lock_guard<std::mutex> lk(auth.mu);
        if (!auth.tokens) return Err("not signed in");
        held = *auth.tokens;
    }
    // The refreshing and authenticated states carry a user. When none is known yet, the renewal
    // runs without touching the shown state, and a later announcement is left to the caller.
    const bool announced = held.user.has_value();
    if (announced) auth_set_state(auth, events, AuthState::refreshing(*held.user));

    RefreshOutcome outcome = send_refresh(held.refresh_token);
    switch (outcome.kind) {
        case RefreshKind::success: {
            // The user is carried over from the held tokens, and the lifetime is counted from a
            // fresh clock reading, not from `now`, which was taken before the request.
            AuthTokens fresh = tokens_from_response(outcome.reply, held.user, auth_unix_now(auth));
            bool installed = false;
            {
                std::lock_guard<std::mutex> lk(auth.mu);
                // Comparison and replacement share one lock, so no sign-in or sign-out can fall
                // between them.
                if (still_same_session(auth, held.refresh_token)) {
                    auth.tokens = fresh;
                    auth.refresh_cooldown_until = 0;
                    installed = true;
                }
            }
            if (!installed) {
                // Signed out (or in again) while the renewal ran: that choice stands.
                std::lock_guard<std::mutex> lk(auth.mu);
                if (!auth.tokens) return Err("not signed in");
                return auth.tokens->access_token;
            }
            // The service has rotated the refresh token: the old one is spent, so the new
            // tokens stay in use even when they cannot be stored.
            if (auto stored = auth_persist_session(auth.storage, fresh); !stored.ok())
                auth_stderr("could not store the renewed session (kept for this run): " + stored.error());
            bool signed_out_meanwhile = false;
            {
                std::lock_guard<std::mutex> lk(auth.mu);
                signed_out_meanwhile = !auth.tokens;
            }
            if (signed_out_meanwhile) {
                // A sign-out between installing and storing: do not leave it stored.
                keychain_delete_tokens(auth.storage);
                session_file_remove(auth.storage);
                return Err("not signed in");
            }
            // `auth_set_state` locks `auth.mu` itself, and a `std::mutex` cannot be locked twice
            // by one thread, so it must be called outside the locked blocks.
            if (announced) auth_set_state(auth, events, AuthState::authenticated(*held.user));
            return fresh.access_token;
        }
        case RefreshKind::transient: {
            auth_stderr(fmt::format("transient refresh failure (keeping tokens, cooldown {}s): {}", REFRESH_COOLDOWN,
                                    outcome.cause));
            // The cooldown runs from the failure: a renewal that failed only after its
            // time-out must still be the outcome of every caller that waited at the gate,
            // or each of them would send its own, one after another.
            const std::uint64_t failed_at = auth_unix_now(auth);
            bool same = false;
            {
                std::lock_guard<std::mutex> lk(auth.mu);
                same = still_same_session(auth, held.refresh_token);
                // A failure at 1000 blocks renewals until 1015. If the session changed meanwhile,
                // the cooldown is not set, so the newer session is not held up by the old one's
                // failure.
                if (same) auth.refresh_cooldown_until = failed_at + REFRESH_COOLDOWN;
            }
            // The tokens were kept, so the state goes back from refreshing to authenticated; a
            // changed session keeps the state it has.
            if (announced && same) auth_set_state(auth, events, AuthState::authenticated(*held.user));
            return Err("could not refresh session (" + outcome.cause + ")");
        }
        case RefreshKind::permanent: {
            bool same = false;
            {
                std::lock_guard<std::mutex> lk(auth.mu);
                same = still_same_session(auth, held.refresh_token);
            }
            if (same) {
                keychain_delete_tokens(auth.storage);
                session_file_remove(auth.storage);
                // The lock was not held during the storage calls, so the session is compared once
                // more before the tokens in memory are dropped.
                std::lock_guard<std::mutex> lk(auth.mu);
                if (still_same_session(auth, held.refresh_token)) auth.tokens.reset();
                auth.refresh_cooldown_until = 0;
            }
            if (same) auth_set_state(auth, events, AuthState::anonymous());
            return Err("session expired, please sign in again (" + outcome.cause + ")");
        }
    }
    // Each case above returns, so this is reached only by a kind outside the enum.
    return Err("not signed in");
}

Result<std::string> auth_access_token_refreshed(AuthShared& auth, EventSink& events) {
    {
        std::lock_guard<std::mutex> lk(auth.mu);
        // An expiry of 0 can never pass the margin test, so the call below cannot hand out the
        // refused token. The cooldown still applies, and without tokens the call reports "not
        // signed in".
        if (auth.tokens) auth.tokens->expires_at = 0;
    }
    return auth_access_token(auth, events);
}

}  // namespace vantle::web
