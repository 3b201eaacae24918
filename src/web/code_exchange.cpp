/*
 * Turns the code from a browser sign-in into a signed-in session. `exchange_code_task` blocks its
 * caller while `exchange_and_store` trades the code for tokens in up to three attempts, fetches
 * the user, stores the session and only then installs the tokens in the shared record. A failure
 * at any of these steps leaves the record's tokens as they were and becomes the error state.
 */
#include "web/code_exchange.h"

#include <chrono>

#include "util/fd_io.h"
#include "util/text.h"
#include "web/access_token.h"
#include "web/service_text.h"
#include "web/stored_session.h"
#include "web/test_hook.h"

namespace vantle::web {

namespace {

constexpr int kExchangeAttempts = 3;
constexpr std::size_t kExchangeReplyLimit = 256 * 1024;

void exchange_stderr(const std::string& line) { write_stderr_line("[vantle/auth] " + line); }

// The token answer, or the failure that ends the exchange (`final`) or may be tried
// again.
struct ExchangeAttempt {
    std::optional<TokenResponse> reply;
    std::string error;
    // Looked at only when `reply` is empty: true ends the exchange at once, false lets the loop
    // try again.
    bool final = false;
};

ExchangeAttempt send_code_grant(const HttpClient& client, const std::string& form, int attempt) {
    HttpRequest req;
    req.method = "POST";
    req.url = service_origin() + "/oauth/token";
    req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    req.headers.push_back({"Accept", "application/json"});
    req.body = form;
    req.max_body = kExchangeReplyLimit;
    const HttpResult res = client.send(req);
    // No status was received, so the failure may be passing and the attempt can be repeated.
    if (!res.ok() && res.error().stage == HttpError::Stage::Send) {
        exchange_stderr("code exchange attempt " + std::to_string(attempt) + "/3 network error: " + res.error().text);
        return {std::nullopt, "token exchange: " + res.error().text, false};
    }
    const int status = res.ok() ? res.response().status : res.error().status;
    if (status >= 200 && status <= 299) {
        // Final although nothing usable arrived: the service answered with success, and an OAuth
        // authorization code is good for one use, so sending it again would not help.
        if (!res.ok()) return {std::nullopt, "parse token response: " + res.error().text, true};
        auto reply = token_response_read(res.response().body);
        if (!reply.ok()) return {std::nullopt, "parse token response: " + reply.error(), true};
        return {std::move(reply).value(), {}, true};
    }
    const std::string detail = oauth_error_detail(res.ok() ? text::lossy_utf8(res.response().body) : std::string());
    std::string message = "token exchange failed (" + status_text(status) + ")";
    if (!detail.empty()) message += ": " + detail;
    // A 4xx is a refusal of this request, and the same form would be refused again. Other
    // statuses, such as 503, are left to the next attempt.
    if (status >= 400 && status <= 499) return {std::nullopt, std::move(message), true};
    exchange_stderr("code exchange attempt " + std::to_string(attempt) + "/3 server error " + status_text(status));
    return {std::nullopt, std::move(message), false};
}

Result<User> exchange_and_store(AuthShared& auth, const std::string& code, const std::string& verifier,
                                const std::string& redirect_uri) {
    VANTLE_ASSIGN_OR_RETURN(const HttpClient client, token_http_client());
    const std::string form = code_exchange_form(code, verifier, redirect_uri);
    std::optional<TokenResponse> reply;
    std::string last_error;
    for (int attempt = 0; attempt < kExchangeAttempts && !reply; ++attempt) {
        // No wait before the first attempt, then 1 s (1 << 0) before the second and 2 s (1 << 1)
        // before the third.
        if (attempt > 0) auth.clock->sleep_for(std::chrono::seconds(1 << (attempt - 1)));
        ExchangeAttempt outcome = send_code_grant(client, form, attempt);
        if (outcome.reply) reply = std::move(outcome.reply);
        else if (outcome.final) return Err(outcome.error);
        else last_error = std::move(outcome.error);
    }
    // Reached without a reply only after three repeatable failures; the last one's text is
    // reported.
    if (!reply) return Err(last_error);
    VANTLE_ASSIGN_OR_RETURN(User user, fetch_me_user(reply->access_token));
    AuthTokens tokens = tokens_from_response(*reply, user, auth_unix_now(auth));
    // Unlike in a renewal, a storage failure here ends the sign-in, before the tokens are
    // installed.
    VANTLE_TRY(auth_persist_session(auth.storage, tokens));
    {
        // The refresh gate is not taken, so a renewal of an earlier session may be running; it
        // compares refresh tokens before it writes and leaves these in place.
        std::lock_guard<std::mutex> lk(auth.mu);
        auth.tokens = std::move(tokens);
    }
    return user;
}

}  // namespace

std::string code_exchange_form(std::string_view code, std::string_view verifier, std::string_view redirect_uri) {
    // The values are form-encoded because characters such as `&`, `:` or `/` in the redirect
    // address and code would otherwise not survive as plain form fields.
    return "grant_type=authorization_code&client_id=" + text::form_encode(OAUTH_CLIENT_ID) +
           "&redirect_uri=" + text::form_encode(redirect_uri) + "&code_verifier=" + text::form_encode(verifier) +
           "&code=" + text::form_encode(code);
}

void exchange_code_task(AuthShared& auth, EventSink& events, const std::string& code, const std::string& verifier,
                        const std::string& redirect_uri) {
    auto user = exchange_and_store(auth, code, verifier, redirect_uri);
    if (!user.ok()) {
        exchange_stderr("sign-in failed: " + user.error());
        // The same text goes to the log and, as the state's message, to the UI.
        auth_set_state(auth, events, AuthState::failed(user.error()));
        return;
    }
    exchange_stderr("signed in as " + user->name + " (id=" + std::to_string(user->id) + ")");
    auth_set_state(auth, events, AuthState::authenticated(*user));
}

}  // namespace vantle::web
