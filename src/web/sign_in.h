// The browser sign-in: OAuth 2 authorization code with PKCE (S256). The daemon makes a
// one-time verifier and an anti-forgery state, opens the service's authorize page in
// the user's browser, and waits for the code on two roads that meet in one check: a
// loopback HTTP listener on 127.0.0.1 (the redirect address) and the
// `vantle://oauth/callback` address the UI hands over. An accepted callback starts the
// code exchange (`web/code_exchange.h`); a sign-in not finished within 120 seconds
// ends in an error state.
//
// Threads: `auth_begin_sign_in`, `auth_handle_callback_url` run on the command thread;
// each attempt has a listener thread and a time-out thread; the exchange runs on the
// shared runtime. They meet only in `AuthShared` under its lock: whoever takes the
// pending sign-in out first wins, and the generation keeps an old time-out from ending
// a newer attempt. Lines "[vantle/auth] …" go to standard error only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "web/auth_state.h"

namespace vantle::web {

// A pending sign-in that no callback finished ends in an error this long after its
// last `auth_sign_in`.
inline constexpr std::chrono::seconds SIGN_IN_TIMEOUT{120};
// The loopback listener serves this long after the `auth_sign_in` that uses it.
inline constexpr std::chrono::seconds LOOPBACK_LIFETIME{125};
// How long the sign-in waits for the desktop opener: an opener still running then has
// handed the address to a browser it keeps in the foreground (xdg-open does so without a
// desktop environment). A failing opener ends well within it; the wait holds up the
// quick commands behind `auth_sign_in`, so it is short.
inline constexpr std::chrono::seconds OPENER_WAIT{2};
// The most of a browser's request line the listener reads.
inline constexpr std::size_t LOOPBACK_REQUEST_LINE_LIMIT = 8 * 1024;

// 64 characters drawn uniformly from A-Z a-z 0-9 "-._~".
std::string make_code_verifier();
// 32 characters drawn uniformly from A-Z a-z 0-9.
std::string make_csrf_state();
// SHA-256 of the verifier, URL-safe base64 without padding (43 characters).
std::string code_challenge(std::string_view verifier);
// "<base>/oauth/authorize?response_type=code&client_id=…&redirect_uri=…&scope=…&state=…
// &code_challenge=…&code_challenge_method=S256".
std::string authorize_url(std::string_view redirect_uri, std::string_view csrf_state,
                          std::string_view challenge);

// The answer page: "You're signed in", or "Sign-in cancelled" with the service's error
// text (HTML-escaped) in its hint.
std::string sign_in_page(bool error, const std::optional<std::string>& error_text);
// The whole HTTP answer around a page: 200, text/html, its length, no-store, close.
std::string sign_in_http_answer(std::string_view page);

// The parameters a callback carries; a name given twice counts with its last value.
struct CallbackParams {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};
CallbackParams callback_params(std::string_view query);

// Starts a sign-in (or sends the browser again to the one waiting). Errors:
// "bind loopback listener: …", "loopback local_addr: …", "open browser: …"; after the
// last one the sign-in still waits.
Status auth_begin_sign_in(const std::shared_ptr<AuthShared>& auth, const std::shared_ptr<EventSink>& events);

// Checks a callback against the pending sign-in; true when its state matched (the
// pending sign-in is then taken out, and the exchange started or the error shown).
bool auth_handle_callback(const std::shared_ptr<AuthShared>& auth, const std::shared_ptr<EventSink>& events,
                          const CallbackParams& params);
// A `vantle://oauth/callback?…` address; a text that is not an address shows the error
// "malformed callback URL: <reason>".
void auth_handle_callback_url(const std::shared_ptr<AuthShared>& auth, const std::shared_ptr<EventSink>& events,
                              std::string_view url);

// Waits (on the record's clock) until `deadline` (SIGN_IN_TIMEOUT after the sign-in
// began), then, when the generation is still `generation`, the state authenticating and
// a sign-in pending, drops it and shows "sign-in timed out - try again". Returns early
// once the generation moves on. Blocks its caller.
void sign_in_timeout_task(AuthShared& auth, EventSink& events, std::uint64_t generation,
                          platform::Clock::MonoTime deadline);

// The loopback listener's loop on a listening, non-blocking socket, which it closes.
// Blocks its caller until the pending sign-in is gone, a callback was accepted, or
// its deadline passed.
void loopback_listener_run(const std::shared_ptr<AuthShared>& auth, const std::shared_ptr<EventSink>& events,
                           int listen_fd, std::shared_ptr<std::atomic<std::int64_t>> deadline);

}  // namespace vantle::web
