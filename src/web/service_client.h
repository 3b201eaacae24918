// Requests to the web service for the signed-in user: one JSON request to a path on
// the service host with the bearer token, one retry with a renewed token after a 401,
// a local sign-out when a 401 survives the renewal, and every failure turned into the
// one line the UI shows (`web/service_text.h`).
//
// Threads: any number of requests at once, each with its own client. A request blocks
// its caller until the answer, so it is sent from a thread that may wait (a long
// command's own worker, a start-up worker, work spawned on `daemon_runtime()`), never
// from the command loop. No lock is held while a request is sent.
#pragma once

#include <optional>
#include <string_view>

#include "core/event_sink.h"
#include "json/reader.h"
#include "web/auth_state.h"
#include "web/http_client.h"
#include "web/service_text.h"

namespace vantle::web {

// The client of service requests: 10 s to connect, 45 s in all.
Result<HttpClient> api_http_client();

// The decoded JSON answer of a 2xx reply. Error texts name the path:
// "{METHOD} {path}: {transport error}", "read {path}: …", "decode {path}: … - body: …",
// or the status texts.
Result<json::Json> api_request_value(AuthShared& auth, EventSink& events, ApiMethod method,
                                     std::string_view path, const std::optional<json::Json>& body = std::nullopt);

// How a request's error texts name it: by its path, or by its full URL.
enum class ErrorNames { path, url };
// The same steps, giving the 2xx answer's body unread as JSON: for readers that decode
// it into a record of their own.
Result<std::string> api_request_text(AuthShared& auth, EventSink& events, ApiMethod method, std::string_view path,
                                     const std::optional<json::Json>& body, ErrorNames names);

// Requests that only need a 2xx answer (its body is not looked at). Error texts name
// the full URL. `api_send` signs out after a 401 that survives the renewal;
// `api_send_keep_session` does not; `api_send_anonymous` sends no token, once.
Status api_send(AuthShared& auth, EventSink& events, ApiMethod method, std::string_view path,
                const std::optional<json::Json>& body = std::nullopt);
Status api_send_keep_session(AuthShared& auth, EventSink& events, ApiMethod method, std::string_view path,
                             const std::optional<json::Json>& body = std::nullopt);
Status api_send_anonymous(ApiMethod method, std::string_view path,
                          const std::optional<json::Json>& body = std::nullopt);

}  // namespace vantle::web
