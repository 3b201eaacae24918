/*
 * Converts users and sign-in states between JSON and the program's types, and carries out the
 * short locked operations on the shared record. State changes go through `auth_set_state`, which
 * stores the state under `auth.mu` and emits it after release. The functions that take the lock
 * must be called without it, as the mutex is not recursive.
 */
#include "web/auth_state.h"

#include <chrono>

namespace vantle::web {

using json::Json;
using json::JsonIn;

Result<User> read_user(JsonIn& in) {
    // The callback's index is the position in this list, so the keys and the switch cases must
    // stay in step.
    static const json::RecordSpec spec{
        "User",
        {{"id", true}, {"name", false}, {"email", false}, {"username", false}, {"slug", false}},
        false};
    User u;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(u.id, json::read_u64(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(u.name, json::read_string(e)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(u.email, json::read_string(e)); break; }
                case 3: { VANTLE_ASSIGN_OR_RETURN(u.username, json::read_optional(e, &json::read_string)); break; }
                default: { VANTLE_ASSIGN_OR_RETURN(u.slug, json::read_optional(e, &json::read_string)); break; }
            }
            return Ok();
        },
        nullptr));
    return u;
}

namespace {

// One body serves both JSON types. The ordered one keeps insertion order, so the order of these
// assignments is the order of the keys in files.
template <class J>
J user_json(const User& u) {
    J j = J::object();
    j["id"] = u.id;
    j["name"] = u.name;
    j["email"] = u.email;
    j["username"] = u.username ? J(*u.username) : J(nullptr);
    j["slug"] = u.slug ? J(*u.slug) : J(nullptr);
    return j;
}

const char* auth_kind_word(AuthState::Kind k) {
    switch (k) {
        case AuthState::Kind::anonymous: return "anonymous";
        case AuthState::Kind::authenticating: return "authenticating";
        case AuthState::Kind::rehydrating: return "rehydrating";
        case AuthState::Kind::authenticated: return "authenticated";
        case AuthState::Kind::refreshing: return "refreshing";
        case AuthState::Kind::error: return "error";
    }
    // Reached only by a value outside the enum; the switch has no default.
    return "anonymous";
}

}  // namespace

Json user_to_json(const User& user) { return user_json<Json>(user); }
json::OrderedJson user_to_ordered_json(const User& user) { return user_json<json::OrderedJson>(user); }

Json auth_state_to_json(const AuthState& state) {
    Json j{{"kind", auth_kind_word(state.kind)}};
    // If such a state has no user, a blank one with id 0 is written, so the `user` key is present
    // for both kinds.
    if (state.kind == AuthState::Kind::authenticated || state.kind == AuthState::Kind::refreshing)
        j["user"] = user_to_json(state.user.value_or(User{}));
    if (state.kind == AuthState::Kind::error) j["message"] = state.message;
    return j;
}

std::uint64_t auth_unix_now(const AuthShared& auth) {
    const auto wall = auth.clock->wall_now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wall).count();
    // Times before 1970 are negative, and casting one to unsigned would give a huge number: -1
    // would become 18446744073709551615.
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void auth_set_state(AuthShared& auth, EventSink& events, AuthState state) {
    {
        std::lock_guard<std::mutex> lk(auth.mu);
        // Copied, not moved, because the emission below still needs `state`. It reports this
        // call's own value even if another thread has replaced the record's by then.
        auth.state = state;
    }
    (void)emit_json_value(events, "auth-state-changed", [&] { return auth_state_to_json(state); });
}

AuthState auth_state_snapshot(AuthShared& auth) {
    std::lock_guard<std::mutex> lk(auth.mu);
    return auth.state;
}

bool auth_tokens_present(AuthShared& auth) {
    std::lock_guard<std::mutex> lk(auth.mu);
    return auth.tokens.has_value();
}

void auth_cancel_pending(AuthShared& auth, EventSink& events) {
    {
        std::lock_guard<std::mutex> lk(auth.mu);
        // Dropping the sign-in and advancing the generation happen under one lock, so a thread
        // holding it never sees one without the other.
        auth.pending.reset();
        ++auth.sign_in_generation;
    }
    // Must stay outside the block above, since it locks `auth.mu` again.
    auth_set_state(auth, events, AuthState::anonymous());
}

}  // namespace vantle::web
