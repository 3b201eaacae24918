/*
 * Brings a stored sign-in back in two steps. `restore_session` reads the refresh token from the
 * credential store and the user from the session file, and sets the first state without asking the
 * service. `rehydrate_session` comes later, with an event sink: it fetches the user when that is
 * missing or has no slug, saves the result and announces the state. Failures to read or save are
 * logged and do not stop the start; without a usable token the session starts anonymous.
 */
#include "web/session_restore.h"

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "web/access_token.h"
#include "web/stored_session.h"

namespace vantle::web {

namespace {

constexpr std::size_t kSessionFileLimit = 1024 * 1024;

// The user and scope of `session.json`; none when it is missing or not a session.
std::optional<SessionSidecar> read_stored_sidecar(const SessionStorage& storage) {
    auto path = session_file_path(storage);
    if (!path.ok()) return std::nullopt;
    auto text = read_small_file(*path, kSessionFileLimit);
    if (!text.ok()) return std::nullopt;
    auto sidecar = json::from_text(*text, &read_session_sidecar);
    if (!sidecar.ok()) return std::nullopt;
    return std::move(sidecar).value();
}

// The older stored form, when the text is one with a refresh token.
std::optional<LegacyTokenBlob> legacy_blob(const std::string& secret) {
    // Text that does not start with "{" after leading white space is taken as a bare refresh token
    // by the caller, without trying to parse it.
    const std::string_view start = text::is_valid_utf8(secret) ? text::trim_start(secret) : std::string_view();
    if (start.empty() || start.front() != '{') return std::nullopt;
    auto blob = json::from_text(secret, &read_legacy_token_blob);
    if (!blob.ok() || blob->refresh_token.empty()) return std::nullopt;
    return std::move(blob).value();
}

void auth_line(const std::string& line) { write_stderr_line("[vantle/auth] " + line); }

// The tokens the stored session gives, or none.
std::optional<AuthTokens> read_stored_tokens(const SessionStorage& storage) {
    constexpr const char* kAnonymous = "no stored credentials \u2014 starting anonymous";
    // The test recorder is checked first, so with it set the credential store is never touched.
    if (storage.test_recorder) {
        auth_line(kAnonymous);
        return std::nullopt;
    }
    if (!storage.secrets) {
        auth_line("keychain read failed: keychain: no credential store \u2014 starting anonymous");
        return std::nullopt;
    }
    auto secret = storage.secrets->get(kTokenService, kTokenAccount);
    if (!secret.ok()) {
        auth_line("keychain read failed: keychain read: " + secret.error() + " \u2014 starting anonymous");
        return std::nullopt;
    }
    if (!secret->has_value()) {
        auth_line(kAnonymous);
        return std::nullopt;
    }
    const std::string stored = std::move(**secret);

    AuthTokens tokens;
    if (auto blob = legacy_blob(stored)) {
        auth_line("extracted refresh token from legacy JSON-blob format");
        // Saves the bare token over the older form, so the next start takes the plain path. A
        // failed save is only logged, since the token in hand still works for this run.
        if (auto w = keychain_store_tokens(storage, blob->refresh_token); !w.ok())
            auth_line("legacy-blob re-save failed: " + w.error());
        // The user goes to the session file only when the blob has one. Otherwise `user` stays
        // empty and `restore_session` picks the rehydrating state.
        if (blob->user) {
            tokens.scope = blob->scope.empty() ? DEFAULT_SCOPE : blob->scope;
            if (auto w = session_file_write(storage, SessionSidecar{*blob->user, tokens.scope}); !w.ok())
                auth_line("legacy-blob sidecar write failed: " + w.error());
        } else {
            tokens.scope = DEFAULT_SCOPE;
        }
        // Moved only now: the two saves above still read the token and the user from the blob.
        tokens.refresh_token = std::move(blob->refresh_token);
        tokens.user = std::move(blob->user);
        return tokens;
    }
    tokens.refresh_token = stored;
    // The token alone is enough to go on. A missing or unreadable session file costs only the user
    // and the scope, and the default scope fills in.
    if (auto sidecar = read_stored_sidecar(storage)) {
        tokens.user = std::move(sidecar->user);
        tokens.scope = std::move(sidecar->scope);
    } else {
        tokens.scope = DEFAULT_SCOPE;
    }
    return tokens;
}

}  // namespace

std::shared_ptr<AuthShared> restore_session(SessionStorage storage,
                                            std::shared_ptr<const platform::Clock> clock) {
    auto auth = std::make_shared<AuthShared>(std::move(storage), std::move(clock));
    // Reads through `auth->storage` because the parameter was moved from above. No lock is taken:
    // nobody else holds `auth` until it is returned.
    std::optional<AuthTokens> tokens = read_stored_tokens(auth->storage);
    if (tokens) {
        if (tokens->user) {
            auth_line(fmt::format("restored session for {} (id={}) \u2014 will refresh on first use",
                            tokens->user->name, tokens->user->id));
            auth->state = AuthState::authenticated(*tokens->user);
        } else {
            auth_line("refresh token present but no user blob \u2014 will rehydrate");
            auth->state = AuthState::rehydrating();
        }
    }
    // Moved last, since the state above is built from the user inside `tokens`.
    auth->tokens = std::move(tokens);
    return auth;
}

void rehydrate_session(AuthShared& auth, EventSink& events) {
    {
        // Held only for the check and released before the token call and the fetch, so other
        // threads are not blocked while the network is waited on.
        std::lock_guard<std::mutex> lk(auth.mu);
        if (!auth.tokens) return;
        // A restored user without a slug is fetched again even though the state already says
        // authenticated.
        if (auth.tokens->user && auth.tokens->user->slug) return;
    }
    auth_line("rehydrating session \u2014 fetching /api/me");
    auto token = auth_access_token(auth, events);
    if (!token.ok()) {
        auth_line("rehydrate: get_access_token failed: " + token.error());
        // If the tokens are gone after the failure, the state must follow and become anonymous. If
        // they are still there, for example when the network is down, the state stays and a later
        // call can try again.
        if (!auth_tokens_present(auth)) auth_set_state(auth, events, AuthState::anonymous());
        return;
    }
    auto user = fetch_me_user(*token);
    if (!user.ok()) {
        auth_line("rehydrate: fetch_me failed: " + user.error());
        // The error is plain text, so a refused token is recognised by "(401" in it. Only then is
        // the session erased, stored copies first, then memory, then the state; other failures
        // keep everything.
        if (user.error().find("(401") != std::string::npos) {
            keychain_delete_tokens(auth.storage);
            session_file_remove(auth.storage);
            {
                std::lock_guard<std::mutex> lk(auth.mu);
                auth.tokens.reset();
            }
            auth_set_state(auth, events, AuthState::anonymous());
        }
        return;
    }
    AuthTokens copy;
    {
        std::lock_guard<std::mutex> lk(auth.mu);
        // Checked again because the session may have been dropped during the fetch. Going on would
        // store and announce a user who has signed out.
        if (!auth.tokens) return;
        auth.tokens->user = *user;
        // A snapshot taken under the lock, so that the slow writes to storage below run without
        // it.
        copy = *auth.tokens;
    }
    // A failed save is logged and the sign-in still stands for this run.
    if (auto stored = auth_persist_session(auth.storage, copy); !stored.ok())
        auth_line("rehydrate: persist failed: " + stored.error());
    auth_line(fmt::format("rehydrated \u2014 signed in as {} (id={})", user->name, user->id));
    auth_set_state(auth, events, AuthState::authenticated(*user));
}

}  // namespace vantle::web
