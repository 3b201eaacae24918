// The local API: a small HTTP/1.1 server on 127.0.0.1 that lets overlays and local
// tools read the recorder's state, ask for a clip or a marker and follow clip events.
// It runs only while both the local API and streamer mode are on; browser pages are
// kept out by the Host and Origin checks, other local programs by the token.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "core/state.h"
#include "json/reader.h"
#include "util/loopback_http.h"

namespace vantle::local_api {

inline constexpr std::size_t kLocalApiBodyLimit = 4096;
inline constexpr int kMaxLocalApiConnections = 16;
// A request must arrive whole within this, so a trickling client cannot keep a slot.
inline constexpr std::chrono::milliseconds kLocalApiRequestLimit{10000};
// The marker source of a moment asked for by a local program.
inline constexpr std::uint8_t kMarkerSourceManual = 4;

// What one server's accept loop and connection threads share.
struct LocalApiContext {
    std::string token;
    SinkHandle sink;
    StateHandle state;
    std::shared_ptr<std::atomic<bool>> stop;
    std::uint16_t port = 0;
};

// Brings the running server in line with the settings; reports with `local-api-state`.
void start_local_api(const SinkHandle& sink, const StateHandle& state);

// The port the server listens on, when one runs.
std::optional<std::uint16_t> local_api_port();

// Connection threads in flight (at most 16).
int local_api_connections_in_flight();

// Body of the accept thread: serves connections until the stop flag is set, then
// closes the listener.
void local_api_accept_loop(std::shared_ptr<LocalApiContext> ctx, int listen_fd);

// Serves one request on an accepted socket and closes it.
void handle_local_api_connection(const std::shared_ptr<LocalApiContext>& ctx, int fd);

// The Host, Origin and token checks: none when the request may be routed, else the
// status and the error text of the refusal.
struct Refusal {
    std::uint16_t status;
    std::string error;
};
std::optional<Refusal> check_local_api_request(const LoopbackRequest& req, std::uint16_t port,
                                               std::string_view token);

// The body of GET /v1/status.
json::Json local_api_status(SharedState& state);

// The clip length a save body asks for: `seconds`, a non-negative integer, clamped to 1
// to 3,600; none for anything else.
std::optional<std::uint32_t> save_request_seconds(std::string_view body);

// Writes a compact JSON reply.
void write_json_response(int fd, std::uint16_t status, const json::Json& value);

namespace testing_hooks {
// The whole-request limit of the connections accepted from now on (tests make it short).
void set_request_limit(std::chrono::milliseconds limit);
void reset_request_limit();
}  // namespace testing_hooks

}  // namespace vantle::local_api
