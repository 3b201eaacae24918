// The signed-in session between runs: the refresh token in the credential store (item
// "vantle-desktop" / "tokens", the bare token and nothing else) and the user with the
// granted scope in `session.json` of the configuration folder (0600, it holds the
// e-mail address). The access token is never stored.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "web/auth_state.h"

namespace vantle::web {

inline constexpr std::string_view kTokenService = "vantle-desktop";
inline constexpr std::string_view kTokenAccount = "tokens";

// `session.json`: the user (required) and the scope (empty when missing).
struct SessionSidecar {
    User user;
    std::string scope;
};
Result<SessionSidecar> read_session_sidecar(json::JsonIn& in);
// Compact, one line, keys in the order user, scope.
std::string session_sidecar_text(const SessionSidecar& sidecar);

// What older builds kept in the credential store instead of the bare token.
struct LegacyTokenBlob {
    std::string refresh_token;
    std::string scope;
    std::optional<User> user;
};
Result<LegacyTokenBlob> read_legacy_token_blob(json::JsonIn& in);

// Stores the refresh token. A test recorder refuses: "A test recorder does not sign in."
Status keychain_store_tokens(const SessionStorage& storage, std::string_view refresh_token);
// Deletes the stored token; every failure is ignored. A test recorder touches nothing.
void keychain_delete_tokens(const SessionStorage& storage);

// `<configuration folder>/session.json`, or "no config dir".
Result<std::filesystem::path> session_file_path(const SessionStorage& storage);
// Written through a unique temporary file, 0600.
Status session_file_write(const SessionStorage& storage, const SessionSidecar& sidecar);
// Deletes `session.json`; every failure, a missing file included, is ignored.
void session_file_remove(const SessionStorage& storage);

// The refresh token into the credential store (its failure is the result), then, when
// the tokens carry a user, `session.json` (a failure there is only reported on
// standard error).
Status auth_persist_session(const SessionStorage& storage, const AuthTokens& tokens);

// The local sign-out: the stored session removed, the tokens and a waiting browser
// sign-in dropped, the state anonymous (event emitted). Never fails.
void auth_drop_session(AuthShared& auth, EventSink& events);

}  // namespace vantle::web
