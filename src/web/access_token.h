// The bearer token of every authorised request: handed out while it is comfortably
// valid, renewed with the refresh-token grant when it is about to expire or the service
// has just answered 401, one renewal at a time for every waiting request, a cooldown
// after a transient failure, and a local sign-out when the service rejects the
// refresh token. Also the user fetch (`/api/me`) of sign-in and rehydration.
//
// Threads: any number of callers at once. The record's lock is held only for short
// copies and updates; its refresh gate across one whole renewal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "web/auth_state.h"
#include "web/http_client.h"

namespace vantle::web {

// A token is handed out unchanged while now + 300 s is before its expiry.
inline constexpr std::uint64_t REFRESH_MARGIN = 300;
// No renewal for 15 s after a transient failure (counted from the failure).
inline constexpr std::uint64_t REFRESH_COOLDOWN = 15;
// The desktop application's public OAuth client (not a secret: the sign-in is a PKCE
// public client).
inline constexpr const char* OAUTH_CLIENT_ID = "5f0c7a62-3d4e-4b8a-9c1f-2e6d8b7a9c30";

// The token endpoint's answer.
struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;
    std::string scope;
};
Result<TokenResponse> token_response_read(std::string_view body);

// New tokens from an answer: its scope or the full list when empty, `expires_at` now
// plus `expires_in`.
AuthTokens tokens_from_response(const TokenResponse& reply, std::optional<User> user, std::uint64_t now);

// The client of the token endpoint and `/api/me`: 10 s to connect, 30 s in all.
Result<HttpClient> token_http_client();

// The form of the refresh-token grant, fields in order.
std::string refresh_form(std::string_view refresh_token);

// The signed-in user from `/api/me` ({"user":{...}} or the user itself).
Result<User> fetch_me_user(std::string_view access_token);

// The access token, renewed first when it expires within the margin. Errors: "not
// signed in", "refresh on cooldown for {n}s", "could not refresh session ({cause})",
// "session expired, please sign in again ({cause})".
Result<std::string> auth_access_token(AuthShared& auth, EventSink& events);
// Renews whatever the expiry says (after a 401), then as above.
Result<std::string> auth_access_token_refreshed(AuthShared& auth, EventSink& events);

}  // namespace vantle::web
