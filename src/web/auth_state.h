// The one sign-in record of the process, `AuthShared`: the state the UI shows, the
// tokens while the user is signed in, the browser sign-in waiting for its callback,
// and the gate and cooldown of the token refresh. Every change of the state reaches
// the UI as `auth-state-changed`.
//
// Threads: the record is shared by every thread that talks to the service. Its lock
// (`mu`) is held only while fields are read, copied or replaced: never across network,
// file or credential-store access, and never while an event is emitted.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/event_sink.h"
#include "json/reader.h"
#include "platform/clock.h"
#include "platform/secret_store.h"
#include "util/result.h"

namespace vantle::web {

// A user as the service describes it.
struct User {
    std::uint64_t id = 0;
    std::string name;
    std::string email;
    std::optional<std::string> username;
    std::optional<std::string> slug;
    friend bool operator==(const User&, const User&) = default;
};

// `id` required; `name` and `email` empty when missing; null `username`/`slug` are
// absent; unknown keys skipped; also the array of the five values.
Result<User> read_user(json::JsonIn& in);
// All five keys, `username` and `slug` null when absent.
json::Json user_to_json(const User& user);
// The same in field order (id, name, email, username, slug), for files.
json::OrderedJson user_to_ordered_json(const User& user);

struct AuthState {
    enum class Kind { anonymous, authenticating, rehydrating, authenticated, refreshing, error };
    Kind kind = Kind::anonymous;
    std::optional<User> user;  // authenticated, refreshing
    std::string message;       // error

    static AuthState anonymous() { return {}; }
    static AuthState rehydrating() { return {Kind::rehydrating, std::nullopt, {}}; }
    static AuthState authenticated(User u) { return {Kind::authenticated, std::move(u), {}}; }
    static AuthState refreshing(User u) { return {Kind::refreshing, std::move(u), {}}; }
    static AuthState failed(std::string m) { return {Kind::error, std::nullopt, std::move(m)}; }
    friend bool operator==(const AuthState&, const AuthState&) = default;
};

// {"kind":"anonymous"}, {"kind":"authenticated","user":{...}}, {"kind":"error","message":"..."}.
json::Json auth_state_to_json(const AuthState& state);

// The full scope list: asked for in every refresh, and the granted scope when an
// answer names none.
inline constexpr const char* DEFAULT_SCOPE =
    "profile.read profile.write clips.read clips.publish clips.manage social notifications.read";

struct AuthTokens {
    std::string access_token;  // empty after a restore until the first refresh
    std::string refresh_token;
    std::string scope = DEFAULT_SCOPE;
    std::optional<User> user;
    std::uint64_t expires_at = 0;  // unix seconds; 0 forces a refresh on next use
};

// The browser sign-in that waits for its callback.
struct PendingSignIn {
    std::string code_verifier;
    std::string csrf_state;
    std::string redirect_uri;
};

// Where the session is kept between runs: the refresh token in the credential store,
// the user in `session.json` of the configuration folder. A test recorder never
// touches the credential store.
struct SessionStorage {
    std::shared_ptr<platform::SecretStore> secrets;
    std::optional<std::filesystem::path> config_dir;
    bool test_recorder = false;
};

struct AuthShared {
    AuthShared(SessionStorage storage_, std::shared_ptr<const platform::Clock> clock_)
        : storage(std::move(storage_)), clock(std::move(clock_)) {}

    const SessionStorage storage;
    const std::shared_ptr<const platform::Clock> clock;

    // Held for the whole of one token refresh, so that callers arriving meanwhile
    // take its outcome instead of sending their own.
    std::mutex refresh_gate;

    std::mutex mu;  // guards the fields below
    AuthState state;
    std::optional<AuthTokens> tokens;
    std::optional<PendingSignIn> pending;
    std::uint64_t sign_in_generation = 0;
    std::uint64_t refresh_cooldown_until = 0;  // unix seconds; 0: none
    // The end (nanoseconds on `clock`'s monotonic time) of the loopback listener that
    // serves `pending`, when one runs: a sign-in that reuses the pending one moves it on,
    // so the browser it sends there again still finds the port open.
    std::shared_ptr<std::atomic<std::int64_t>> loopback_deadline;
};

// The record's wall clock in whole unix seconds (0 before 1970).
std::uint64_t auth_unix_now(const AuthShared& auth);

// Replaces the state, then (lock released) emits `auth-state-changed` with its JSON,
// also when it equals the old one.
void auth_set_state(AuthShared& auth, EventSink& events, AuthState state);
AuthState auth_state_snapshot(AuthShared& auth);
bool auth_tokens_present(AuthShared& auth);
// Drops a waiting browser sign-in, disarms its time-out and shows anonymous. The
// tokens stay: cancelling a sign-in does not sign out.
void auth_cancel_pending(AuthShared& auth, EventSink& events);

}  // namespace vantle::web
