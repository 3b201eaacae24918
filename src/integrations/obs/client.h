// The OBS client: while streamer mode and OBS support are both on, the thread
// `vantle-obs` stays connected to OBS's WebSocket server, follows whether the user is
// live and since when, keeps `ObsStreamState` for the moment save, and tells the UI with
// `obs-state` ("connected", "live", "failed" with its message, "off").
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/event_sink.h"
#include "core/state.h"
#include "integrations/obs/transport.h"

namespace vantle::obs {

// Brings the running client in line with the settings: starts, replaces (a new port or
// password) or stops it. Stopping waits for the thread; a client stopped for good is
// reported as "off".
void start_obs_client(const SinkHandle& sink, const StateHandle& state);

// The body of `vantle-obs`: connects, identifies and follows the stream until `stop`,
// waiting 3, 6, 12, … 60 seconds between connections.
void run_obs_client(std::uint16_t port, std::string password, std::shared_ptr<std::atomic<bool>> stop,
                    SinkHandle sink);

// OBS WebSocket 5's authentication text: Base64(SHA-256(Base64(SHA-256(password + salt))
// + challenge)).
std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge);

// Sends the GetStreamStatus request.
Status obs_request_stream_status(ObsConnection& c);

// Takes a successful status answer into `ObsStreamState`; whether the stored state
// changed (a start that moved by less than 2 seconds is no change).
bool obs_apply_stream_status(const json::Json& message);

// Publishes "connected" or "live" when the stored pair differs from `last_key`.
void obs_emit_stream_state(EventSink& sink, std::string& last_key);

// Whether a client thread runs (tests).
bool obs_client_running();

}  // namespace vantle::obs
