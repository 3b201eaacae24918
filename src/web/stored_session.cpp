/*
 * Keeps a sign-in between runs in two places and takes it away again. Saving puts the refresh
 * token in the credential store first and writes the sidecar file only once that worked; dropping
 * removes both, then clears the copies in memory and announces the anonymous state. The two record
 * readers only parse JSON already opened by their caller and touch neither place.
 */
#include "web/stored_session.h"

#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle::web {

using json::JsonIn;

Result<SessionSidecar> read_session_sidecar(JsonIn& in) {
    static const json::RecordSpec spec{"SessionSidecar", {{"user", true}, {"scope", false}}, false};
    SessionSidecar s;
    // The index passed to the callback is the field's position in `spec`, so 0 is the user and 1
    // the scope. Reordering the list means reordering the branches too.
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            if (idx == 0) {
                VANTLE_ASSIGN_OR_RETURN(s.user, read_user(e));
            } else {
                VANTLE_ASSIGN_OR_RETURN(s.scope, json::read_string(e));
            }
            return Ok();
        },
        nullptr));
    return s;
}

std::string session_sidecar_text(const SessionSidecar& sidecar) {
    // Keys come out in the order they are assigned here.
    json::OrderedJson j = json::OrderedJson::object();
    j["user"] = user_to_ordered_json(sidecar.user);
    j["scope"] = sidecar.scope;
    return json::dump(j);
}

Result<LegacyTokenBlob> read_legacy_token_blob(JsonIn& in) {
    static const json::RecordSpec spec{
        "LegacyTokenBlob", {{"refresh_token", false}, {"scope", false}, {"user", false}}, false};
    LegacyTokenBlob b;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(b.refresh_token, json::read_string(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(b.scope, json::read_string(e)); break; }
                default: { VANTLE_ASSIGN_OR_RETURN(b.user, json::read_optional(e, &read_user)); break; }
            }
            return Ok();
        },
        nullptr));
    return b;
}

Status keychain_store_tokens(const SessionStorage& storage, std::string_view refresh_token) {
    // Tested before the store, so a recorder gets this error even when it has no store at all.
    if (storage.test_recorder) return Err("A test recorder does not sign in.");
    if (!storage.secrets) return Err("keychain: no credential store");
    if (auto r = storage.secrets->set(kTokenService, kTokenAccount, refresh_token); !r.ok())
        return Err("keychain write: " + r.error());
    return Ok();
}

void keychain_delete_tokens(const SessionStorage& storage) {
    if (storage.test_recorder || !storage.secrets) return;
    (void)storage.secrets->remove(kTokenService, kTokenAccount);
}

Result<std::filesystem::path> session_file_path(const SessionStorage& storage) {
    if (!storage.config_dir) return Err("no config dir");
    return *storage.config_dir / "session.json";
}

Status session_file_write(const SessionStorage& storage, const SessionSidecar& sidecar) {
    VANTLE_ASSIGN_OR_RETURN(const std::filesystem::path path, session_file_path(storage));
    if (auto made = create_private_dirs(path.parent_path()); !made.ok())
        return Err("session dir: " + made.error());
    // Each writer has its own temporary file, so two writers never mix their bytes.
    if (auto w = write_secret_file_atomic(path, session_sidecar_text(sidecar)); !w.ok())
        return Err("write session: " + w.error());
    return Ok();
}

void session_file_remove(const SessionStorage& storage) {
    auto path = session_file_path(storage);
    if (!path.ok()) return;
    // With an error code `remove` reports a failure instead of throwing, and the code is then
    // dropped.
    std::error_code ec;
    std::filesystem::remove(*path, ec);
}

Status auth_persist_session(const SessionStorage& storage, const AuthTokens& tokens) {
    // A failed token write returns here, before `session.json` is touched, so a new user is never
    // recorded beside a token that was not saved.
    VANTLE_TRY(keychain_store_tokens(storage, tokens.refresh_token));
    // Tokens without a user leave an existing `session.json` as it is.
    if (tokens.user) {
        if (auto w = session_file_write(storage, SessionSidecar{*tokens.user, tokens.scope}); !w.ok())
            write_stderr_line("[vantle/auth] session sidecar write failed (non-fatal): " + w.error());
    }
    return Ok();
}

void auth_drop_session(AuthShared& auth, EventSink& events) {
    keychain_delete_tokens(auth.storage);
    session_file_remove(auth.storage);
    {
        // The lock covers only the two resets and is released before the state change. With the
        // pending sign-in gone, a browser callback that arrives later has nothing to match.
        std::lock_guard<std::mutex> lk(auth.mu);
        auth.tokens.reset();
        auth.pending.reset();
    }
    auth_set_state(auth, events, AuthState::anonymous());
}

}  // namespace vantle::web
